/*
 * Tests SQUIT through cmdsquit, plus the ERROR and DESYNCH handlers. The fixture gives this server
 * (AB) an operator and a watcher on the network notice mask. It links hub (AC, link timestamp
 * 1000) and leaf (AD, 2000), and puts far.example.org (AE, 3000) behind the hub. bob is on the hub
 * and fred on far; #far holds only fred, while #mixed holds fred and the operator. Tests check the
 * SQ lines each link gets, the notices, and which servers, users and channels are gone afterwards.
 */
#include "commands/server/v_squit.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Squit : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        curcmd = idxsquit;
        oper = local("oper");  // ABAAB
        oper->modes = umodeo;
        watcher = local("watcher");
        setsnomask(watcher, snonetwork);
        hub = link("hub.test.net", 2, 1);  // AC
        // These link timestamps are the numbers SQ lines carry and the ones a server's SQUIT is
        // checked against.
        hub->server->linkts = 1000;
        leaf = link("leaf.test.net", 3, 2);  // AD
        leaf->server->linkts = 2000;
        far = behind("far.example.org", 4, hub, 3000);  // AE
        bob = remote("bob", hub, 1);
        fred = remote("fred", far, 1);
        channel("#far", {{fred, 0}});
        channel("#mixed", {{fred, 0}, {oper, 0}});
        drain();
    }

    // A server behind uplink.
    tuser* behind(const std::string& name, std::int32_t numeric, tuser* uplink, std::int64_t linkts)
    {
        tuser* u = tuser::create();
        u->flags = 0;
        u->setnick(name);
        // The route and slot are copied from the uplink, so the new server is reached through the
        // uplink's connection and is lost together with it.
        u->route = uplink->route;
        tserver* s = newserver(u, numeric, 4095, uplink->server);
        s->slot = uplink->server->slot;
        s->linkts = linkts;
        return u;
    }

    void run(tuser* link, tuser* source, std::initializer_list<std::string> words)
    {
        tparams p;
        // A server names its source by numeric and a client by nick, as each would send; count
        // ends as the number of filled slots.
        p[0] = isserver(link) ? source->numeric : source->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdsquit(link, source, count, p);
    }

    capturesocket* socketof(const tuser* u)
    {
        // The capture socket keeps the raw bytes written to a connection. Tests take this pointer
        // before the SQUIT closes the link and read it afterwards.
        return static_cast<capturesocket*>(conntable[static_cast<std::size_t>(u->connindex)].socket);
    }

    static std::string notice(const std::string& text) { return ":irc.test.net NOTICE * :*** Notice -- " + text; }

    tuser* oper = nullptr;
    tuser* watcher = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* far = nullptr;
    tuser* bob = nullptr;
    tuser* fred = nullptr;
};

TEST_F(Squit, AnOperatorsSquitOfADirectLinkTellsThePeerOnce)
{
    capturesocket* peer = socketof(hub);
    // The peer gets a single SQ naming this server with timestamp 0. The other link gets an SQ
    // naming hub with its timestamp 1000. Everything behind hub goes: #far empties and disappears,
    // while #mixed keeps the operator, who sees fred quit with the two server names as the reason.
    run(oper, oper, {"hub.test.net", "moving"});
    // One SQ for this server, nothing else, not even a closing text.
    EXPECT_EQ(peer->out, "ABAAB SQ irc.test.net 0 :moving\n");
    EXPECT_EQ(lines(leaf), (strings{"ABAAB SQ hub.test.net 1000 :moving"}));
    EXPECT_EQ(finduser("hub.test.net"), nullptr);
    EXPECT_EQ(finduser("far.example.org"), nullptr);
    EXPECT_EQ(finduser("bob"), nullptr);
    EXPECT_EQ(finduser("fred"), nullptr);
    EXPECT_EQ(findchannel("#far"), nullptr);
    ASSERT_NE(findchannel("#mixed"), nullptr);
    EXPECT_EQ(lines(oper), (strings{":fred!fred@fred.remote QUIT :irc.test.net hub.test.net"}));
    const strings seen = lines(watcher);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], notice("Received SQUIT hub.test.net from oper[oper@oper.host]: moving"));
}

TEST_F(Squit, AnOperatorsSquitOfARemoteServerGoesToEveryLink)
{
    run(oper, oper, {"far.example.org"});
    // No reason: the SQ carries none, the quit reason is the operator's name.
    EXPECT_EQ(lines(hub), (strings{"ABAAB SQ far.example.org 3000 :"}));
    EXPECT_EQ(lines(leaf), (strings{"ABAAB SQ far.example.org 3000 :"}));
    EXPECT_EQ(finduser("far.example.org"), nullptr);
    EXPECT_EQ(finduser("fred"), nullptr);
    EXPECT_NE(finduser("bob"), nullptr);
}

TEST_F(Squit, NamesAndMasks)
{
    run(oper, oper, {"*.test.net", "x"});  // three servers, this one included
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 402 oper *.test.net :No such server"}));
    run(oper, oper, {"nowhere.net", "x"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 402 oper nowhere.net :No such server"}));
    // Naming this server draws no reply at all, and an empty name draws 461.
    run(oper, oper, {"irc.test.net", "x"});
    EXPECT_TRUE(lines(oper).empty());
    run(oper, oper, {""});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 461 oper SQUIT :Not enough parameters"}));
    EXPECT_TRUE(lines(hub).empty());
    // A mask that matches one server only.
    run(oper, oper, {"F*", "x"});
    EXPECT_EQ(finduser("far.example.org"), nullptr);
}

TEST_F(Squit, ALocalOperatorMaySquitDirectLinksOnly)
{
    // umodeO is a local operator: a server behind a link is refused with 481, but the direct link
    // leaf goes.
    oper->modes = umodeO;
    run(oper, oper, {"far.example.org", "x"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 481 oper :Permission Denied: Insufficient privileges"}));
    EXPECT_NE(finduser("far.example.org"), nullptr);
    run(oper, oper, {"leaf.test.net", "x"});
    EXPECT_EQ(finduser("leaf.test.net"), nullptr);
}

TEST_F(Squit, AServersSquitIsCheckedAgainstTheLinkTimestamp)
{
    // 2999 differs from far's 3000, so the SQUIT is ignored with a notice and is not relayed.
    run(hub, hub, {"far.example.org", "2999", "old news"});
    EXPECT_EQ(lines(watcher),
              (strings{notice("ignoring SQUIT for far.example.org from hub.test.net, wrong timestamp: 3000 != 2999 "
                              "(old news)")}));
    EXPECT_NE(finduser("far.example.org"), nullptr);
    EXPECT_TRUE(lines(leaf).empty());

    // Its uplink's SQUIT with the right timestamp: no "Received" notice.
    run(hub, hub, {"far.example.org", "3000", "gone"});
    EXPECT_EQ(finduser("far.example.org"), nullptr);
    // Relayed to the leaf with the hub as source and far's timestamp; nothing goes back to the
    // hub.
    EXPECT_EQ(lines(leaf), (strings{"AC SQ far.example.org 3000 :gone"}));
    EXPECT_TRUE(lines(hub).empty());
    const strings seen = lines(watcher);
    for (const std::string& l : seen) EXPECT_EQ(l.find("Received SQUIT"), std::string::npos) << l;
}

TEST_F(Squit, ThreeParametersSkipTheTimestampAndTwoAreIgnored)
{
    // count 2 (source and name only) does nothing. count 3 adds a reason and is acted on with no
    // timestamp to check.
    run(hub, hub, {"far.example.org"});
    EXPECT_NE(finduser("far.example.org"), nullptr);
    run(leaf, leaf, {"far.example.org", "from afar"});
    EXPECT_EQ(finduser("far.example.org"), nullptr);
    EXPECT_EQ(lines(watcher).front(), notice("Received SQUIT far.example.org from leaf.test.net: from afar"));
    EXPECT_EQ(lines(hub), (strings{"AD SQ far.example.org 3000 :from afar"}));
    EXPECT_TRUE(lines(leaf).empty());
}

TEST_F(Squit, APeerNamingThisServerClosesItsOwnLinkWithoutAnSQBack)
{
    capturesocket* peer = socketof(hub);
    // The hub naming this server closes the hub's own link. Nothing is written back to it, and the
    // leaf learns that hub is gone with its timestamp 1000.
    run(hub, hub, {"irc.test.net", "0", "bye"});
    EXPECT_EQ(finduser("hub.test.net"), nullptr);
    EXPECT_EQ(peer->out, "");
    EXPECT_EQ(lines(leaf), (strings{"AC SQ hub.test.net 1000 :bye"}));
}

TEST_F(Squit, UnknownNamesFromServersAreDropped)
{
    run(hub, hub, {"nowhere.net", "0", "x"});
    // A user's nick is not a server: the line is dropped like an unknown name.
    run(hub, hub, {"bob", "0", "x"});
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(leaf).empty());
    EXPECT_NE(finduser("bob"), nullptr);
}

// ---- ERROR and DESYNCH -----------------------------------------------------

TEST_F(Squit, ErrorClosesTheConnectionWithThePeersText)
{
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"Closing Link: me[host.example] (Bad password)", "Received ERROR: (Bad password)"},
        {"closing link: x[y] z] (why)", "Received ERROR: (why)"},
        {"Closing Link: no brackets (why)", "Received ERROR: Closing Link: no brackets (why)"},
        {"Closing Link: late (paren) [x]", "Received ERROR: Closing Link: late (paren) [x]"},
        {"something else", "Received ERROR: something else"},
    };
    for (const auto& c : cases) {
        // A fresh connection for each case, since the ERROR closes it.
        tuser* u = connection("", 0);
        capturesocket* s = socketof(u);
        tparams p;
        p[0] = "";
        p[1] = c.text;
        cmderror(u, u, 2, p);
        // The reason appears parenthesised and followed by CRLF in the raw output.
        EXPECT_NE(s->out.find(std::string("(") + c.reason + ")\r\n"), std::string::npos) << s->out;
    }
}

TEST_F(Squit, DesynchReachesModeGUsersAndTheOtherLinks)
{
    tuser* g = local("gee");
    g->modes = umodeg;
    tparams p;
    p[0] = "AC";
    p[1] = "channel desynched";
    // From the hub, DS reaches a local +g user as a WALLOPS from the hub, skips a plain operator
    // and goes on to the leaf but not back.
    cmddesynch(hub, hub, 2, p);
    EXPECT_EQ(lines(g), (strings{":hub.test.net WALLOPS :channel desynched"}));
    EXPECT_TRUE(lines(oper).empty());
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_EQ(lines(leaf), (strings{"AC DS :channel desynched"}));
    // An empty text goes to nobody.
    p[1] = "";
    cmddesynch(hub, hub, 2, p);
    EXPECT_TRUE(lines(g).empty());
    EXPECT_TRUE(lines(leaf).empty());
}

}  // namespace
