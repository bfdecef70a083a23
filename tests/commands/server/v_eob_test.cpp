/*
 * Tests the end-of-burst handshake and SETTIME over two links, with far bursting behind hub. EB is
 * relayed once to the other links and acknowledged with EA only toward a direct peer, and
 * burstingservers counts down as each bursting server finishes. EA counts only after the sender's
 * own burst, and only once. SETTIME skips a link whose queue is backed up and refuses a jump past
 * settimemaxahead.
 */
#include "commands/server/v_eob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vconfig.h"
#include "tests/commands/server/servertestfixture.h"

namespace {

using strings = std::vector<std::string>;

class EndOfBurst : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        ReliableClock = false;
        hub = linked("hub.test.net", 2, 1, 1700000100);    // AC
        leaf = linked("leaf.test.net", 3, 2, 1700000200);  // AD
        far = behind(hub, "far.test.net", 4, 1700000150);  // AE
        for (tuser* s : {hub, far}) setflags(s->server->flags, sfbursting);
        burstingservers = 2;
        drain();
    }

    void TearDown() override
    {
        settime(0);
        ServerFixture::TearDown();
    }

    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* far = nullptr;
};

TEST_F(EndOfBurst, onlythedirectpeerisacknowledgedandeverylinegoesonce)
{
    // far is behind hub, so its EB is relayed to leaf but not acknowledged toward hub; the second
    // EB from hub finds it no longer bursting.
    run(cmdendofburst, hub, far, {});
    EXPECT_EQ(lines(hub), strings());
    EXPECT_EQ(lines(leaf), strings({"AE EB "}));
    EXPECT_EQ(burstingservers, 1);

    run(cmdendofburst, hub, hub, {});
    run(cmdendofburst, hub, hub, {});  // no longer bursting: ignored
    EXPECT_EQ(lines(hub), strings({"AB EA "}));
    EXPECT_EQ(lines(leaf), strings({"AC EB "}));
    EXPECT_EQ(burstingservers, 0);
    EXPECT_EQ(hub->server->flags & (sfbursting | sfghost), 0u);
}

TEST_F(EndOfBurst, eobackcountsonlyafterthebursttheonce)
{
    // An EA that arrives before hub's own burst ends sets nothing; after it, the first EA sets
    // sfeobacked and is relayed to leaf, and the repeat is not relayed.
    run(cmdeoback, hub, hub, {});
    EXPECT_EQ(hub->server->flags & sfeobacked, 0u);
    run(cmdendofburst, hub, hub, {});
    drain();
    run(cmdeoback, hub, hub, {});
    run(cmdeoback, hub, hub, {});
    EXPECT_NE(hub->server->flags & sfeobacked, 0u);
    EXPECT_EQ(lines(leaf), strings({"AC EA "}));
}

TEST_F(EndOfBurst, settimeskipsalinkwhosequeueisbackedup)
{
    tuser* third = linked("third.test.net", 6, 3, 1700000300);  // AG
    // A queued line of settimequeuelimit bytes makes third count as backed up, so the SE reaches
    // leaf alone, and hub, the source, gets nothing back.
    sendline(third, std::string(static_cast<std::size_t>(settimequeuelimit), 'x'));
    drain();
    const std::int64_t target = irctime + settimemaxahead;
    run(cmdsettime, hub, hub, {std::to_string(target)});
    EXPECT_EQ(lines(leaf), strings({"AC SE " + std::to_string(target)}));
    EXPECT_EQ(lines(third), strings());
    EXPECT_EQ(lines(hub), strings());
    EXPECT_EQ(irctime, target);
    // One second past the limit is ignored.
    run(cmdsettime, hub, hub, {std::to_string(irctime + settimemaxahead + 1)});
    EXPECT_EQ(irctime, target);
}

}  // namespace
