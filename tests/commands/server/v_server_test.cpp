/*
 * Tests SERVER handling through the server fixture: which client masks are valid, the order of the
 * burst sent to a new link, how a remote introduction is checked against the hop level and an H:
 * line, and how a registering connection is matched against C: and Y: lines. The Server cases
 * build the network with linked and behind. The Handshake cases build raw connections and free
 * their conf lines in TearDown.
 */
#include "commands/server/v_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vbanmask.h"
#include "core/vconfline.h"
#include "eventloop/ipaddr.h"
#include "tests/commands/server/servertestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Server : public ServerFixture {};

TEST_F(Server, clientmasksareonlytwotothekminusone)
{
    // Every accepted value has the 2^k-1 shape. The refused ones are negative, not all ones (2, 5,
    // 62, 4094), or too large: 262144 is one past 262143, and 0x7FFFFFFF has the all-ones shape
    // yet still fails.
    for (std::int32_t m : {0, 1, 3, 63, 4095, 262143}) EXPECT_TRUE(validclientmask(m)) << m;
    for (std::int32_t m : {-1, 2, 5, 62, 4094, 262144, 0x7FFFFFFF}) EXPECT_FALSE(validclientmask(m)) << m;
}

TEST_F(Server, theburstlistsserversnearestfirst)
{
    // Each server line comes from the numeric of the server it lies behind: AB for hub, hub's AC
    // for mid, mid's AD for deep. The number after the name grows by one per level.
    tuser* hub = linked("hub.test.net", 2, 1, 1700000100);
    // Made deepest last, so the server list (newest first) holds them
    // farthest first.
    tuser* mid = behind(hub, "mid.test.net", 3, 1700000100);
    behind(mid, "deep.test.net", 4, 1700000100);
    // fresh is the receiver, so it is not listed in its own burst; only the three others and the
    // closing EB appear.
    tuser* fresh = linked("fresh.test.net", 5, 2, 1700000200);
    drain();
    sendburst(fresh);
    const strings sent = lines(fresh);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].substr(0, 19), "AB S hub.test.net 2");
    EXPECT_EQ(sent[1].substr(0, 19), "AC S mid.test.net 3");
    EXPECT_EQ(sent[2].substr(0, 20), "AD S deep.test.net 4");
    EXPECT_EQ(sent[3], "AB EB ");
}

TEST_F(Server, aremoteintroductionneedsthehoplevelandanhline)
{
    tuser* hub = linked("hub.test.net", 2, 1, 1700000100);
    // Without this H: line, hub.test.net would not be allowed to introduce leaf.test.net.
    addconfline(conflines, 'H', "*", "", "hub.test.net", "", "");
    run(cmdserver, hub, hub, {"leaf.test.net", "2", "1700000000", "1700000150", "J10", "AD]]]", "+hs", "Leaf"});
    tuser* leaf = finduser("leaf.test.net");
    ASSERT_NE(leaf, nullptr);
    // The +hs flags become sfhub and sfservice, and a newly introduced server also starts as
    // bursting.
    EXPECT_EQ(leaf->server->flags & (sfhub | sfservice | sfbursting), sfhub | sfservice | sfbursting);
    EXPECT_EQ(leaf->server->linkts, 1700000150);
    EXPECT_EQ(leaf->server->slot, 1);
    EXPECT_EQ(leaf->server->mask, 262143);
    EXPECT_EQ(leaf->hops, 2);

    // One level too deep closes the link.
    run(cmdserver, hub, leaf, {"deep.test.net", "4", "1700000000", "1700000150", "J10", "AE]]]", "+", "Deep"});
    EXPECT_FALSE(alive(hub));
    // The Server fixture has no TearDown of its own, so this test frees the H: line itself.
    freeconflist(conflines);
}

}  // namespace

namespace {

class Handshake : public ServerFixture {
protected:
    void TearDown() override
    {
        freeconflist(conflines);
        ServerFixture::TearDown();
    }

    // A registering connection from 10.0.0.1 that gave PASS pw.
    tuser* peer()
    {
        // The connection starts with no name and no flags, as a fresh socket would.
        tuser* u = connection("", 0);
        strtobinip("10.0.0.1", u->ip);
        u->host = "10.0.0.1";
        u->password = "pw";
        // Counted in unknowncount like any connection that is still registering, so registering it
        // as a server can take it off again.
        ++unknowncount;
        return u;
    }

    static void serverline(tuser* u, const std::string& name)
    {
        // The introduction gives hop 1 and numeric AC, as a directly linked peer would.
        run(cmdserverunreg, u, u, {name, "1", "1700000000", "1700000000", "J10", "AC]]]", "+", "Peer"});
    }
};

TEST_F(Handshake, theclassofthelinegivespingandsendqueue)
{
    tconfline* c = addconfline(conflines, 'C', "10.0.0.1", "pw", "peer.test.net", "", "7");
    parsebanmask(c->mask, "10.0.0.1");
    struct tcase {
        const char* yline;  // class 7's Y: line ping frequency and send queue, or none
        std::int32_t pingfreq;
        std::int32_t maxsendq;
    };
    // With no Y: line for class 7, the link gets ping 30 and send queue 3000000. The second case
    // adds a Y: line, giving 120 and 500000.
    const tcase cases[] = {{nullptr, 30, 3000000}, {"120", 120, 500000}};
    for (const tcase& k : cases) {
        SCOPED_TRACE(k.yline ? k.yline : "no Y: line");
        if (k.yline) addconfline(conflines, 'Y', "7", k.yline, "0", "10", "500000");
        tuser* u = peer();
        serverline(u, "peer.test.net");
        ASSERT_TRUE(isserver(u));
        const tconnection& row = conntable[static_cast<std::size_t>(u->connindex)];
        EXPECT_EQ(row.classnum, 7);
        EXPECT_EQ(row.pingfreq, k.pingfreq);
        EXPECT_EQ(row.maxsendq, k.maxsendq);
        EXPECT_EQ(row.linkby, "*!*@peer.test.net");
        // The PASS password is cleared once the link is accepted.
        EXPECT_TRUE(u->password.empty());
        EXPECT_NE(u->server->flags & sfbursting, 0u);
        const strings sent = lines(u);
        ASSERT_GE(sent.size(), 3u);
        // The reply starts with our own PASS and SERVER lines and ends with the burst's EB.
        EXPECT_EQ(sent[0], "PASS :pw");
        EXPECT_EQ(sent[1].substr(0, 22), "SERVER irc.test.net 1 ");
        EXPECT_EQ(sent.back(), "AB EB ");
        // Destroyed so the next case starts from a new connection.
        destroyuser(u);
    }
}

TEST_F(Handshake, anamewithoutadotisamasklikeanyother)
{
    // The C: line names "peer". It is matched as a mask against "peer.test.net", which fails.
    tconfline* c = addconfline(conflines, 'C', "10.0.0.1", "pw", "peer", "", "1");
    parsebanmask(c->mask, "10.0.0.1");
    tuser* watcher = local("watcher");
    watcher->modes |= umodes;
    // Only a user with +s and the unauth snomask gets the refusal notice.
    setsnomask(watcher, snounauth);
    drain();
    tuser* u = peer();
    serverline(u, "peer.test.net");
    EXPECT_FALSE(alive(u));
    EXPECT_EQ(lines(watcher), strings({":irc.test.net NOTICE * :*** Notice -- Received unauthorized connection "
                                       "from peer.test.net: no server name match"}));
}

}  // namespace
