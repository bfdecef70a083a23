/*
 * Unit tests for the server tables. They cover the paged client table sized from a server's client
 * mask, server creation and removal with the numeric and link-slot entries, split marking, burst
 * state along a route, unique link timestamps, the clock-offset check that may send SETTIME, and
 * target-server lookup. The Servers fixture resets the globals these functions share and builds
 * the local server record `me` in link slot 0, and TearDown empties everything again. linkserver
 * and client build a topology by hand, filling hops, route, link slots and client tables. The
 * ClientTable tests use a standalone tclienttable and no fixture.
 */
#include "core/vserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "tests/core/testsupport.h"

namespace {

using strings = std::vector<std::string>;

// Tests membership by pointer identity against the global userlist, so a test can ask whether a
// record was unlinked after destroyuser without looking at its fields.
bool inuserlist(const tuser* u)
{
    for (const tlinklist* n = userlist; n; n = n->next)
        if (n == u) return true;
    return false;
}

// Same identity walk over the global serverlist.
bool inserverlist(const tserver* s)
{
    for (const tlinklist* n = serverlist; n; n = n->next)
        if (n == s) return true;
    return false;
}

// Fixture for most tests; it also derives from capturerows, and ClockCheck builds on it.
class Servers : public ::testing::Test, public capturerows {
protected:
    void SetUp() override
    {
        // Every global the server code reads is set here, because all tests in the binary share
        // them and an earlier test may have changed any of them.
        ShortNumerics = false;
        ReliableClock = false;
        // A fixed clock, so link timestamps and the SETTIME text can be compared exactly; the
        // clock tests expect 1700000000 in their output.
        irctime = 1700000000;
        lastlinkts = 0;
        burstingservers = 0;
        highestlinkslot = 0;
        MaxClients = 10;
        MaxTotalSendq = 30000000;
        totalsendq = 0;
        keepemptychannels = false;
        initconnectiontable();

        me = tuser::create();
        me->setnick("me.test.net");
        // The local server gets numeric 1 and mask 511 with no uplink; it is then made its own
        // uplink and route so walks toward the root end at it.
        newserver(me, 1, 511, nullptr);
        me->server->uplink = me->server;
        // Marked as end-of-burst acknowledged, so inburst treats the local end of every path as
        // finished.
        me->server->flags = sfeobacked;
        me->route = me;
        // Slot 0 holds the local server; linkserver places direct links in the slots each test
        // passes.
        linkslots[0] = me->server;
    }

    void TearDown() override
    {
        while (channellist) channellist->destroy();
        release();
        destroyallusers();
        // After the users are gone, the server tables and counters are emptied by hand so the next
        // SetUp starts from the same zero state.
        serverlist = nullptr;
        serversbynumeric.fill(nullptr);
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        servercount = 0;
    }

    // A server linked to uplink; a direct link of this server takes slot.
    static tserver* linkserver(const std::string& name, std::int32_t numeric, tserver* uplink, std::int32_t slot)
    {
        tuser* u = tuser::create();
        u->setnick(name);
        tserver* s = newserver(u, numeric, 4095, uplink);
        s->slot = slot;
        // Hops grow by one per server outward: a direct link is 1, a server behind it 2. Route is
        // the direct link through which the server is reached, inherited from the uplink.
        u->hops = uplink == me->server ? 1 : uplink->user->hops + 1;
        u->route = uplink == me->server ? u : uplink->user->route;
        // Only direct links get uflocal, a link slot and a possible raise of highestlinkslot; for
        // servers further out the slot is just stored on the record.
        if (uplink == me->server) {
            setflags(u->flags, uflocal);
            linkslots[slot] = s;
            highestlinkslot = std::max(highestlinkslot, slot);
        }
        return s;
    }

    static tuser* client(const std::string& nick, tserver* s, std::uint32_t value)
    {
        tuser* u = tuser::create();
        u->setnick(nick);
        u->username = "user";
        u->host = "host.example";
        setflags(u->flags, ufregistered);
        u->server = s;
        u->route = s == me->server ? u : s->user->route;
        if (s == me->server) setflags(u->flags, uflocal);
        // The index is value masked by the server's mask. For example, value 5 on the local server
        // (mask 511) gives index 5, and value 0x3FFFF on a server with mask 0x3FFFF keeps every
        // bit.
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(s->mask));
        // Two characters of server numeric and three of the value, normalized; the tests look
        // clients up again with findbynumeric on such strings.
        u->numeric = normalizenumeric(inttobase64(s->numeric, 2) + inttobase64(value, 3));
        s->clients.set(u->index, u);
        ++s->clientcount;
        return u;
    }
};

// ---- The client table ------------------------------------------------------

// Stand-ins for users: the table only stores and compares the pointers.
int marks[4];
// i must be 0..3, the size of marks; each index gives a distinct pointer.
tuser* mark(int i) { return reinterpret_cast<tuser*>(&marks[i]); }

TEST(ClientTable, SlotsOfTheWholeMaskCostNothingUntilUsed)
{
    tclienttable table;
    table.reset(std::size_t{0x3FFFF} + 1);  // the mask "]]]"
    EXPECT_EQ(table.size(), 0x40000u);
    EXPECT_EQ(table.pagecount(), 0u);
    for (const std::size_t index : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{0x3FFFF}})
        EXPECT_EQ(table.find(index), nullptr) << index;
    // Past the mask: absent, and a store there is ignored.
    tuser* u = mark(0);
    EXPECT_EQ(table.find(0x40000), nullptr);
    table.set(0x40000, u);
    // A far larger index is ignored too and allocates no page.
    table.set(std::size_t{1} << 40, u);
    EXPECT_EQ(table.find(0x40000), nullptr);
    EXPECT_EQ(table.pagecount(), 0u);
    table.set(5, nullptr);  // clearing an empty slot makes no page
    EXPECT_EQ(table.pagecount(), 0u);
}

TEST(ClientTable, PagesFollowTheClientsAndGoWithTheLastOfThem)
{
    tclienttable table;
    table.reset(std::size_t{0x3FFFF} + 1);
    // Slots 0 and 63 share a page; 64 and the top slot have their own.
    const std::size_t slots[] = {0, 63, 64, 0x3FFFF};
    for (std::size_t i = 0; i < 4; ++i) table.set(slots[i], mark(static_cast<int>(i)));
    // Four clients on three pages, because 0 and 63 share one page and 64 and 0x3FFFF each have
    // their own.
    EXPECT_EQ(table.pagecount(), 3u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(table.find(slots[i]), mark(static_cast<int>(i))) << slots[i];
    EXPECT_EQ(table.find(1), nullptr);
    EXPECT_EQ(table.find(65), nullptr);
    EXPECT_EQ(table.find(0x3FFFE), nullptr);

    table.set(63, mark(3));  // replaced: no second count
    table.set(0, nullptr);
    // Slot 63 still holds a client, so the shared page stays. The replacement before it did not
    // count a second client.
    EXPECT_EQ(table.pagecount(), 3u);
    table.set(63, nullptr);
    // With 0 and 63 both empty, the shared page is released.
    EXPECT_EQ(table.pagecount(), 2u);
    EXPECT_EQ(table.find(63), nullptr);
    table.set(0x3FFFF, nullptr);
    table.set(64, nullptr);
    EXPECT_EQ(table.pagecount(), 0u);
    table.set(63, mark(0));  // a freed page comes back on use
    EXPECT_EQ(table.find(63), mark(0));

    // reset drops every page and resizes; with size 1 only index 0 is in range, so 1 and 63 read
    // as absent.
    table.reset(1);  // mask 0: one slot
    EXPECT_EQ(table.pagecount(), 0u);
    EXPECT_EQ(table.find(63), nullptr);
    table.set(0, mark(1));
    table.set(1, mark(2));
    EXPECT_EQ(table.find(0), mark(1));
    EXPECT_EQ(table.find(1), nullptr);
    // clear leaves size 0, so even index 0 is out of range.
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(0), nullptr);
}

TEST_F(Servers, AServerWithTheWidestMaskFindsItsClientsByNumeric)
{
    tuser* u = tuser::create();
    u->setnick("wide.test.net");
    tserver* s = newserver(u, 9, 0x3FFFF, me->server);
    EXPECT_EQ(s->clients.size(), 0x40000u);
    EXPECT_EQ(s->clients.pagecount(), 0u);
    tuser* top = client("top", s, 0x3FFFF);
    tuser* low = client("low", s, 1);
    EXPECT_EQ(findbynumeric("AJ]]]"), top);
    EXPECT_EQ(findbynumeric("AJAAB"), low);
    EXPECT_EQ(findbynumeric("AJAAC"), nullptr);
    // Indices 1 and 0x3FFFF lie on different pages, hence two.
    EXPECT_EQ(s->clients.pagecount(), 2u);
    destroyuser(top);
    EXPECT_EQ(findbynumeric("AJ]]]"), nullptr);
    // destroyuser took the client out of its server's table, released the page that held only it,
    // and lowered clientcount.
    EXPECT_EQ(s->clients.pagecount(), 1u);
    EXPECT_EQ(s->clientcount, 1);
}

// ---- The server table ------------------------------------------------------

TEST_F(Servers, NewServerEntersTheTablesAndLinksBothWays)
{
    const std::int32_t before = servercount;
    tserver* s = linkserver("hub.test.net", 4095, me->server, 1);
    EXPECT_EQ(servercount, before + 1);
    // A new server goes to the head of serverlist.
    EXPECT_EQ(serverlist, s);
    EXPECT_EQ(serversbynumeric[4095], s);
    EXPECT_EQ(s->user->server, s);
    EXPECT_TRUE(isserver(s->user));
    EXPECT_EQ(s->user->numeric, "]]");
    EXPECT_EQ(s->protocol, 10);
    EXPECT_EQ(s->clients.size(), 4096u);
    EXPECT_EQ(findbynumeric("]]"), s->user);
}

TEST_F(Servers, NumericTextFollowsShortNumerics)
{
    ShortNumerics = true;
    tserver* s = linkserver("leaf.test.net", 2, me->server, 1);
    // With ShortNumerics on, numeric 2 takes one character and 64 takes two, where by default 4095
    // also renders as two.
    EXPECT_EQ(s->user->numeric, "C");
    tserver* t = linkserver("far.test.net", 64, me->server, 2);
    EXPECT_EQ(t->user->numeric, "BA");
}

TEST_F(Servers, NegativeMaskStillGivesAUsableClientTable)
{
    tuser* u = tuser::create();
    u->setnick("bad.test.net");
    // A negative mask is clamped to 0, giving one slot, and lookups on the server still return
    // null without fault.
    tserver* s = newserver(u, 7, -1, me->server);
    EXPECT_EQ(s->mask, 0);
    EXPECT_EQ(s->clients.size(), 1u);
    EXPECT_EQ(findbynumeric("AHAAB"), nullptr);
}

TEST_F(Servers, RemovingAServerTakesItsClientsAndLeavesTheTables)
{
    tserver* hub = linkserver("hub.test.net", 2, me->server, 3);
    tserver* other = linkserver("other.test.net", 3, me->server, 4);
    tuser* a = client("alice", hub, 1);
    tuser* b = client("bob", hub, 2);
    tuser* c = client("carol", other, 1);
    tuser* local = client("dave", me->server, 5);
    // The hub counts as bursting, and a memberless channel exists. Removing the hub must drop the
    // burst count and then sweep that channel.
    hub->flags |= sfbursting;
    burstingservers = 1;
    tchannel* left = newchannel();  // kept while the burst was on
    setchannelname(left, "#left");
    const std::int32_t count = servercount;

    hub->user->quitreason = "hub.test.net other.test.net";
    // Destroying the hub's user record removes the server and its clients alice and bob. Carol on
    // another link and dave on the local server remain.
    destroyuser(hub->user);

    EXPECT_FALSE(inuserlist(a));
    EXPECT_FALSE(inuserlist(b));
    EXPECT_EQ(finduser("alice"), nullptr);
    EXPECT_EQ(finduser("bob"), nullptr);
    EXPECT_EQ(finduser("carol"), c);
    EXPECT_EQ(finduser("dave"), local);
    EXPECT_EQ(serversbynumeric[2], nullptr);
    EXPECT_EQ(linkslots[3], nullptr);
    EXPECT_EQ(linkslots[4], other);
    EXPECT_EQ(highestlinkslot, 4);  // never lowered
    EXPECT_EQ(servercount, count - 1);
    EXPECT_FALSE(inserverlist(hub));
    EXPECT_EQ(burstingservers, 0);
    EXPECT_EQ(findchannel("#left"), nullptr);  // swept once the burst ended
    EXPECT_EQ(findbynumeric("ACAAB"), nullptr);
}

TEST_F(Servers, ClientsOfARemovedServerGetItsReasonAndNoServerQuit)
{
    tserver* hub = linkserver("hub.test.net", 2, me->server, 1);
    tuser* a = client("alice", hub, 1);
    tuser* b = client("bob", me->server, 1);
    hub->user->quitreason = "*.net *.split";
    // An exit already running is not started again, so the records stay
    // readable after freeserver has handed them to destroyuser.
    setflags(a->flags, ufdestroying);
    setflags(b->flags, ufdestroying);
    freeserver(hub);
    // Alice, on the hub, carries the hub's reason and the no-server-quit flag; bob, a local client
    // with the same value, is untouched.
    EXPECT_EQ(a->quitreason, "*.net *.split");
    EXPECT_TRUE(a->flags & ufnoserverquit);
    EXPECT_TRUE(b->quitreason.empty());
    EXPECT_FALSE(b->flags & ufnoserverquit);
    clearflags(a->flags, ufdestroying);
    clearflags(b->flags, ufdestroying);
    // freeserver let go of the record, so the hub's exit will not free it;
    // its clients go first, while it is still there for their exits.
    EXPECT_EQ(hub->user->server, nullptr);
    destroyuser(a);
    destroyuser(b);
    delete hub;
}

TEST_F(Servers, AGhostsTableEntriesAreNotClearedByTheOlderRecord)
{
    tserver* old = linkserver("dup.test.net", 9, me->server, 1);
    // A second record with the same numeric and slot overwrites both table entries. Marked as a
    // ghost, it must keep them when the older record is destroyed.
    tserver* ghost = linkserver("dup2.test.net", 9, me->server, 1);
    ghost->flags |= sfghost;
    ASSERT_EQ(serversbynumeric[9], ghost);
    ASSERT_EQ(linkslots[1], ghost);
    destroyuser(old->user);
    EXPECT_EQ(serversbynumeric[9], ghost);
    EXPECT_EQ(linkslots[1], ghost);
    EXPECT_EQ(findbynumeric("AJ"), ghost->user);
}

// ---- Split marks -----------------------------------------------------------

TEST_F(Servers, MarkSquitMarksTheRootAndEverythingBehindIt)
{
    tserver* a = linkserver("a.test.net", 2, me->server, 1);
    tserver* b = linkserver("b.test.net", 3, a, 1);
    tserver* c = linkserver("c.test.net", 4, b, 1);
    tserver* b2 = linkserver("b2.test.net", 5, a, 1);
    tserver* d = linkserver("d.test.net", 6, me->server, 2);

    // a is the split root; b, b2 and c (behind b) sit behind it, and d hangs on another link from
    // me.
    marksquit(a);
    EXPECT_EQ(a->flags & (sfsplit | sfsplitroot), sfsplit | sfsplitroot);
    for (tserver* s : {b, c, b2}) EXPECT_EQ(s->flags & (sfsplit | sfsplitroot), sfsplit) << s->user->name;
    EXPECT_EQ(d->flags & (sfsplit | sfsplitroot), 0u);
    EXPECT_EQ(me->server->flags & sfsplit, 0u);

    // A server already marked as part of a split does not become a root.
    marksquit(b);
    EXPECT_EQ(b->flags & sfsplitroot, 0u);
}

TEST_F(Servers, MarkDownlinksStopsAtMarkedServersAndSurvivesALoop)
{
    tserver* a = linkserver("a.test.net", 2, me->server, 1);
    tserver* b = linkserver("b.test.net", 3, a, 1);
    a->uplink = b;  // a corrupt loop must not recurse for ever
    markdownlinks(a);
    EXPECT_TRUE(a->flags & sfsplit);
    EXPECT_TRUE(b->flags & sfsplit);
    // The loop is undone so TearDown sees a normal tree.
    a->uplink = me->server;
}

// ---- Bursts ----------------------------------------------------------------

TEST_F(Servers, InBurstWhileTheServerOrOneOnItsPathHereHasNotEnded)
{
    // me - a (bursting) - b (finished) - c (finished); me - d (finished) - e (bursting) - f
    tserver* a = linkserver("a.test.net", 2, me->server, 1);
    tserver* b = linkserver("b.test.net", 3, a, 1);
    tserver* c = linkserver("c.test.net", 4, b, 1);
    tserver* d = linkserver("d.test.net", 5, me->server, 2);
    tserver* e = linkserver("e.test.net", 6, d, 2);
    tserver* f = linkserver("f.test.net", 7, e, 2);
    a->flags = sfbursting;
    for (tserver* s : {b, c, d, f}) s->flags = sfeobacked;
    e->flags = sfbursting;

    // c counts as in burst although finished, because a on its path is still bursting. d is out
    // since it and me are finished, f is in because e before it bursts, and null gives false.
    const std::vector<std::pair<const tserver*, bool>> cases = {
        {a, true}, {b, true}, {c, true}, {d, false}, {e, true}, {f, true}, {me->server, false}, {nullptr, false},
    };
    for (const auto& [server, expected] : cases)
        EXPECT_EQ(inburst(server), expected) << (server ? server->user->name : "none");

    // The end of a's burst ends it for everything behind a.
    a->flags = sfeobacked;
    EXPECT_FALSE(inburst(c));
}

TEST_F(Servers, InBurstEndsOnACorruptLoop)
{
    tserver* a = linkserver("a.test.net", 2, me->server, 1);
    tserver* b = linkserver("b.test.net", 3, a, 1);
    a->uplink = b;
    // With a and b each other's uplink, the walk from b never reaches me; it stops and returns
    // false instead of looping.
    EXPECT_FALSE(inburst(b));
    a->uplink = me->server;
}

// ---- Link timestamps -------------------------------------------------------

TEST_F(Servers, LinkTimestampsAreUniqueWithinOneSecond)
{
    // The first stamp equals irctime; a second in the same second is one higher, and lastlinkts
    // records it.
    const std::int64_t first = uniquelinkts();
    const std::int64_t second = uniquelinkts();
    EXPECT_EQ(first, irctime);
    EXPECT_EQ(second, irctime + 1);
    EXPECT_EQ(lastlinkts, second);
}

TEST_F(Servers, LinkTimestampsStayAboveEveryLinkInUse)
{
    tserver* a = linkserver("a.test.net", 2, me->server, 1);
    tserver* b = linkserver("b.test.net", 3, me->server, 5);
    a->linkts = irctime + 50;
    b->linkts = irctime + 20;
    // One above the highest linkts among linked servers: max(irctime+50, irctime+20)+1 =
    // irctime+51.
    EXPECT_EQ(uniquelinkts(), irctime + 51);
    // Slot order does not matter: a later slot with the highest value wins too.
    b->linkts = irctime + 80;
    EXPECT_EQ(uniquelinkts(), irctime + 81);
    // A timestamp handed out before stays a floor when the clock is behind it.
    irctime -= 1000;
    // The clock now lags by 1000. The floor is lastlinkts, set to b->linkts+1 by the previous
    // call, so the result is b->linkts+2.
    EXPECT_EQ(uniquelinkts(), b->linkts + 2);
}

TEST_F(Servers, LinkTimestampsFollowTheClockOnceItPassesThem)
{
    lastlinkts = irctime - 10;
    // lastlinkts is 10 seconds behind the clock, so the clock value itself is returned.
    EXPECT_EQ(uniquelinkts(), irctime);
}

// ---- The clock check -------------------------------------------------------

struct clockcase {
    // Value given to ReliableClock for the case.
    bool reliable;
    std::int64_t delta;   // timestamp - irctime
    std::int64_t queued;  // bytes waiting on the route
    // Whether a SETTIME to the hub and a notice to the watcher are expected.
    bool settime;
};

class ClockCheck : public Servers, public ::testing::WithParamInterface<clockcase> {};

TEST_P(ClockCheck, OffsetIsRecordedAndSettimeSentOnlyWhenDue)
{
    const clockcase& c = GetParam();
    ReliableClock = c.reliable;
    tserver* hub = linkserver("hub.test.net", 2, me->server, 1);
    attach(hub->user);
    // Bytes queued on the hub's connection; a large enough backlog holds SETTIME back.
    conntable[static_cast<std::size_t>(hub->user->connindex)].sendq = static_cast<std::int32_t>(c.queued);
    tuser* watcher = client("watcher", me->server, 1);
    setsnomask(watcher, snogeneral);
    attach(watcher);
    tuser* a = client("alice", hub, 1);
    // The timestamp comes from alice, but the offset is recorded on her server, as the negative of
    // delta.
    checkservertime(a, irctime + c.delta);
    EXPECT_EQ(hub->tsoffset, -c.delta);
    if (c.settime) {
        // SETTIME carries the local irctime of 1700000000.
        EXPECT_EQ(lines(hub->user), (strings{"AB SE 1700000000"}));
        EXPECT_EQ(lines(watcher), (strings{":me.test.net NOTICE * :*** Notice -- TS difference of " +
                                           inttostr(c.delta) + " seconds from hub.test.net, sent SETTIME."}));
    } else {
        EXPECT_TRUE(lines(hub->user).empty());
        EXPECT_TRUE(lines(watcher).empty());
    }
}

std::string casename(const clockcase& c)
{
    // Names a case by its three inputs; the expected outcome is left out.
    return paramname(
        {c.reliable ? "reliable" : "unreliable", "delta" + inttostr(c.delta), "queued" + inttostr(c.queued)});
}
void PrintTo(const clockcase& c, std::ostream* out) { *out << casename(c); }

// The cases bracket the thresholds. An unreliable clock never sends, and |delta| 29 stays silent
// while 30 sends in both directions. With delta 500, a queue of 7999 bytes still sends but 8000
// does not.
INSTANTIATE_TEST_SUITE_P(Cases, ClockCheck,
                         ::testing::Values(clockcase{false, 100, 0, false}, clockcase{true, 29, 0, false},
                                           clockcase{true, -29, 0, false}, clockcase{true, 30, 0, true},
                                           clockcase{true, -30, 0, true}, clockcase{true, 500, 7999, true},
                                           clockcase{true, 500, 8000, false}),
                         [](const ::testing::TestParamInfo<clockcase>& info) { return casename(info.param); });

TEST_F(Servers, BogusTimestampChangesNothing)
{
    ReliableClock = true;
    tserver* hub = linkserver("hub.test.net", 2, me->server, 1);
    attach(hub->user);
    hub->tsoffset = 5;
    // 779999999 is rejected, leaving the offset and output as they were. 780000000 is accepted and
    // sets the offset to irctime minus it.
    checkservertime(hub->user, 779999999);
    EXPECT_EQ(hub->tsoffset, 5);
    EXPECT_TRUE(lines(hub->user).empty());
    checkservertime(hub->user, 780000000);
    EXPECT_EQ(hub->tsoffset, irctime - 780000000);
}

// ---- Target servers --------------------------------------------------------

TEST_F(Servers, FindTargetServer)
{
    tserver* hub = linkserver("hub.test.net", 2, me->server, 1);
    tserver* leaf = linkserver("leaf.test.org", 3, hub, 1);
    tuser* a = client("alice", leaf, 1);
    client("alice2", me->server, 1);

    // An empty name, or "*" with the second argument false, means the local server.
    EXPECT_EQ(findtargetserver("", true), me);
    EXPECT_EQ(findtargetserver("*", false), me);
    EXPECT_EQ(findtargetserver("alice", true), leaf->user);
    // A nick resolves to the server it is on, ignoring case, so ALICE2 gives the local server.
    EXPECT_EQ(findtargetserver("ALICE2", true), me);
    EXPECT_EQ(findtargetserver("HUB.test.net", true), hub->user);
    EXPECT_EQ(findtargetserver("*.org", true), leaf->user);
    // The newest server whose name matches comes first.
    EXPECT_EQ(findtargetserver("*.test.*", true), leaf->user);
    EXPECT_EQ(findtargetserver("nothing.*", true), nullptr);
    // With the second argument false, a server numeric or a client numeric finds the server, while
    // a full server name finds nothing.
    EXPECT_EQ(findtargetserver("AC", false), hub->user);
    EXPECT_EQ(findtargetserver(a->numeric, false), leaf->user);
    EXPECT_EQ(findtargetserver("hub.test.net", false), nullptr);
}

}  // namespace
