// LIST against the channel fixture: named channels, the filters (strict
// bounds, topic and age, values past the 32-bit range), the usage text,
// secret channels, and the paced listing with its cursor repair.
#include "commands/client/v_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vhooks.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

// Row index passed to runcommand together with cmdlist for every LIST in these tests.
constexpr std::int32_t rowlist = 22;
// A listing that runs to its end is framed by this 321 header and the 323 trailer below; a paced
// one writes the header in its first batch and the trailer in its last.
const std::string head = ":irc.test.net 321 alice Channel :Users  Name";
const std::string end = ":irc.test.net 323 alice :End of /LIST";

// Builds an expected 322 row; with no topic the line ends in " :", so entry("#a", 1, "hello")
// gives ":irc.test.net 322 alice #a 1 :hello".
std::string entry(const std::string& name, int users, const std::string& topic = "")
{
    return ":irc.test.net 322 alice " + name + " " + std::to_string(users) + " :" + topic;
}

}  // namespace

class ListTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // Reset here and again in TearDown, so the test that turns secret listing on cannot change
        // what the other tests see.
        ListSecretChannels = false;
        // The channel-destroy and listing-free hooks point at the LIST code; the tests that
        // destroy a channel under a cursor, or a user with a paused listing, depend on them.
        hooks.listchanneldeleted = listchanneldeleted;
        hooks.freelisting = freelisting;
        alice = local("alice");
        bob = local("bob");
        hub = link("hub.test", 2, 1);
        carol = remote("carol", hub, 1);
        drain();
    }
    void TearDown() override
    {
        ListSecretChannels = false;
        ChannelFixture::TearDown();
    }

    // Empties the send queue first so each run paces from zero, then runs LIST with the user as
    // both link and source.
    lines_t list(tuser* u, const std::vector<std::string>& words)
    {
        written(u);
        runcommand(cmdlist, rowlist, u, u, words);
        return lines(u);
    }

    // The connection wrote everything queued so far (the capturing socket
    // never writes).
    static void written(const tuser* u)
    {
        // The row's queue is taken off totalsendq before it is zeroed, so the total stays the sum
        // of the rows; the other order would subtract nothing.
        tconnection& row = conntable[static_cast<std::size_t>(u->connindex)];
        totalsendq -= row.sendq;
        row.sendq = 0;
    }

    tuser* alice = nullptr;
    tuser* bob = nullptr;
    tuser* hub = nullptr;
    tuser* carol = nullptr;
};

TEST_F(ListTest, NamedChannelsShowSecretOnesOnlyToMembers)
{
    // Asked as "#A", #a is found regardless of case; secret #s is left out for a non-member,
    // private #p is listed with its 2 users, and the unknown #none is skipped without an error.
    channel("#a", {{bob, 0}})->topic = "hello";
    channel("#s", {{bob, 0}})->modes = cmodes;
    channel("#p", {{bob, 0}, {carol, 0}})->modes = cmodep;
    EXPECT_EQ(list(alice, {"#A,#s,#p,#none"}), (lines_t{head, entry("#a", 1, "hello"), entry("#p", 2), end}));
    // These few rows stay under the pause, so the listing ends at once and keeps no state.
    EXPECT_EQ(alice->listing, nullptr);
    adduserchan(alice, findchannel("#s"));
    // Once alice joins #s it shows, counting her among its 2 users; the missing &x is skipped.
    EXPECT_EQ(list(alice, {"&x,#s"}), (lines_t{head, entry("#s", 2), end}));
}

TEST_F(ListTest, FiltersAreStrictAndKeepInsideTheirRange)
{
    // Channels are listed newest first.
    tchannel* one = channel("#one", {{bob, 0}}, irctime - 3600);
    // Creation ages: #one 60 minutes, #two 1 minute, #three older than both, which is what splits
    // the C< and C> cases.
    tchannel* two = channel("#two", {{bob, 0}, {carol, 0}}, irctime - 60);
    two->topic = "t";
    // #two's topic is 2 minutes old and #three's 120, so T<5 keeps only #two and T>60 only #three.
    two->topictime = irctime - 120;
    tchannel* three = channel("#three", {{bob, 0}, {carol, 0}, {alice, 0}}, 1000000000);
    three->topic = "old";
    three->topictime = irctime - 7200;
    tchannel* secret = channel("#secret", {{bob, 0}});
    secret->modes = cmodes;
    (void)one;

    const std::string l1 = entry("#one", 1), l2 = entry("#two", 2, "t"), l3 = entry("#three", 3, "old");
    struct tcase {
        std::vector<std::string> words;
        lines_t listed;
    };
    // For example ">1,<3" keeps user counts strictly between 1 and 3, so only #two; a C< value too
    // large for minutes is a time, and irctime - 61 keeps only #two, created at irctime - 60.
    const std::vector<tcase> cases = {
        {{}, {l3, l2, l1}},
        {{">1,<3"}, {l2}},
        {{">1", "<3"}, {l2}},
        {{">0"}, {l3, l2, l1}},
        {{"<1"}, {}},
        {{"<3,<2"}, {l1}},  // a later filter of a kind replaces the earlier
        {{"c<10"}, {l2}},
        {{"C<70"}, {l2, l1}},
        {{"C>30"}, {l3, l1}},
        {{"C<" + std::to_string(irctime - 61)}, {l2}},  // an absolute time
        {{"T>0"}, {l3, l2}},
        {{"T<5"}, {l2}},
        {{"T>60"}, {l3}},
        // Past the 32-bit range: clamped, never wrapped round.
        {{">9999999999"}, {}},
        {{"<9999999999"}, {l3, l2, l1}},
        {{"C>999999999"}, {}},
        {{"C<-99999999"}, {}},
        {{"C<9999999999"}, {}},
        {{"T>-99999999"}, {l3, l2}},
        {{"T<-99999999"}, {}},
    };
    // Every case runs against the same channels and is short enough to finish, so listing must be
    // cleared after each one.
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.words.empty() ? std::string("(none)") : t.words[0]);
        lines_t expected{head};
        expected.insert(expected.end(), t.listed.begin(), t.listed.end());
        expected.push_back(end);
        EXPECT_EQ(list(alice, t.words), expected);
        EXPECT_EQ(alice->listing, nullptr);
    }
}

TEST_F(ListTest, UnknownFiltersAnswerTheUsageText)
{
    channel("#a", {{bob, 0}});
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"x"}, {"STOP"}, {">1,x"}, {"S"}, {"C"}, {">1", "SS"}}) {
        SCOPED_TRACE(words[0]);
        const lines_t got = list(alice, words);
        // Checking the count of nine 334 lines first keeps the indexes below in range.
        ASSERT_EQ(got.size(), 9u);
        EXPECT_EQ(got[0], ":irc.test.net 334 alice :Usage: \2/QUOTE LIST\2 \37parameters\37");
        EXPECT_EQ(got[2],
                  ":irc.test.net 334 alice : \2<\2\37max_users\37    ; Show all channels with less than "
                  "\37max_users\37.");
        EXPECT_EQ(got[8],
                  ":irc.test.net 334 alice :Example: LIST <3,>1,C<10,T>0  ; 2 users, younger than 10 "
                  "min., topic set.");
        EXPECT_EQ(alice->listing, nullptr);
    }
}

TEST_F(ListTest, SecretChannelsForGlobalOperatorsWhenTheSettingAllows)
{
    channel("#s", {{bob, 0}})->modes = cmodes;
    ListSecretChannels = true;
    // With the setting on, S from a plain user gets 481 rather than the usage text.
    EXPECT_EQ(list(alice, {"S"}), lines_t{":irc.test.net 481 alice :Permission Denied: Insufficient privileges"});
    alice->modes |= umodeO;  // a local operator lacks the privilege
    // An unknown word before S still gives 481, not the usage text.
    EXPECT_EQ(list(alice, {"x,S"}), lines_t{":irc.test.net 481 alice :Permission Denied: Insufficient privileges"});
    alice->modes = umodeo;
    // A global operator sees the secret channel, and s in lowercase is accepted.
    EXPECT_EQ(list(alice, {"s"}), (lines_t{head, entry("#s", 1), end}));
    // Without S the secret channel stays hidden even from an operator.
    EXPECT_EQ(list(alice, {}), (lines_t{head, end}));
}

TEST_F(ListTest, PacedBySendQueueAndTheCursorSurvivesDestroyedChannels)
{
    std::vector<tchannel*> channels;
    // Each row is 50 bytes with CRLF, ":irc.test.net 322 alice #channel-number-1000 1 :", so 200
    // rows far exceed one pause.
    for (int i = 0; i < 200; ++i)
        channels.push_back(channel("#channel-number-" + std::to_string(1000 + i), {{bob, 0}}));
    // Listed newest first: channels[199] down to channels[0].
    tconnection& row = conntable[static_cast<std::size_t>(alice->connindex)];

    std::vector<std::string> listed;
    lines_t got = list(alice, {});
    ASSERT_NE(alice->listing, nullptr);
    EXPECT_EQ(got.front(), head);
    EXPECT_TRUE(getsocket(alice)->ondatasent);
    // It paused once more than 1250 bytes waited, not much later.
    EXPECT_GT(row.sendq, listpause);
    // With 50-byte rows, stopping within 100 bytes of listpause means it stopped after the row
    // that crossed it.
    EXPECT_LT(row.sendq, listpause + 100);
    for (std::size_t i = 1; i < got.size(); ++i) listed.push_back(got[i]);

    int rounds = 0;
    bool ended = false;
    // The cap of 100 rounds turns a listing that never ends into a failure instead of a hang.
    while (!ended && ++rounds < 100) {
        // Destroy the channel under the cursor, and the one after it.
        tchannel* cursor = alice->listing->cursor;
        ASSERT_NE(cursor, nullptr);
        // The successor is read before either channel is destroyed.
        tchannel* after = nextchannel(cursor);
        cursor->destroy();
        if (after) after->destroy();
        // The connection wrote everything: the data-sent event resumes it.
        written(alice);
        // Resumes the listing as the data-sent event would.
        listcontinue(alice);
        got = lines(alice);
        for (const std::string& l : got) {
            if (l == end)
                ended = true;
            else
                listed.push_back(l);
        }
        if (!ended) {
            EXPECT_GT(row.sendq, listpause);
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(alice->listing, nullptr);
    // An ended listing also clears the data-sent handler.
    EXPECT_FALSE(getsocket(alice)->ondatasent);

    // Every channel still there was listed exactly once, in list order.
    lines_t expected;
    for (tchannel* c = channellist; c; c = nextchannel(c)) expected.push_back(entry(c->name, 1));
    std::vector<std::string> remaining;
    for (const std::string& l : listed)
        if (findchannel(l.substr(24, l.find(' ', 24) - 24))) remaining.push_back(l);
    EXPECT_EQ(remaining, expected);
    // More than five rounds shows the rows really were split across pauses.
    EXPECT_GT(rounds, 5);
}

TEST_F(ListTest, StopEndsARunningListingAndOtherWordsAreIgnored)
{
    // 40 characters of padding per name make 100 channels more than one batch holds.
    for (int i = 0; i < 100; ++i) channel("#c" + std::string(40, 'x') + std::to_string(i), {{bob, 0}});
    lines_t got = list(alice, {});
    ASSERT_NE(alice->listing, nullptr);
    // While a listing runs, LIST with a name or a filter writes nothing and leaves it running.
    EXPECT_EQ(list(alice, {"#c"}), lines_t{});
    EXPECT_EQ(list(alice, {">5"}), lines_t{});
    ASSERT_NE(alice->listing, nullptr);
    // stop in lowercase ends the listing with only the 323 trailer.
    EXPECT_EQ(list(alice, {"stop"}), lines_t{end});
    EXPECT_EQ(alice->listing, nullptr);
    EXPECT_EQ(listsinprogress, nullptr);

    // LIST alone stops a running listing too.
    list(alice, {});
    ASSERT_NE(alice->listing, nullptr);
    EXPECT_EQ(list(alice, {}), lines_t{end});
}

TEST_F(ListTest, ThePausedListingGoesWithItsUser)
{
    for (int i = 0; i < 100; ++i) channel("#c" + std::string(40, 'x') + std::to_string(i), {{bob, 0}});
    list(alice, {});
    list(bob, {});
    ASSERT_NE(alice->listing, nullptr);
    ASSERT_NE(bob->listing, nullptr);
    alice->quitreason = "gone";
    // Destroying alice takes her paused listing with it.
    destroyuser(alice);
    alice = nullptr;
    ASSERT_NE(listsinprogress, nullptr);
    EXPECT_EQ(listsinprogress, bob->listing);
    // bob's listing is now the only entry in the chain of running listings.
    EXPECT_EQ(listsinprogress->next, nullptr);
    // A channel going away afterwards touches only bob's listing.
    bob->listing->cursor->destroy();
    // The 99 channels left keep bob's cursor set after its channel is destroyed.
    EXPECT_NE(bob->listing->cursor, nullptr);
}
