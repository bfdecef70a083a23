#include "commands/server/v_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vconfline.h"
#include "tests/commands/server/servertestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Server : public ServerFixture {};

TEST_F(Server, clientmasksareonlytwotothekminusone)
{
    for (std::int32_t m : {0, 1, 3, 63, 4095, 262143}) EXPECT_TRUE(validclientmask(m)) << m;
    for (std::int32_t m : {-1, 2, 5, 62, 4094, 262144, 0x7FFFFFFF}) EXPECT_FALSE(validclientmask(m)) << m;
}

TEST_F(Server, theburstlistsserversnearestfirst)
{
    tuser* hub = linked("hub.test.net", 2, 1, 1700000100);
    // Made deepest last, so the server list (newest first) holds them
    // farthest first.
    tuser* mid = behind(hub, "mid.test.net", 3, 1700000100);
    behind(mid, "deep.test.net", 4, 1700000100);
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
    addconfline(conflines, 'H', "*", "", "hub.test.net", "", "");
    run(cmdserver, hub, hub,
        {"leaf.test.net", "2", "1700000000", "1700000150", "J10", "AD]]]", "+hs", "Leaf"});
    tuser* leaf = finduser("leaf.test.net");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->server->flags & (sfhub | sfservice | sfbursting), sfhub | sfservice | sfbursting);
    EXPECT_EQ(leaf->server->linkts, 1700000150);
    EXPECT_EQ(leaf->server->slot, 1);
    EXPECT_EQ(leaf->server->mask, 262143);
    EXPECT_EQ(leaf->hops, 2);

    // One level too deep closes the link.
    run(cmdserver, hub, leaf,
        {"deep.test.net", "4", "1700000000", "1700000150", "J10", "AE]]]", "+", "Deep"});
    EXPECT_FALSE(alive(hub));
    freeconflist(conflines);
}

}  // namespace
