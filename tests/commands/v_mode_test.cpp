/*
 * Tests the server side of MODE: picking the timestamp word out of a server MODE line, turning
 * numerics in mode parameters into names for notices, and what cmdmodeserver does to the channel,
 * its members and each link. The ServerMode fixture builds two local users, a hub link carrying
 * two remote users, and a leaf link. All three users share #c, created at 1000000000, which is the
 * stamp the tests compare against. Setup output is drained, so lines() in each test shows only
 * what that test's call sent.
 */
#include "commands/client/v_mode.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vsend.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// Puts the list into a tparams from index 0 and returns the word count through count, which is
// reset first. This gives the same (count, params) pair the handlers take: {"AC","#c","+o"} yields
// count 3.
tparams words(std::initializer_list<std::string> list, int& count)
{
    tparams p;
    count = 0;
    for (const std::string& w : list) p[static_cast<std::size_t>(count++)] = w;
    return p;
}

// ---- The timestamp word of a server MODE -----------------------------------

TEST(ModeTimestamp, OnlyAWordBeyondTheModeParametersIsTheTimestamp)
{
    struct tcase {
        std::initializer_list<std::string> line;
        std::int32_t expected;
    };
    // The last word is the timestamp only if it lies beyond the parameters the mode letters take,
    // and only if it reads as a nonzero number; otherwise the result is 0. For example, "+o ACAAB"
    // gives 4 words, and the last one is the +o target, so the result is 0. "+nt 99 123" gives
    // 123.
    const tcase cases[] = {
        {{"AC", "#c", "+o", "ACAAB", "1600000000"}, 1600000000},
        {{"AC", "#c", "+o", "ACAAB"}, 0},         // the word is the target
        {{"AC", "#c", "+l", "10"}, 0},            // the word is the limit
        {{"AC", "#c", "-l", "5"}, 5},             // "-l" takes none
        {{"AC", "#c", "l", "5"}, 5},              // nor "l" before a sign
        {{"AC", "#c", "ob", "x", "123"}, 0},      // o and b take one before a sign too
        {{"AC", "#c", "+nt", "99", "123"}, 123},  // the last word, whatever lies between
        {{"AC", "#c", "+nt", "x"}, 0},            // not a number
        {{"AC", "#c", "+nt", "0"}, 0},
        {{"AC", "#c", "+nt"}, 0},  // nothing after the mode text
        {{"AC", "#c", "+k-k", "a", "b", "77"}, 77},
    };
    for (const tcase& c : cases) {
        int count = 0;
        const tparams p = words(c.line, count);
        // The message names the mode word and the word count, so a failing row can be found.
        EXPECT_EQ(modetimestamp(count, p), c.expected) << p[2] << " with " << count << " words";
    }
}

// ---- Server MODE -----------------------------------------------------------

class ServerMode : public ChannelFixture {
protected:
    // The watcher gets HACK(2) to HACK(4) notices so the tests can check them. Each link is made
    // before the remote users placed behind it.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        alice = local("alice");  // ABAAB
        watcher = local("watcher");
        setsnomask(watcher, snohack2 | snohack3 | snohack4);
        hub = link("hub.test.net", 2, 1);  // AC
        leaf = link("leaf.test.net", 3, 2);
        bob = remote("bob", hub, 1);      // ACAAB
        carol = remote("carol", hub, 2);  // ACAAC
        c = channel("#c", {{alice, 0}, {bob, 0}, {carol, 0}}, 1000000000);
        drain();
    }

    // The first word of the list is only a placeholder: it is replaced by the source's numeric.
    // Every line enters through the hub link, whoever the source is.
    void servermode(tuser* source, std::initializer_list<std::string> list)
    {
        int count = 0;
        tparams p = words(list, count);
        p[0] = source->numeric;
        cmdmodeserver(hub, source, count, p);
    }

    tuser* alice = nullptr;
    tuser* watcher = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* bob = nullptr;
    tuser* carol = nullptr;
    tchannel* c = nullptr;
};

TEST_F(ServerMode, ParametersBecomeNamesForTheNotices)
{
    int count = 0;
    const tparams p = words({"ACAAB", "#c", "+oo", "ABAAB", "ZZZZZ", "AC"}, count);
    // Known user numerics become nicks and server numerics become server names; the unknown ZZZZZ
    // is kept as it is. Each word ends with a blank.
    EXPECT_EQ(modeparamstonicks(count, p, "OPMODE"), "bob OPMODE #c +oo alice ZZZZZ hub.test.net ");
}

TEST_F(ServerMode, AYoungerChannelOnTheOtherSideIsBouncedAndChangesNothing)
{
    finduserchan(bob, c)->flags = mfop;
    // 1000000500 is later than the channel's 1000000000, so the sender's channel is younger. The
    // change is undone toward the hub with this side's stamp, and nothing reaches the leaf or
    // alice.
    servermode(bob, {"", "#c", "+o", "ABAAB", "1000000500"});
    EXPECT_EQ(finduserchan(alice, c)->flags, 0u);
    EXPECT_EQ(c->creationts, 1000000000);
    EXPECT_EQ(lines(hub), (strings{"AB M #c -o ABAAB 1000000000"}));
    EXPECT_TRUE(lines(leaf).empty());
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_EQ(lines(watcher),
              (strings{":irc.test.net NOTICE * :*** Notice -- HACK(2): bob MODE #c +o alice 1000000500 "}));
}

TEST_F(ServerMode, AnOperatorsChangeIsAppliedAndAnOlderTimestampAdopted)
{
    finduserchan(bob, c)->flags = mfop;
    // The older stamp 999999000 is applied and adopted, then passed to the leaf only, not back to
    // the hub.
    servermode(bob, {"", "#c", "+o", "ABAAB", "999999000"});
    EXPECT_EQ(finduserchan(alice, c)->flags, mfop);
    EXPECT_EQ(c->creationts, 999999000);
    EXPECT_EQ(lines(alice), (strings{":bob!bob@bob.remote MODE #c +o alice"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAB M #c +o ABAAB 999999000"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(watcher).empty());
}

TEST_F(ServerMode, ABouncedChangeFromANonOperatorKeepsTheChannelTimestamp)
{
    // The carried stamp is older, so the timestamp test passes; the sender
    // may still not change modes, and its older stamp must not stick.
    servermode(bob, {"", "#c", "+o", "ABAAB", "999999000"});
    EXPECT_EQ(c->creationts, 1000000000);
    EXPECT_EQ(finduserchan(alice, c)->flags, 0u);
    // The bounce takes op from both the sender and the target.
    EXPECT_EQ(lines(hub), (strings{"AB M #c -oo ACAAB ABAAB 1000000000"}));
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_EQ(lines(watcher),
              (strings{":irc.test.net NOTICE * :*** Notice -- HACK(2): bob MODE #c +o alice 999999000 "}));
}

TEST_F(ServerMode, ServersAndServicesAreReportedAndApplied)
{
    struct tcase {
        bool uline;
        const char* notice;
    };
    // A server source is applied either way; the notice kind depends only on sfuline (HACK(3)
    // without it, HACK(4) with it). alice is reset and output drained each pass so both passes
    // start alike.
    for (const tcase& k : {tcase{false, "HACK(3): "}, tcase{true, "HACK(4): "}}) {
        hub->server->flags = k.uline ? sfuline : 0;
        finduserchan(alice, c)->flags = 0;
        servermode(hub, {"", "#c", "+o", "ABAAB"});
        EXPECT_EQ(finduserchan(alice, c)->flags, mfop);
        EXPECT_EQ(lines(alice), (strings{":hub.test.net MODE #c +o alice"}));
        EXPECT_EQ(lines(watcher), (strings{":irc.test.net NOTICE * :*** Notice -- " + std::string(k.notice) +
                                           "hub.test.net MODE #c +o alice "}));
        EXPECT_EQ(c->creationts, 1000000000);  // no timestamp carried
        drain();
    }

    // A client on a service server counts as the service.
    hub->server->flags = sfuline;
    // bob has no op here, yet the change is applied; alice keeps op from the loop, so she ends
    // with op and voice.
    servermode(bob, {"", "#c", "+v", "ABAAB"});
    EXPECT_EQ(finduserchan(alice, c)->flags, mfop | mfvoice);
    EXPECT_EQ(lines(watcher), (strings{":irc.test.net NOTICE * :*** Notice -- HACK(4): bob MODE #c +v alice "}));
}

TEST_F(ServerMode, EqualOrMissingChannelTimestamps)
{
    finduserchan(bob, c)->flags = mfop;
    // An equal stamp changes nothing about the timestamp and the mode still applies.
    servermode(bob, {"", "#c", "+m", "1000000000"});
    EXPECT_EQ(c->creationts, 1000000000);
    EXPECT_TRUE(c->modes & cmodem);

    // With creationts 0 the carried stamp is taken even though it is later.
    c->creationts = 0;
    servermode(bob, {"", "#c", "-m", "1000000500"});
    EXPECT_EQ(c->creationts, 1000000500);
    EXPECT_FALSE(c->modes & cmodem);
}

TEST_F(ServerMode, LinesThatDoNotFitAreDropped)
{
    tchannel* amp = channel("&local", {{alice, 0}, {bob, mfop}});
    amp->flags |= cflocal;
    finduserchan(bob, c)->flags = mfop;
    drain();
    // A cflocal channel, an unknown channel, an empty mode word and no mode word: none of these
    // changes modes or sends anything. The drain before them removes what creating &local sent.
    servermode(bob, {"", "&local", "+m"});
    servermode(bob, {"", "#none", "+m"});
    servermode(bob, {"", "#c", ""});
    servermode(bob, {"", "#c"});
    EXPECT_EQ(amp->modes, 0u);
    EXPECT_EQ(c->modes, 0u);
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(leaf).empty());
}

}  // namespace
