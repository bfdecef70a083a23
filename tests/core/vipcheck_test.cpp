/*
 * Tests of the per-address connection records and the features built on them. They cover the
 * connect throttle, the keyed bucket table, release and server-link accounting, the purge of idle
 * records, the notice sent to a new client, the target-change limit shared by one address's
 * clients, and prefix counts. The fixture sets the shared globals, builds a command hash, a 10-row
 * connection table and a local server user named me. client() registers a local user on a
 * socketpair and output() drains the lines queued for it. target() hands out targets with distinct
 * one-byte keys.
 */
#include "core/vipcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/vaddrhash.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "tests/core/crowdedaddresses.h"
#include "tests/core/testsupport.h"

namespace {

constexpr std::int64_t t0 = 1700000000;

// EXPECT_TRUE marks the test failed on a bad literal but still returns the unparsed address.
tbinip addr(const char* text)
{
    tbinip a;
    EXPECT_TRUE(strtobinip(text, a)) << text;
    return a;
}

// A named stand-in for a message target (a user or channel record).
struct ttarget : tthing {
    ttarget() = default;
    explicit ttarget(std::string n) { name = std::move(n); }
};

class Ipcheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SIGPIPE is ignored so that a write to a socket whose peer end is closed cannot end the
        // test process.
        std::signal(SIGPIPE, SIG_IGN);
        unixtime = t0;
        NoThrottle = false;
        // StartTargets 10 is the allowance that ipchecknotice grants and reports as ft 10(10).
        StartTargets = 10;
        OperNoTargetLimit = true;
        ShortNumerics = false;
        ipcheckclear();
        buildcmdhash();
        MaxClients = 10;
        initconnectiontable();
        // me is the local server user: its server is its own uplink, and its nick prefixes every
        // line the tests read.
        me = tuser::create();
        newserver(me, 0, 4095, nullptr);
        me->server->uplink = me->server;
        me->setnick("me.example.net");
    }

    void TearDown() override
    {
        while (userlist) destroyuser(userlist);
        for (int fd : peers) ::close(fd);
        peers.clear();
        targets.clear();
        rejected.clear();
        // The records are cleared last, after destroying the users has released their counts.
        ipcheckclear();
        NoThrottle = false;
    }

    // A registered local client on a connection whose output the test reads,
    // counted in the throttle record of address.
    tuser* client(const std::string& nick, const char* address = "10.0.0.1")
    {
        int fds[2];
        // fds[0] becomes the client's socket; fds[1] is kept in peers only so TearDown can close
        // it.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peers.push_back(fds[1]);
        auto* socket = new TQsocket;
        socket->attachfd(fds[0]);
        tuser* u = tuser::create();
        u->ip = addr(address);
        // This counts as a connection attempt from address, so a fourth client of one address
        // within the window gets a null record.
        u->ipcheck = ipcheckaccept(u->ip);
        u->server = me->server;
        putonfreerow(u, socket);
        initconnection(u);
        // Registration is done by hand, so the user is moved from the unknown count to the local
        // and global counts.
        setflags(u->flags, ufregistered);
        --unknowncount;
        ++localusercount;
        ++globalusercount;
        u->setnick(nick);
        return u;
    }

    // The lines queued for u since the last call.
    static std::string output(tuser* u)
    {
        tconnection& row = conntable[u->connindex];
        std::string s;
        const char* p;
        // Reads in blocks of up to 1 MiB until the queue is empty. It then zeroes the row's count
        // and takes it from totalsendq, so the counters match the drained queue.
        while (std::int32_t n = row.socket->sendq.peekblock(p, 1 << 20)) {
            s.append(p, n);
            row.socket->sendq.discard(n);
        }
        totalsendq -= row.sendq;
        row.sendq = 0;
        return s;
    }

    // A new target whose key no other target of the test has, so that the
    // counts below never depend on a key collision.
    const tthing* target(const std::string& name)
    {
        // Keys are a single byte, so a test may ask for at most 256 distinct targets before this
        // loop can never end.
        for (;;) {
            auto t = std::make_unique<ttarget>(name);
            const std::uint8_t key = targetkey(t.get());
            if (!usedkeys[key]) {
                usedkeys[key] = true;
                targets.push_back(std::move(t));
                return targets.back().get();
            }
            rejected.push_back(std::move(t));  // kept, so its address is not handed out again
        }
    }

    std::vector<int> peers;
    std::vector<std::unique_ptr<ttarget>> targets;
    std::vector<std::unique_ptr<ttarget>> rejected;
    // Indexed by target key; set once a target of this test holds that key.
    bool usedkeys[256] = {};
};

// ---- Throttle ---------------------------------------------------------------

TEST_F(Ipcheck, FourthAttemptWithinThirtySecondsIsRefused)
{
    const tbinip a = addr("192.0.2.7");
    struct step {
        std::int64_t at;
        bool allowed;
    };
    // The refused attempt restarts the window, so 20 seconds later is still
    // too soon; 30 seconds after the last attempt passes.
    const step steps[] = {{0, true}, {1, true}, {2, true}, {3, false}, {23, false}, {53, true}, {54, true}};
    // Attempts accepted at 0, 1, 2, 53 and 54 each leave a client counted, so counted ends at 5.
    std::int32_t counted = 0;
    for (const step& s : steps) {
        unixtime = t0 + s.at;
        tipcheck* r = ipcheckaccept(a);
        EXPECT_EQ(r != nullptr, s.allowed) << "attempt at +" << s.at;
        if (r) ++counted;
    }
    tipcheck* r = ipcheckfind(a);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->clients, counted);
    // The accepted attempts at 53 and 54 opened a fresh window, so it holds 2.
    EXPECT_EQ(r->attempts, 2);
}

TEST_F(Ipcheck, RefusalsStayAtTheCeiling)
{
    const tbinip a = addr("192.0.2.8");
    for (int i = 0; i < 10; ++i) ipcheckaccept(a);
    // Of ten tries only three are accepted, and however many are refused the attempt count stops
    // at 4.
    EXPECT_EQ(ipcheckfind(a)->attempts, 4);
    EXPECT_EQ(ipcheckfind(a)->clients, 3);
}

TEST_F(Ipcheck, NoThrottleLetsEveryAttemptThrough)
{
    NoThrottle = true;
    const tbinip a = addr("192.0.2.9");
    for (int i = 0; i < 10; ++i) EXPECT_NE(ipcheckaccept(a), nullptr) << i;
    EXPECT_EQ(ipcheckfind(a)->clients, 10);
}

TEST_F(Ipcheck, AddressesAreThrottledApart)
{
    const tbinip a = addr("192.0.2.10");
    const tbinip b = addr("192.0.2.11");
    for (int i = 0; i < 3; ++i) ipcheckaccept(a);
    EXPECT_EQ(ipcheckaccept(a), nullptr);
    // b has a separate record, so a's full window does not refuse b's first attempt.
    EXPECT_NE(ipcheckaccept(b), nullptr);
}

TEST_F(Ipcheck, IPv4AndIPv6WithTheSameBytesAreDifferentAddresses)
{
    // 1.2.3.4 and an address of 102:304::/32, which holds the same leading
    // bytes, picked to share its bucket.
    const tbinip v4 = addr("1.2.3.4");
    tbinip v6 = addr("102:304::");
    // Tries IPv6 suffixes 1 to 65535 until one lands in v4's bucket; the ASSERT stops the test if
    // none does.
    for (std::uint32_t low = 1; low <= 0xffff && ipcheckbucket(v6) != ipcheckbucket(v4); ++low) {
        v6.ip6[14] = static_cast<std::uint8_t>(low >> 8);
        v6.ip6[15] = static_cast<std::uint8_t>(low);
    }
    ASSERT_EQ(ipcheckbucket(v4), ipcheckbucket(v6));
    for (int i = 0; i < 3; ++i) ASSERT_NE(ipcheckaccept(v4), nullptr);
    tipcheck* r6 = ipcheckaccept(v6);
    ASSERT_NE(r6, nullptr);
    // The two addresses share a bucket but not a record, so v6 starts at 1 client and is not
    // refused by v4's full window.
    EXPECT_NE(r6, ipcheckfind(v4));
    EXPECT_EQ(r6->clients, 1);
    EXPECT_EQ(ipcheckfind(v4)->clients, 3);
}

TEST_F(Ipcheck, BucketsFollowTheKey)
{
    // The table is empty, so the key may change; the start key comes back.
    const taddresskey startkey = setaddresshashkey({1, 2});
    std::vector<std::uint32_t> first;
    for (std::uint32_t i = 0; i < 64; ++i) first.push_back(ipcheckbucket(crowdforms[0].address(i)));
    setaddresshashkey({3, 4});
    int moved = 0;
    for (std::uint32_t i = 0; i < 64; ++i) {
        const std::uint32_t bucket = ipcheckbucket(crowdforms[0].address(i));
        EXPECT_LT(bucket, static_cast<std::uint32_t>(ipcheckbucketcount));
        moved += bucket != first[i];
    }
    setaddresshashkey(startkey);
    // Under the second key more than 56 of the 64 addresses must change bucket, showing that the
    // key drives the hash.
    EXPECT_GT(moved, 56);
    EXPECT_LT(ipcheckbucket(addr("255.255.255.255")), 4096u);
    // Two spellings of one IPv6 address parse to the same bytes and so fall into the same bucket.
    EXPECT_EQ(ipcheckbucket(addr("2001:db8::1")), ipcheckbucket(addr("2001:0db8:0:0::1")));
}

class IpcheckCrowd : public Ipcheck, public ::testing::WithParamInterface<tcrowdform> {};

TEST_P(IpcheckCrowd, AddressesOfOneUnkeyedBucketSpreadOverTheTable)
{
    const std::vector<tbinip> crowd = crowdof(GetParam());
    ASSERT_TRUE(oneunkeyedbucket(crowd));
    for (const tbinip& a : crowd) ASSERT_NE(ipcheckaccept(a), nullptr) << binipstr(a);
    std::size_t records = 0, longest = 0;
    // Walks each chain of the table directly to count all records and find the longest chain.
    for (const tipcheck* head : ipchecktable) {
        std::size_t length = 0;
        for (const tlinklist* n = head; n; n = n->next) ++length;
        records += length;
        longest = std::max(longest, length);
    }
    EXPECT_EQ(records, crowdsize);
    // About 5 records a bucket; the unkeyed table held all of them in one.
    EXPECT_LE(longest, 32u);
    // Samples every 997th address to check that each has its own record with one client.
    for (std::size_t i = 0; i < crowd.size(); i += 997) EXPECT_EQ(ipcheckfind(crowd[i])->clients, 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Forms, IpcheckCrowd, ::testing::ValuesIn(crowdforms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ipcheck, ReleaseAndServerLinkTakeBackTheCount)
{
    const tbinip a = addr("192.0.2.12");
    tipcheck* r = ipcheckaccept(a);
    ipcheckaccept(a);
    // Releasing one client of two leaves a count of 1.
    ipcheckrelease(r);
    EXPECT_EQ(r->clients, 1);
    // The server link takes back both its client and its attempt, leaving 0 clients and 1 attempt
    // of the 2 made.
    ipcheckserverlink(r);
    EXPECT_EQ(r->clients, 0);
    EXPECT_EQ(r->attempts, 1);
    // A server link's attempt no longer counts against the window.
    EXPECT_NE(ipcheckaccept(a), nullptr);
    EXPECT_NE(ipcheckaccept(a), nullptr);
    EXPECT_EQ(ipcheckaccept(a), nullptr);
    // Both calls are made with null to check that they tolerate a user without a record.
    ipcheckrelease(nullptr);
    ipcheckserverlink(nullptr);
}

TEST_F(Ipcheck, AttachCountsARemoteUserAndNeverRefuses)
{
    tuser* u = tuser::create();
    u->ip = addr("198.51.100.1");
    // These three attempts fill the window, yet the attach below still counts the remote user.
    for (int i = 0; i < 3; ++i) ipcheckaccept(u->ip);
    ipcheckattach(u);
    ASSERT_NE(u->ipcheck, nullptr);
    EXPECT_EQ(u->ipcheck->clients, 4);
    // t0 - 9 * 128 is 1152 seconds before now, the same clock that ipchecknotice sets for a fresh
    // client.
    EXPECT_EQ(u->ipcheck->targetclock, t0 - 9 * 128);
    // Attaching again does not count the user twice.
    ipcheckattach(u);
    EXPECT_EQ(u->ipcheck->clients, 4);
    destroyuser(u);
    // Destroying the user takes its count back from 4 to 3.
    EXPECT_EQ(ipcheckfind(addr("198.51.100.1"))->clients, 3);
}

TEST_F(Ipcheck, AUserOfABurstIsCountedButIsNoAttempt)
{
    tuser* link = tuser::create();
    link->setnick("hub.example.net");
    tserver* hub = newserver(link, 1, 4095, me->server);
    hub->flags = sfbursting;
    const tbinip shared = addr("198.51.100.5");
    const auto introduce = [&] {
        tuser* u = tuser::create();
        u->server = hub;
        u->ip = shared;
        ipcheckattach(u);
    };
    // One real attempt five seconds ago; the burst below must leave its time and its count
    // unchanged.
    unixtime = t0 - 5;
    ipcheckaccept(shared);  // one attempt here, five seconds ago

    unixtime = t0;
    for (int i = 0; i < 4; ++i) introduce();
    tipcheck* r = ipcheckfind(shared);
    // The 4 burst users plus the earlier client give 5, and none of them added an attempt.
    EXPECT_EQ(r->clients, 5);
    EXPECT_EQ(r->attempts, 1);
    EXPECT_EQ(r->lastattempt, t0 - 5);
    EXPECT_EQ(r->targetclock, t0 - 9 * 128);
    // The window holds one attempt, so this connection is allowed and makes two.
    EXPECT_NE(ipcheckaccept(shared), nullptr);

    // After its end of burst, each user the hub introduces is an attempt:
    // two more fill the window and the next connection here is refused.
    hub->flags = sfeobacked;
    for (int i = 0; i < 2; ++i) introduce();
    // 1 from before the burst, 1 from the accept above and 2 introductions after end of burst make
    // 4, so the next accept is refused.
    EXPECT_EQ(r->attempts, 4);
    EXPECT_EQ(ipcheckaccept(shared), nullptr);
}

// ---- Purge ------------------------------------------------------------------

TEST_F(Ipcheck, PurgeFreesOnlyIdleRecordsOnSixteenthTicks)
{
    struct row {
        const char* address;
        std::int32_t clients;
        std::int64_t attemptage;
        std::int64_t targetage;
        bool purged;
    };
    const row rows[] = {
        {"203.0.113.1", 0, 201, 2560, true},   {"203.0.113.2", 1, 201, 2560, false},  // still counted
        {"203.0.113.3", 0, 200, 2560, false},                                         // attempt not old enough
        {"203.0.113.4", 0, 201, 2559, false},                                         // target clock too recent
        {"2001:db8::1", -1, 5000, 5000, true},                                        // a count below zero is idle too
    };
    for (const row& r : rows) {
        // Accepting at the row's age before t0 sets the record's last attempt; its client count
        // and target clock are then written directly.
        unixtime = t0 - r.attemptage;
        tipcheck* rec = ipcheckaccept(addr(r.address));
        rec->clients = r.clients;
        rec->targetclock = t0 - r.targetage;
    }
    unixtime = t0;
    // 15 is not a purge tick, so every record stays whatever its state.
    ipcheckpurge(15);
    for (const row& r : rows) EXPECT_NE(ipcheckfind(addr(r.address)), nullptr) << r.address;
    // On tick 32 a record goes only when it has no client, its attempt is at least 201 seconds old
    // and its target clock is at least 2560 seconds back.
    ipcheckpurge(32);
    for (const row& r : rows) EXPECT_EQ(ipcheckfind(addr(r.address)) == nullptr, r.purged) << r.address;
}

// ---- Notice -----------------------------------------------------------------

TEST_F(Ipcheck, NoticeOfAFreshClient)
{
    tuser* u = client("fresh");
    // The first drain drops the lines queued at registration, so only the notice is compared.
    output(u);
    ipchecknotice(u);
    EXPECT_EQ(output(u), ":me.example.net NOTICE fresh :on 1 ca 1(4) ft 10(10)\r\n");
    // The second client of the address sees the clock already running.
    unixtime = t0 + 1;
    tuser* v = client("second");
    output(v);
    ipchecknotice(v);
    // This is the second client of the address, so both counts read 2.
    EXPECT_EQ(output(v), ":me.example.net NOTICE second :on 2 ca 2(4) ft 10(10) tr\r\n");
}

TEST_F(Ipcheck, NoticeCountsNoFreeTargetWhileTheClockIsAhead)
{
    tuser* u = client("busy");
    // A clock 5 seconds in the future leaves no free target, so ft reads 0.
    u->ipcheck->targetclock = t0 + 5;
    output(u);
    ipchecknotice(u);
    EXPECT_EQ(output(u), ":me.example.net NOTICE busy :on 1 ca 1(4) ft 0(10) tr\r\n");
}

TEST_F(Ipcheck, NoThrottleSendsNoNoticeButSetsTheClock)
{
    NoThrottle = true;
    tuser* u = client("quiet");
    output(u);
    ipchecknotice(u);
    EXPECT_EQ(output(u), "");
    // The clock is still set as for a fresh client, though no line is sent.
    EXPECT_EQ(u->ipcheck->targetclock, t0 - 9 * 128);
}

// ---- Target-change limit ----------------------------------------------------

TEST_F(Ipcheck, FreshClientHasStartTargetsThenWaits)
{
    tuser* u = client("talker");
    // The notice sets the clock that grants StartTargets, 10, new targets.
    ipchecknotice(u);
    output(u);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(checktargetlimit(u, target("nick" + inttostr(i)))) << i;
    EXPECT_EQ(output(u), "");

    const tthing* eleventh = target("eleventh");
    EXPECT_TRUE(checktargetlimit(u, eleventh));
    EXPECT_EQ(output(u), ":me.example.net 439 talker eleventh :Target change too fast. Please wait 130 seconds.\r\n");
    // Each further refusal for the same target raises the wait by 2 seconds, from 130 to 132.
    EXPECT_TRUE(checktargetlimit(u, eleventh));
    EXPECT_EQ(output(u), ":me.example.net 439 talker eleventh :Target change too fast. Please wait 132 seconds.\r\n");

    // Known targets stay free.
    EXPECT_FALSE(checktargetlimit(u, targets[0].get()));
    EXPECT_EQ(output(u), "");
}

TEST_F(Ipcheck, TwentyTargetsAtOnceThenOnePer128Seconds)
{
    tuser* u = client("burst");
    // Without a notice, the client can take 20 new targets at once.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(checktargetlimit(u, target("t" + inttostr(i)))) << i;
    EXPECT_TRUE(checktargetlimit(u, target("late1")));
    output(u);
    // 128 seconds plus the 2 of the refusal free one target, and one only.
    unixtime = t0 + 130;
    // late1 was refused but is still in targets; at +130 it is allowed and uses the one freed
    // target.
    EXPECT_FALSE(checktargetlimit(u, targets.back().get()));
    EXPECT_TRUE(checktargetlimit(u, target("late2")));
    EXPECT_EQ(output(u), ":me.example.net 439 burst late2 :Target change too fast. Please wait 130 seconds.\r\n");
}

TEST_F(Ipcheck, TheSameTwentyTargetsInTurnNeverConsumeNewOnes)
{
    tuser* u = client("loop");
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(checktargetlimit(u, target("t" + inttostr(i))));
    // The clock is read after the first 20 targets; 100 repeat calls to known targets must leave
    // it unchanged.
    const std::int64_t clock = u->ipcheck->targetclock;
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 20; ++i) EXPECT_FALSE(checktargetlimit(u, targets[static_cast<std::size_t>(i)].get()));
    EXPECT_EQ(u->ipcheck->targetclock, clock);
    EXPECT_TRUE(checktargetlimit(u, target("twentyfirst")));
}

TEST_F(Ipcheck, ARecentTargetMovesToTheFront)
{
    tuser* u = client("order");
    const tthing* a = target("a");
    ASSERT_FALSE(checktargetlimit(u, a));
    for (int i = 0; i < 19; ++i) ASSERT_FALSE(checktargetlimit(u, target("t" + inttostr(i))));
    // a is last of the 20; touching it keeps it in the list when a new
    // target pushes the oldest out.
    ASSERT_FALSE(checktargetlimit(u, a));
    // recenttargets[0] is the front of the list, which now holds a's key.
    EXPECT_EQ(u->ipcheck->recenttargets[0], targetkey(a));
    // After 1000 seconds the new target is allowed and pushes out the oldest entry; a stays, so
    // asking for it again leaves the clock where it was.
    unixtime = t0 + 1000;
    ASSERT_FALSE(checktargetlimit(u, target("new")));
    const std::int64_t clock = u->ipcheck->targetclock;
    EXPECT_FALSE(checktargetlimit(u, a));
    EXPECT_EQ(u->ipcheck->targetclock, clock);
}

TEST_F(Ipcheck, TheLimitIsSharedByTheClientsOfOneAddress)
{
    tuser* u = client("one", "10.9.9.9");
    tuser* v = client("two", "10.9.9.9");
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(checktargetlimit(u, target("t" + inttostr(i))));
    // u's 20 targets used up the record that both clients share, so v's first new target is
    // refused.
    EXPECT_TRUE(checktargetlimit(v, target("other")));
}

TEST_F(Ipcheck, WhoIsExemptFromTheTargetLimit)
{
    struct row {
        const char* what;
        bool nothrottle;
        bool oper;
        bool opernolimit;
        bool remote;
        bool norecord;
        bool limited;
    };
    const row rows[] = {
        {"plain client", false, false, true, false, false, true},
        {"NoThrottle", true, false, true, false, false, false},
        {"oper, OperNoTargetLimit on", false, true, true, false, false, false},
        {"oper, OperNoTargetLimit off", false, true, false, false, false, true},
        {"remote user", false, false, true, true, false, false},
        {"no record", false, false, true, false, true, false},
    };
    int n = 0;
    for (const row& r : rows) {
        ++n;
        // Each row has its own address, so no record or throttle window carries over from an
        // earlier row.
        tuser* u = client("u" + inttostr(n), ("10.1.0." + inttostr(n)).c_str());
        NoThrottle = r.nothrottle;
        OperNoTargetLimit = r.opernolimit;
        if (r.oper) u->modes |= umodeo;
        if (r.remote) clearflags(u->flags, uflocal);
        tipcheck* record = u->ipcheck;
        if (r.norecord) u->ipcheck = nullptr;
        bool refused = false;
        // 21 new targets exceed the 20 a fresh client may take, so only a limited user is refused
        // at least once.
        for (int i = 0; i < 21; ++i) refused = checktargetlimit(u, target("x" + inttostr(i))) || refused;
        EXPECT_EQ(refused, r.limited) << r.what;
        if (r.remote) setflags(u->flags, uflocal);
        // The flag and the record are restored, so the user holds its record again when TearDown
        // destroys it.
        u->ipcheck = record;
        NoThrottle = false;
        OperNoTargetLimit = true;
    }
}

TEST_F(Ipcheck, TargetKeysAreNeverZero)
{
    // A fresh record's unused entries are 0 and must match no target.
    const auto many = std::make_unique<ttarget[]>(5000);
    // All 5000 objects stay alive at once, so each is at a different address.
    for (int i = 0; i < 5000; ++i) ASSERT_NE(targetkey(&many[i]), 0);
}

// ---- Prefix counting --------------------------------------------------------

TEST_F(Ipcheck, PrefixCountKeepsAddressFamiliesApart)
{
    client("a", "10.20.30.1");
    client("b", "10.20.30.2");
    client("c", "10.20.31.1");
    client("d", "a14:1e00::1");  // the same leading bytes as 10.20.30.0
    tuser* e = client("e", "10.20.30.3");
    clearflags(e->flags, ufregistered);  // not yet registered: not counted
    struct row {
        const char* address;
        int bits;
        std::int32_t count;
    };
    const row rows[] = {
        {"10.20.30.9", 24, 2},  {"10.20.30.9", 16, 3}, {"10.20.30.9", 0, 3},
        {"10.20.30.1", 32, 1},  {"10.20.30.1", 99, 1},  // wider than IPv4: the whole address
        {"a14:1e00::9", 24, 1}, {"a14:1e00::9", 0, 1}, {"a14:1e00::1", 128, 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(countprefixclients(addr(r.address), r.bits), r.count) << r.address << "/" << r.bits;
    // The flag is restored before TearDown destroys e.
    setflags(e->flags, ufregistered);
}

}  // namespace
