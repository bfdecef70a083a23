/*
 * Tests servercollision, which takes the numeric and name of an introduced server, the link it
 * came through and a timestamp. It returns a verdict and fills in the reason. The cases cover a
 * clash with this server or a u-lined services server, a loop settled between two links, an
 * outgoing connection to a server that appeared meanwhile, and a handshake against an entry that
 * is already known.
 */
#include "commands/server/v_servercollision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/commands/server/servertestfixture.h"

namespace {

using strings = std::vector<std::string>;

class ServerCollision : public ServerFixture {};

TEST_F(ServerCollision, clasheswiththisserverandservices)
{
    tuser* hub = linked("hub.test.net", 2, 1, 1700000100);
    tuser* services = behind(hub, "services.test.net", 9, 1700000100);
    // Only with sfuline does the reason name services rather than a plain server.
    setflags(services->server->flags, sfuline);
    struct tcase {
        std::int32_t numeric;
        std::string name;
        std::string reason;
    };
    // This server is irc.test.net with numeric 1; the services server has numeric 9 and name
    // services.test.net.
    const tcase cases[] = {
        {30, "irc.test.net", "name collision with me"},
        {1, "other.test.net", "numeric collision with me"},
        {30, "services.test.net", "name collision with services"},
        {9, "other.test.net", "numeric collision with services"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.reason);
        // A new leaf is made for each case because every refusal closes it.
        tuser* leaf = linked("leaf.test.net", 3, 2, 1700000200);
        std::string reason;
        EXPECT_EQ(servercollision(c.numeric, c.name, leaf, reason, 1700000300), collisionrefused);
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(alive(leaf));  // the link the introduction came through
        EXPECT_TRUE(alive(hub));
    }
}

// The youngest timestamp held by two links: the second youngest equals it
// and the greater name pair (names upper-cased, larger first) is cut.
TEST_F(ServerCollision, equalyoungestlinksaredecidedbynamepairs)
{
    struct tcase {
        std::string knownside;  // the link the known server lies behind
        int verdict;
    };
    // Pairs: (KNOWN.TEST.NET, <link>) for the known one against
    // (KNOWN.TEST.NET, MM.TEST.NET) for the new one.
    const tcase cases[] = {{"aa.test.net", collisionsquit}, {"zz.test.net", collisionremoved}};
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.knownside);
        // Link timestamps: a at 1700000100, b at 1700000200, and known behind a at 1700000300, the
        // same stamp the introduction through b carries.
        tuser* a = linked(c.knownside, 2, 1, 1700000100);
        tuser* b = linked("mm.test.net", 3, 2, 1700000200);
        tuser* known = behind(a, "known.test.net", 4, 1700000300);
        drain();
        std::string reason;
        EXPECT_EQ(servercollision(4, "known.test.net", b, reason, 1700000300), c.verdict);
        EXPECT_EQ(reason, "loop: second youngest link");
        // aa.test.net gives the pair (KNOWN, AA), which is smaller than (KNOWN, MM). The new side
        // through b is cut with an SQ, and known stays. zz.test.net reverses this, and known is
        // removed.
        if (c.verdict == collisionsquit) {
            EXPECT_EQ(lines(b), strings({"AB SQ known.test.net 1700000300 :loop: second youngest link"}));
            EXPECT_TRUE(alive(known));
        } else {
            // Its own side is told too.
            EXPECT_EQ(lines(a), strings({"AB SQ known.test.net 1700000300 :loop: second youngest link"}));
            EXPECT_FALSE(alive(known));
        }
        // Both links are destroyed so the next case can build the same names again.
        destroyuser(a);
        destroyuser(b);
    }
}

TEST_F(ServerCollision, anoutgoingattempttoaserverthatappearedisclosed)
{
    tuser* hub = linked("hub.test.net", 2, 1, 1700000100);
    // The outgoing connection is not local and has not registered; only its linkname ties it to
    // leaf.
    tuser* dialling = connection("", ufoutgoing);
    clearflags(dialling->flags, uflocal);
    // The different letter case shows that the name match ignores case.
    conntable[static_cast<std::size_t>(dialling->connindex)].linkname = "Leaf.Test.Net";
    std::string reason;
    // The verdict is none, so the introduction through hub goes ahead; only the dialling
    // connection is closed.
    EXPECT_EQ(servercollision(5, "leaf.test.net", hub, reason, 1700000200), collisionnone);
    EXPECT_FALSE(alive(dialling));
    EXPECT_TRUE(alive(hub));
}

TEST_F(ServerCollision, handshakeagainstaknownentry)
{
    tuser* hub = linked("hub.test.net", 2, 1, 1700000100);
    struct tcase {
        std::int64_t newts;
        int verdict;
        std::string reason;
    };
    const tcase cases[] = {
        {1700000300, collisionrefused, "server already exists, link is 0 seconds younger"},
        {1700000400, collisionghost, "Ghost"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.reason);
        tuser* known = behind(hub, "leaf.test.net", 5, 1700000300);
        tuser* incoming = connection("", 0);
        std::string reason;
        EXPECT_EQ(servercollision(5, "leaf.test.net", incoming, reason, c.newts), c.verdict);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(alive(incoming), c.verdict == collisionghost);
        EXPECT_EQ(alive(known), c.verdict != collisionghost);
        // Whichever side survived is destroyed so the next case can add leaf.test.net again.
        if (alive(incoming)) destroyuser(incoming);
        if (alive(known)) destroyuser(known);
    }
}

}  // namespace
