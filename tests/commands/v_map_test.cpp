// MAP and LINKS against a small network: this server with hub.test (and
// leaf.test, deep.test behind it) and other.test linked to it. The tree
// drawing, the burst marks, the masks, the remote LINKS and HeadInSand.
#include "commands/client/v_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

constexpr std::int32_t rowmap = 40;
const std::string mapend = ":irc.test.net 017 alice :End of /MAP";

}  // namespace

class MapTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        me->realname = "Test server";
        setflags(me->server->flags, sfeobacked);  // as start-up sets it
        alice = local("alice");
        other = link("other.test", 3, 2);
        hub = link("hub.test", 2, 1);
        leaf = behind("leaf.test", 4, hub);
        deep = behind("deep.test", 5, leaf);
        for (tuser* s : {other, hub, leaf, deep}) s->server->flags = sfeobacked;
        hub->realname = "The hub";
        remote("carol", hub, 1);
        remote("dave", leaf, 1);
        drain();
    }

    // A server behind uplink, one hop further.
    tuser* behind(const std::string& name, std::int32_t numeric, tuser* uplink)
    {
        tuser* u = tuser::create();
        u->setnick(name);
        u->route = uplink->route;
        u->hops = uplink->hops + 1;
        newserver(u, numeric, 4095, uplink->server)->slot = uplink->server->slot;
        return u;
    }

    lines_t run(tcmdhandler handler, std::int32_t row, tuser* l, tuser* source, const std::vector<std::string>& words)
    {
        runcommand(handler, row, l, source, words);
        return lines(l);
    }
    lines_t map(const std::vector<std::string>& words) { return run(cmdmap, rowmap, alice, alice, words); }
    lines_t links(const std::vector<std::string>& words) { return run(cmdlinks, idxlinks, alice, alice, words); }

    tuser* alice = nullptr;
    tuser* other = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* deep = nullptr;
};

TEST_F(MapTest, TheTreeWithItsColumns)
{
    // hub.test was linked last, so it comes first in the server list.
    EXPECT_EQ(map({}), (lines_t{":irc.test.net 015 alice :irc.test.net (AB:1) (0s) [1 clients]",
                                ":irc.test.net 015 alice :|-hub.test (AC:2) (0s) [1 clients]",
                                ":irc.test.net 015 alice :| `-leaf.test (AE:4) (0s) [1 clients]",
                                ":irc.test.net 015 alice :|   `-deep.test (AF:5) (0s) [0 clients]",
                                ":irc.test.net 015 alice :`-other.test (AD:3) (0s) [0 clients]", mapend}));
}

TEST_F(MapTest, MarksOffsetsAndMasks)
{
    hub->server->flags = sfbursting;
    leaf->server->flags = 0;  // end of burst not acknowledged yet
    other->server->tsoffset = -40;
    deep->server->tsoffset = 12;
    struct tcase {
        std::vector<std::string> words;
        lines_t expected;
    };
    const std::vector<tcase> cases = {
        {{"HUB*"}, {":irc.test.net 015 alice :|-*hub.test (AC:2) (0s) [1 clients]"}},
        // A server that does not match still has its subtree walked.
        {{"d*"}, {":irc.test.net 015 alice :|   `-deep.test (AF:5) (12s) [0 clients]"}},
        {{"*.test"},
         {":irc.test.net 015 alice :|-*hub.test (AC:2) (0s) [1 clients]",
          ":irc.test.net 015 alice :| `-!leaf.test (AE:4) (0s) [1 clients]",
          ":irc.test.net 015 alice :|   `-deep.test (AF:5) (12s) [0 clients]",
          ":irc.test.net 015 alice :`-other.test (AD:3) (0s) [0 clients]"}},
        {{"none"}, {}},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.words[0]);
        lines_t expected = t.expected;
        expected.push_back(mapend);
        EXPECT_EQ(map(t.words), expected);
    }
}

TEST_F(MapTest, AMalformedTreeStillEnds)
{
    // Uplinks that loop among themselves, and one that names itself: they
    // hang off nothing the walk can reach, and the walk ends.
    tuser* x = behind("x.test", 6, hub);
    tuser* y = behind("y.test", 7, x);
    x->server->uplink = y->server;
    deep->server->uplink = deep->server;
    const lines_t got = map({});
    // The tree as it was, for the exits of the tear-down.
    x->server->uplink = hub->server;
    deep->server->uplink = leaf->server;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back(), mapend);
}

TEST_F(MapTest, LinksListsEveryServerWithItsUplink)
{
    hub->server->flags = sfbursting;
    const std::string end = ":irc.test.net 365 alice * :End of /LINKS list.";
    const lines_t all = {":irc.test.net 364 alice deep.test leaf.test :3 P10 ",
                         ":irc.test.net 364 alice leaf.test hub.test :2 P10 ",
                         ":irc.test.net 364 alice hub.test irc.test.net :1 J10 The hub",
                         ":irc.test.net 364 alice other.test irc.test.net :1 P10 ",
                         ":irc.test.net 364 alice irc.test.net irc.test.net :0 P10 Test server",
                         end};
    hub->hops = 1;
    other->hops = 1;
    leaf->hops = 2;
    deep->hops = 3;
    EXPECT_EQ(links({}), all);
    EXPECT_EQ(links({""}), all);
    EXPECT_EQ(links({"irc.test.net", ""}), all);
    EXPECT_EQ(links({"*.net"}), (lines_t{all[4], ":irc.test.net 365 alice *.net :End of /LINKS list."}));
    EXPECT_EQ(links({"irc.test.net", "o*"}), (lines_t{all[3], ":irc.test.net 365 alice o* :End of /LINKS list."}));
}

TEST_F(MapTest, RemoteLinksAndHeadInSand)
{
    EXPECT_EQ(links({"leaf.test", "*.net"}), lines_t{});
    EXPECT_EQ(lines(hub), lines_t{"ABAAB LI AE :*.net"});
    EXPECT_EQ(links({"nowhere", "*"}), lines_t{":irc.test.net 402 alice nowhere :No such server"});
    // Asked by a client of hub.test: the target is a numeric, answered here.
    tuser* carol = findclient("carol");
    EXPECT_EQ(run(cmdlinks, idxlinks, hub, carol, {"AB", "irc.*"}),
              (lines_t{"AB 364 ACAAB irc.test.net irc.test.net :0 P10 Test server",
                       "AB 365 ACAAB irc.* :End of /LINKS list."}));

    HeadInSand = true;
    EXPECT_EQ(links({"leaf.test", "*"}), (lines_t{":irc.test.net NOTICE alice :/LINKS has been disabled",
                                                  ":irc.test.net 365 alice * :End of /LINKS list."}));
    EXPECT_EQ(map({}), lines_t{":irc.test.net NOTICE alice :/MAP has been disabled"});
    EXPECT_EQ(lines(hub), lines_t{});
    alice->modes = umodeO;
    EXPECT_EQ(map({"irc*"}), (lines_t{":irc.test.net 015 alice :irc.test.net (AB:1) (0s) [1 clients]", mapend}));
    HeadInSand = false;
}
