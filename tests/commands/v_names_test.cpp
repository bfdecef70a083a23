// NAMES against the channel fixture: which members are listed to whom, the
// delayed-join kinds, NAMES 0, the line filling and the server form.
#include "commands/client/v_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

constexpr std::int32_t rownames = 23;

}  // namespace

class NamesTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // DelayedJoin is set before setchanmodeswitches runs.
        DelayedJoin = true;
        setchanmodeswitches();
        alice = local("alice");
        bob = local("bob");
        hub = link("hub.test", 2, 1);
        carol = remote("carol", hub, 1);
        drain();
    }

    // l is the connection the command arrives on and source is the asker; the one-user form is for
    // local users.
    static void names(tuser* l, tuser* source, const std::vector<std::string>& words)
    {
        runcommand(cmdnames, rownames, l, source, words);
    }
    static void names(tuser* u, const std::vector<std::string>& words) { names(u, u, words); }

    static std::string end(const std::string& nick, const std::string& name)
    {
        return ":irc.test.net 366 " + nick + " " + name + " :End of /NAMES list.";
    }

    tuser* alice = nullptr;
    tuser* bob = nullptr;
    tuser* hub = nullptr;
    tuser* carol = nullptr;
};

TEST_F(NamesTest, NamedChannelsAndMissingOnes)
{
    channel("#a", {{carol, mfop | mfvoice}, {bob, mfvoice}, {alice, 0}});
    names(alice, {});
    EXPECT_EQ(lines(alice), (lines_t{end("alice", "*")}));
    // The channel list is matched without case, empty elements are skipped, and an unknown channel
    // still gets its 366. A member with op and voice shows as @.
    names(alice, {"#A,,#nonexistent"});
    EXPECT_EQ(lines(alice), (lines_t{":irc.test.net 353 alice = #a :alice +bob @carol", end("alice", "#a"),
                                     end("alice", "#nonexistent")}));
}

TEST_F(NamesTest, SecretPrivateAndInvisible)
{
    tchannel* s = channel("#s", {{bob, 0}});
    s->modes = cmodes;
    tchannel* p = channel("#p", {{bob, 0}});
    p->modes = cmodep;
    bob->modes |= umodei;
    tchannel* open = channel("#o", {{bob, 0}, {carol, 0}});

    // To a non-member, secret and private channels give only 366, and the invisible bob is left
    // out of #o.
    names(alice, {"#s,#p,#o"});
    EXPECT_EQ(lines(alice), (lines_t{end("alice", "#s"), end("alice", "#p"), ":irc.test.net 353 alice = #o :carol",
                                     end("alice", "#o")}));
    adduserchan(alice, s);
    adduserchan(alice, p);
    adduserchan(alice, open);
    // Once alice is a member, the marks are @ for secret, * for private and = for public, and
    // invisible bob is listed.
    names(alice, {"#s,#p,#o"});
    EXPECT_EQ(lines(alice), (lines_t{":irc.test.net 353 alice @ #s :alice bob", end("alice", "#s"),
                                     ":irc.test.net 353 alice * #p :alice bob", end("alice", "#p"),
                                     ":irc.test.net 353 alice = #o :alice carol bob", end("alice", "#o")}));
}

TEST_F(NamesTest, EveryMemberLeftOutStillGivesOneEmptyLine)
{
    bob->modes |= umodei;
    channel("#c", {{bob, 0}});
    names(alice, {"#c"});
    // Even when every member is left out, one empty 353 is still sent.
    EXPECT_EQ(lines(alice), (lines_t{":irc.test.net 353 alice = #c :", end("alice", "#c")}));
}

TEST_F(NamesTest, DelayedJoinKinds)
{
    tchannel* c = channel("#d", {{alice, mfhidden}, {bob, mfhidden}, {carol, mfop}});
    c->modes = cmodeD;
    c->hiddencount = 2;
    struct tcase {
        std::string option;
        lines_t expected;
    };
    // Hidden members are left out except the asker herself. -D and -d list, in 355, only the
    // hidden members other than the asker. -D2 lists everyone, and an unknown option is ignored.
    const std::vector<tcase> cases = {
        {"", {":irc.test.net 353 alice = #d :@carol alice"}},
        {"-D", {":irc.test.net 355 alice = #d :bob"}},
        {"-d", {":irc.test.net 355 alice = #d :bob"}},
        {"-D2", {":irc.test.net 353 alice = #d :@carol bob alice"}},
        {"-x", {":irc.test.net 353 alice = #d :@carol alice"}},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.option);
        if (t.option.empty())
            names(alice, {"#d"});
        else
            names(alice, {t.option, "#d"});
        lines_t expected = t.expected;
        expected.push_back(end("alice", "#d"));
        EXPECT_EQ(lines(alice), expected);
    }
}

TEST_F(NamesTest, AllChannelsThenTheUsersInNone)
{
    tuser* dave = local("dave");
    tuser* erin = local("erin");
    erin->modes |= umodei;  // in no channel and invisible: never under "*"
    tchannel* s = channel("#secret", {{dave, 0}});
    s->modes = cmodes;
    channel("#a", {{bob, mfop}});
    drain();
    // NAMES 0 lists visible channels, then under "*" the visible users who are on no shared
    // channel. erin is invisible and so is never shown.
    names(alice, {"0"});
    // Newest channel first; dave is only in a secret channel alice is not on.
    EXPECT_EQ(lines(alice), (lines_t{":irc.test.net 353 alice = #a :@bob",
                                     ":irc.test.net 353 alice = * :dave carol alice", end("alice", "*")}));
    // After the run, no user may keep the mark used while building the "*" list.
    for (tlinklist* n = userlist; n; n = n->next) EXPECT_FALSE(static_cast<tuser*>(n)->flags & ufnamesmark);

    // From a server link NAMES 0 does nothing.
    names(hub, carol, {"0"});
    EXPECT_EQ(lines(hub), lines_t{});
}

TEST_F(NamesTest, LongListsAreFilledTo509WithTheBlanksCounted)
{
    // Nicks of 30 characters: 16 entries of 31 with the blanks fill 495 of
    // the budget after the prefix, so the cut falls on a separator.
    MaxNick = 30;
    std::vector<std::string> nicks;
    tchannel* c = channel("#long");
    for (int i = 0; i < 40; ++i) {
        // Each nick is 1 + 27 + 2 = 30 characters. Nicks are put at the front because the members
        // come back newest first.
        std::string nick =
            "n" + std::string(27, 'x') + static_cast<char>('A' + i / 26) + static_cast<char>('a' + i % 26);
        tuser* u = remote(nick, hub, static_cast<std::uint32_t>(10 + i));
        adduserchan(u, c);
        nicks.insert(nicks.begin(), nick);
    }
    for (std::size_t extra = 0; extra < 40; ++extra) {
        SCOPED_TRACE(extra);
        // Vary the channel name so every fill position is met.
        setchannelname(c, "#" + std::string(extra + 1, 'c'));
        names(alice, {c->name});
        const lines_t got = lines(alice);
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got.back(), end("alice", c->name));
        std::vector<std::string> listed;
        const std::string prefix = ":irc.test.net 353 alice = " + c->name + " :";
        for (std::size_t i = 0; i + 1 < got.size(); ++i) {
            EXPECT_LE(got[i].size(), 509u);
            ASSERT_EQ(got[i].compare(0, prefix.size(), prefix), 0);
            std::string rest = got[i].substr(prefix.size());
            EXPECT_FALSE(rest.empty());
            EXPECT_NE(rest.back(), ' ');
            std::size_t pos = 0;
            for (std::string n = nexttoken(rest, ' ', pos); !n.empty(); n = nexttoken(rest, ' ', pos))
                listed.push_back(n);
            // Each line but the last is full: the next nick would not have fitted.
            if (i + 2 < got.size()) {
                // A blank plus one more 30-character nick would have passed 509.
                EXPECT_GT(got[i].size() + 1 + 30, 509u);
            }
        }
        EXPECT_EQ(listed, nicks);
    }
}

TEST_F(NamesTest, TheUsersInNoChannelAreFilledTo509Too)
{
    for (int i = 0; i < 40; ++i)
        remote("u" + std::string(28, 'y') + static_cast<char>('a' + i % 26) + static_cast<char>('A' + i / 26), hub,
               static_cast<std::uint32_t>(10 + i));
    // The 40 long names plus alice, bob and carol must all appear across the filled lines.
    names(alice, {"0"});
    const lines_t got = lines(alice);
    ASSERT_GE(got.size(), 3u);
    std::size_t listed = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_LE(got[i].size(), 509u);
        std::string rest = got[i].substr(got[i].find(" :") + 2);
        std::size_t pos = 0;
        for (std::string n = nexttoken(rest, ' ', pos); !n.empty(); n = nexttoken(rest, ' ', pos)) ++listed;
    }
    EXPECT_EQ(listed, 40u + 3u);  // and alice, bob, carol
}

TEST_F(NamesTest, RemoteAskersGetServerLines)
{
    channel("#a", {{alice, mfop}, {carol, 0}});
    drain();
    names(hub, carol, {"#a,#none"});
    // The replies go to the hub with this server's numeric as source and the asker's numeric as
    // target.
    EXPECT_EQ(lines(hub), (lines_t{"AB 353 ACAAB = #a :carol @alice", "AB 366 ACAAB #a :End of /NAMES list.",
                                   "AB 366 ACAAB #none :End of /NAMES list."}));
}

TEST_F(NamesTest, TheServerFormIsForOperatorsAndIsForwarded)
{
    channel("#a", {{alice, mfop}});
    names(bob, {"-D", "#a", "hub.test"});
    // Without umodeO the server form is refused.
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net 481 bob :Permission Denied: Insufficient privileges"}));

    bob->modes |= umodeO;
    names(bob, {"-D", "#a", "hub.test"});
    // An oper's request is forwarded as "E" with the option, if any, and the server's numeric.
    EXPECT_EQ(lines(hub), (lines_t{"ABAAC E -D #a AC"}));
    names(bob, {"#a", "hub.test"});
    EXPECT_EQ(lines(hub), (lines_t{"ABAAC E #a AC"}));
    names(bob, {"#a", "no.such"});
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net 402 bob no.such :No such server"}));
    // This server itself answers at once.
    names(bob, {"#a", "irc.test.net"});
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net 353 bob = #a :@alice", end("bob", "#a")}));
    // A forwarded line names the target by numeric.
    names(hub, carol, {"#a", "AB"});
    EXPECT_EQ(lines(hub), (lines_t{"AB 353 ACAAB = #a :@alice", "AB 366 ACAAB #a :End of /NAMES list."}));
}
