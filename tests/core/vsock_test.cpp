#include "core/vsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vircdunit.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "eventloop/qivet.h"
#include "tests/core/testsupport.h"
#include "tests/eventloop/descriptorfill.h"
#include "tests/testports.h"

namespace {

constexpr std::int64_t now0 = 1700000000;

bool alive(const tuser* u)
{
    for (tlinklist* p = userlist; p; p = p->next)
        if (p == u) return true;
    return false;
}

int usercount()
{
    int n = 0;
    for (tlinklist* p = userlist; p; p = p->next) ++n;
    return n;
}

// A blocking client connection to a port of a numeric address; -1 when refused.
int dialat(const std::string& address, std::int32_t port)
{
    const bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int r;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// dialat 127.0.0.1 or ::1.
int dial(std::int32_t port, bool v6 = false) { return dialat(v6 ? "::1" : "127.0.0.1", port); }

// ::1 can be bound here.
bool ipv6loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// The log file of the current directory.
std::string logtext()
{
    std::ifstream file("stdout.txt");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Everything readable on fd within ms (until EOF or a quiet period).
std::string drain(int fd, int ms = 200)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        ms = 50;
    }
    return out;
}

// The bytes queued in a socket's send buffer (one chunk), not consumed.
std::string queued(const TQsocket* s)
{
    const char* p;
    const std::int32_t n = s->sendq.peekblock(p, s->sendq.size);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::uint64_t linesdispatched() { return linestats[0]; }

tbinip loopback()
{
    tbinip lo;
    strtobinip("127.0.0.1", lo);
    return lo;
}

// The connection throttle on, with no attempt from 127.0.0.1 counted yet.
void throttlefromscratch()
{
    NoThrottle = false;
    if (tipcheck* r = ipcheckfind(loopback())) r->attempts = 0;
}

struct conn {
    std::int32_t slot = -1;
    tuser* user = nullptr;
    TQsocket* socket = nullptr;
    int peer = -1;
};

class socktest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        exitloop = false;
        MaxClients = 512;
        FloodBufSize = 1024;
        OperNoFlood = false;
        NoThrottle = true;
        LookupNotice = false;
        DNSlookup = Ident = false;  // the lookups have tests of their own
        unixtime = now0;
        irctime = now0;
        serverstarted = false;
        hooks = thooks{};
        beforelisten = nullptr;
        initconnectiontable();
        me = tuser::create();
        me->setnick("irc.test");
        me->numeric = "AB";
    }

    void TearDown() override
    {
        closealllisteners();
        while (userlist) destroyuser(userlist);
        run(30);
        for (tconnection& row : conntable)
            if (row.socket && !row.socket->released) delete row.socket;
        conntable.clear();
        conntablelen = 0;
        for (int fd : peers) ::close(fd);
        while (conflines) {
            tconfline* l = conflines;
            linklistdel(conflines, l);
            delete l;
        }
        serverstarted = false;
        hooks = thooks{};
        beforelisten = nullptr;
        me = nullptr;
    }

    // Runs the loop until done() holds or ms pass; true when done() held.
    bool run(int ms, std::function<bool()> done = nullptr)
    {
        bool lapsed = false;
        auto limit = std::make_unique<tqtimer>();
        limit->interval = ms;
        limit->ontimer = [&lapsed](tqtimer*) {
            lapsed = true;
            stoploop();
        };
        std::unique_ptr<tqtimer> poller;
        if (done) {
            poller = std::make_unique<tqtimer>();
            poller->interval = 5;
            poller->initialevent = true;
            poller->ontimer = [&done](tqtimer*) {
                if (done()) stoploop();
            };
        }
        runloop();
        exitloop = false;
        return !lapsed || (done && done());
    }

    // A connection on one end of a socket pair, set up as an accepted one.
    conn connectpair(std::uint32_t flags = 0)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn c;
        c.peer = fds[1];
        peers.push_back(fds[1]);
        c.socket = new TQsocket;
        c.socket->attachfd(fds[0]);
        c.socket->ondataavailable = tsc::ondataavailable;
        c.socket->onsessionclosed = tsc::onsessionclosed;
        c.user = tuser::create();
        c.slot = putonfreerow(c.user, c.socket);
        // Before the set-up: a G-lined connection's record is gone after it.
        c.user->flags |= flags;
        initconnection(c.user);
        return c;
    }

    // A registered client that reads its input.
    conn client()
    {
        conn c = connectpair(ufregistered | ufreading);
        c.user->flags &= ~ufpingsent;
        c.user->setnick("alice");
        --unknowncount;
        return c;
    }

    void feed(const conn& c, std::string_view data)
    {
        c.socket->recvq.add(data);
        tsc::ondataavailable(c.socket, 0);
    }

    tconfline* addpline(const std::string& mask, const std::string& address, const std::string& flags,
                        std::int32_t port)
    {
        auto* l = new tconfline;
        l->kind = 'P';
        l->field1 = mask;
        l->field2 = address;
        l->field3 = flags;
        l->num4 = port;
        linklistadd(conflines, l);
        return l;
    }

    void removeline(tconfline* l)
    {
        linklistdel(conflines, l);
        delete l;
    }

    // A listener on a free port of 127.0.0.1 for the P line mask: its port,
    // or 0 when the listeners did not all open.
    std::int32_t listenon(const std::string& mask = "")
    {
        const std::int32_t port = freeport();
        addpline(mask, "127.0.0.1", "", port);
        return updatelisteners() ? port : 0;
    }

    // dial, with the connection closed at the end of the test.
    int dialkept(std::int32_t port, bool v6 = false) { return dialkeptat(v6 ? "::1" : "127.0.0.1", port); }

    int dialkeptat(const std::string& address, std::int32_t port)
    {
        const int fd = dialat(address, port);
        if (fd >= 0) peers.push_back(fd);
        return fd;
    }

    // Another program's listener on address and port, until the end of the
    // test or letport; its descriptor, -1 when the port could not be taken.
    int holdport(const std::string& address, std::int32_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // As the server's own sockets: connections a closed listener accepted
        // do not keep the address from being listened on.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
        EXPECT_TRUE(held) << address << " " << port;
        if (!held) {
            ::close(fd);
            return -1;
        }
        peers.push_back(fd);
        return fd;
    }

    // The other program lets go of a port holdport took.
    void letport(int fd)
    {
        std::erase(peers, fd);
        ::close(fd);
    }

    // What a new connection to port reads first while the loop runs.
    std::string firstreply(std::int32_t port)
    {
        const int client = dialkept(port);
        if (client < 0) return "refused";
        std::string seen;
        run(2000, [&] {
            seen += drain(client, 5);
            return !seen.empty();
        });
        return seen;
    }

    // The row of a connection accepted now (not one accepted before), once
    // the loop has made it.
    tconnection* acceptone(std::int32_t port, int* client, bool v6 = false)
    {
        return acceptoneat(v6 ? "::1" : "127.0.0.1", port, client);
    }

    tconnection* acceptoneat(const std::string& address, std::int32_t port, int* client)
    {
        std::vector<bool> before;
        for (const tconnection& row : conntable) before.push_back(row.inuse && row.listener);
        *client = dialkeptat(address, port);
        if (*client < 0) return nullptr;
        tconnection* found = nullptr;
        run(2000, [&] {
            for (std::size_t i = 0; i < conntable.size(); ++i)
                if (!before[i] && conntable[i].inuse && conntable[i].listener) found = &conntable[i];
            return found != nullptr;
        });
        return found;
    }

    std::vector<int> peers;
};

// ---- Texts -----------------------------------------------------------------

TEST(socktexts, socketerrors)
{
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "Read error: EOF from client"},
        {24, "too many open files"},
        {32, "Broken pipe"},
        {10032, "Broken pipe"},
        {54, "Read error: Connection reset by peer"},
        {104, "Read error: Connection reset by peer"},
        {10053, "Read error: Connection reset by peer"},
        {10054, "Read error: Connection reset by peer"},
        {110, "Connection timed out"},
        {10060, "Connection timed out"},
        {111, "Connection refused"},
        {10061, "Connection refused"},
        {113, "Read error: No route to host"},
        {10065, "Read error: No route to host"},
        {10022, "Invalid argument"},
        {10050, "Read error: Network is down"},
        {10051, "Read error: Network is unreachable"},
        {10064, "Read error: Host is down"},
        {99, "socket error 99"},
        {-1, "socket error -1"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(socketerrorstr(code), text) << code;
}

TEST(socktexts, addresstexts)
{
    tbinip a;
    ASSERT_TRUE(strtobinip("::1", a));
    EXPECT_EQ(ipstr(a), "0::1");
    ASSERT_TRUE(strtobinip("2001:db8::5", a));
    EXPECT_EQ(ipstr(a), "2001:db8::5");
    ASSERT_TRUE(strtobinip("10.1.2.3", a));
    EXPECT_EQ(ipstr(a), "10.1.2.3");
    ASSERT_TRUE(strtobinip("::", a));
    EXPECT_EQ(ipstr(a), "0::");
    ASSERT_TRUE(strtobinip("::ffff:10.1.2.3", a));
    EXPECT_EQ(ipstr(a), "0::ffff:10.1.2.3");
    // No address: never an empty parameter.
    EXPECT_EQ(ipstr(tbinip{}), "0.0.0.0");

    EXPECT_EQ(listenaddr(""), "");
    EXPECT_EQ(listenaddr("*"), "");
    EXPECT_EQ(listenaddr("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(listenaddr("**"), "**");
}

TEST(socklisten, flags)
{
    struct {
        const char* flags;
        bool clients, servers, h;
    } cases[] = {
        {"", true, true, false}, {"S", false, true, false},  {"C", true, false, false}, {"CS", true, true, false},
        {"H", true, true, true}, {"xSH", false, true, true}, {"cs", true, true, false},  // lower case letters are not
                                                                                         // flags
    };
    for (const auto& c : cases) {
        listenobject l;
        setlistenflags(l, "", c.flags);
        EXPECT_EQ(l.clients, c.clients) << c.flags;
        EXPECT_EQ(l.servers, c.servers) << c.flags;
        EXPECT_EQ(l.hflag, c.h) << c.flags;
        EXPECT_EQ(l.masktext, "*");
    }
    listenobject l;
    setlistenflags(l, "10.0.0.0/8", "");
    EXPECT_EQ(l.masktext, "10.0.0.0/8");
    EXPECT_TRUE(banmaskiscidr(l.mask));
    setlistenflags(l, "*.example.com", "");
    EXPECT_FALSE(banmaskiscidr(l.mask));
}

// ---- Connection table ------------------------------------------------------

TEST(socktable, sizefrommaxclients)
{
    const std::pair<std::int32_t, std::int32_t> cases[] = {{512, 536}, {5, 34}, {100000, 16408}, {10, 34}};
    for (const auto& [clients, rows] : cases) {
        MaxClients = clients;
        initconnectiontable();
        EXPECT_EQ(conntablelen, rows) << clients;
        EXPECT_EQ(conntable.size(), static_cast<std::size_t>(rows));
        EXPECT_EQ(maxlocalclients, rows - 24);
    }
    conntable.clear();
    MaxClients = 512;
}

TEST(socktable, descriptorlimitfromthetable)
{
    constexpr std::uint64_t unlimited = RLIM_INFINITY;
    struct tfound {
        std::int32_t clients, held;
        std::uint64_t soft, hard;
    };
    struct tcase {
        tfound found;
        std::uint64_t want;
        std::vector<std::string> remarks;
        std::string failure;
    };
    const auto remark = [](const std::string& need, const std::string& atonce, const std::string& registered) {
        return need + ": that allows " + atonce +
               " clients connecting at once in the worst case (every one at its lookups), up to " + registered +
               " registered";
    };
    const std::string hard64 =
        remark("MaxClients=512 needs up to 1619 descriptors, but the hard limit is 64", "18", "54");
    const std::string hard100 =
        remark("MaxClients=10 needs up to 112 descriptors, but the hard limit is 100", "10", "10");
    const std::string hard40 =
        remark("MaxClients=512 needs up to 1618 descriptors, but the hard limit is 40", "10", "31");
    const std::string range =
        remark("MaxClients=16384 needs up to 49235 descriptors, beyond the descriptor range 0..8191", "2727", "8182");
    const std::string hard4096 =
        remark("MaxClients=16384 needs up to 49235 descriptors, but the hard limit is 4096", "1362", "4086");
    const std::string justbeyond =
        remark("MaxClients=2704 needs up to 8195 descriptors, beyond the descriptor range 0..8191", "2704", "2704");
    const std::string hard10 =
        remark("MaxClients=512 needs up to 1619 descriptors, but the hard limit is 10", "0", "0");
    const std::string held12 =
        remark("MaxClients=512 needs up to 1621 descriptors, but the hard limit is 10", "0", "0");
    const std::string hard11 =
        remark("MaxClients=512 needs up to 1619 descriptors, but the hard limit is 11", "0", "1");
    const tcase cases[] = {
        // 536 rows of 3, 10 held, 1 for a rehash
        {{512, 10, 1024, 524288}, 1619, {}, ""},
        {{512, 10, 4096, 4096}, 4096, {}, ""},    // enough already: left alone
        {{512, 10, 20000, 20000}, 8192, {}, ""},  // past the range: comes down to it
        {{512, 10, 1619, 1619}, 1619, {}, ""},
        {{512, 10, 64, 64}, 64, {hard64}, ""},
        {{512, 9, 40, 40}, 40, {hard40}, ""},
        {{10, 9, 64, 100}, 100, {hard100}, ""},  // short only of the rows beyond MaxClients
        {{16384, 10, 1024, unlimited}, 8192, {range}, ""},
        {{16384, 10, 1024, 4096}, 4096, {range, hard4096}, ""},
        // The most the range holds with every row at its lookups, and one more.
        {{2703, 10, 1024, unlimited}, 8192, {}, ""},
        {{2704, 10, 1024, unlimited}, 8192, {justbeyond}, ""},
        // The least that starts: one descriptor for one connection.
        {{512, 10, 11, 11}, 11, {hard11}, ""},
        {{512, 10, 10, 10},
         10,
         {hard10},
         "the descriptor limit of 10 leaves no descriptor for a connection: the server holds 10 itself"},
        {{512, 12, 10, 10},
         10,
         {held12},
         "the descriptor limit of 10 leaves no descriptor for a connection: the server holds 12 itself"},
    };
    for (const auto& [found, want, remarks, failure] : cases) {
        const tdescriptorplan plan = plandescriptors(found.clients, found.held, found.soft, found.hard);
        EXPECT_EQ(plan.soft, want) << found.clients << " " << found.soft << " " << found.hard;
        EXPECT_EQ(plan.remarks, remarks) << found.clients << " " << found.soft << " " << found.hard;
        EXPECT_EQ(plan.failure, failure) << found.clients << " " << found.soft << " " << found.hard;
    }
}

TEST_F(socktest, slotwaitsforitsrelease)
{
    conn a = connectpair();
    conn b = connectpair();
    ASSERT_EQ(a.slot, 0);
    ASSERT_EQ(b.slot, 1);
    // Row 1 as the destroy task leaves it: no user, its release queued.
    conntable[1].user = nullptr;
    destroyuser(b.user);
    ASSERT_TRUE(conntable[1].releasequeued);
    // Row 0 is released first and lowers the search start below row 1.
    const std::uint32_t gen0 = conntable[0].generation;
    destroyuser(a.user);
    releaseslot(0, gen0);
    EXPECT_EQ(connfreehint, 0);
    EXPECT_EQ(findfreeslot(), 0);
    EXPECT_EQ(findfreeslot(), 2);  // not row 1: its release has not run

    run(30);  // row 1's release; row 0's queued one is stale now
    EXPECT_EQ(conntable[1].socket, nullptr);
    EXPECT_FALSE(conntable[1].releasequeued);
    EXPECT_EQ(connfreehint, 1);
    EXPECT_EQ(findfreeslot(), 1);
}

TEST_F(socktest, staletasksleavenewconnectionalone)
{
    conn a = connectpair();
    const std::uint32_t gen = conntable[a.slot].generation;
    scheduledestroyuser(a.slot);  // queued for the first occupant
    schedulefreeslot(a.slot);
    schedulefreeslot(a.slot);  // once per generation
    releaseslot(a.slot, gen);  // the release ran first
    destroyuser(a.user);

    conn b = connectpair();
    ASSERT_EQ(b.slot, a.slot);
    EXPECT_NE(conntable[b.slot].generation, gen);
    run(30);  // both stale tasks run now
    EXPECT_TRUE(alive(b.user));
    EXPECT_TRUE(conntable[b.slot].inuse);
    EXPECT_EQ(conntable[b.slot].socket, b.socket);
    EXPECT_EQ(getsocket(b.user), b.socket);
}

TEST_F(socktest, destroytaskendsitsownuser)
{
    conn a = connectpair();
    scheduledestroyuser(a.slot);
    EXPECT_TRUE(alive(a.user));
    run(30);
    EXPECT_FALSE(alive(a.user));
}

TEST_F(socktest, fulltableandbounds)
{
    for (tconnection& row : conntable) row.releasequeued = true;
    EXPECT_EQ(findfreeslot(), -1);
    EXPECT_EQ(connectionrow(-1), nullptr);
    EXPECT_EQ(connectionrow(conntablelen), nullptr);
    EXPECT_EQ(connectionrow(0), &conntable[0]);
    for (tconnection& row : conntable) row.releasequeued = false;
}

// ---- Connection set-up and close -------------------------------------------

TEST_F(socktest, newconnectionwithoutlookupsgoestoregistration)
{
    newserver(me, 1, 511, nullptr);  // registration needs this server's record
    const std::int32_t unknown = unknowncount, conns = connectioncount;
    conn c = connectpair();
    const tconnection& row = conntable[c.slot];
    EXPECT_EQ(row.pingfreq, 2147483647);
    EXPECT_EQ(row.maxsendq, 100000);
    EXPECT_EQ(row.lastactive, now0);
    const std::uint32_t want = uflocal | ufpingsent | ufdnsdone | ufidentdone;
    EXPECT_EQ(c.user->flags & want, want);
    EXPECT_TRUE(c.user->flags & ufreading);  // registration let it read its input
    EXPECT_EQ(unknowncount, unknown + 1);
    EXPECT_EQ(connectioncount, conns + 1);
}

bool glined(tuser*, std::string& reason)
{
    reason = "no spam";
    return true;
}

TEST_F(socktest, glinedconnectionisclosedbeforelookups)
{
    hooks.checkglines = glined;
    conn c = connectpair();
    EXPECT_FALSE(alive(c.user));
    const std::string seen = drain(c.peer);
    EXPECT_NE(seen.find(" 465 "), std::string::npos) << seen;
    EXPECT_NE(seen.find(":*** no spam."), std::string::npos) << seen;
    EXPECT_NE(seen.find("K-lined"), std::string::npos) << seen;
}

TEST_F(socktest, closereasons)
{
    struct {
        std::uint32_t flags;
        const char* name;
        std::uint16_t error;
        const char* reason;
    } cases[] = {
        {0, "", 0, " closed the connection"},
        {0, "bob", 0, "bob closed the connection"},
        {ufregistered, "carol", 0, "Read error: EOF from client"},
        {ufserver, "hub.test", 0, "Server hub.test closed the connection"},
        {ufregistered, "dave", 104, "Read error: Connection reset by peer"},
        {0, "", 111, "Connection refused"},
    };
    for (const auto& k : cases) {
        conn c = connectpair(k.flags);
        c.user->setnick(k.name);
        tsc::onsessionclosed(c.socket, k.error);
        EXPECT_EQ(c.user->quitreason, k.reason) << k.name;
        EXPECT_FALSE(conntable[c.slot].inuse);
        EXPECT_TRUE(c.user->flags & uflinkclosing);
        EXPECT_TRUE(alive(c.user));  // destroyed after the event
        run(30);
        EXPECT_FALSE(alive(c.user)) << k.name;
    }
}

TEST_F(socktest, closekeepsagivenreasonandignoresfreerows)
{
    conn c = connectpair();
    c.user->quitreason = "Max SendQ exceeded";
    tsc::onsessionclosed(c.socket, 0);
    EXPECT_EQ(c.user->quitreason, "Max SendQ exceeded");
    // A second close event of the same row does nothing.
    c.user->quitreason.clear();
    tsc::onsessionclosed(c.socket, 0);
    EXPECT_EQ(c.user->quitreason, "");
}

// ---- Receive path ----------------------------------------------------------

TEST_F(socktest, registeringconnectionfloodsat512bytes)
{
    // Reading: judged once the complete lines have run.
    conn c = connectpair(ufreading);
    feed(c, std::string(300, 'a'));
    feed(c, std::string(211, 'b'));
    EXPECT_TRUE(alive(c.user));
    EXPECT_EQ(c.user->recvbuf.size(), 511u);
    feed(c, "c");
    EXPECT_FALSE(alive(c.user));
    EXPECT_NE(drain(c.peer).find("(Excess Flood)"), std::string::npos);
}

TEST_F(socktest, inputheldbackforthelookupsisjudgedwhenreadingstarts)
{
    // Without this server's record registration cannot start: the input waits.
    conn c = connectpair();
    feed(c, std::string(600, 'a'));
    EXPECT_TRUE(alive(c.user));
    EXPECT_FALSE(c.user->flags & ufreading);

    // What is kept meanwhile is bounded.
    conn d = connectpair();
    feed(d, std::string(static_cast<std::size_t>(maxpartialline), 'a'));
    EXPECT_TRUE(alive(d.user));
    feed(d, "a");
    EXPECT_FALSE(alive(d.user));

    newserver(me, 1, 511, nullptr);
    tryregister(c.user);  // reading starts
    EXPECT_FALSE(alive(c.user));
    EXPECT_NE(drain(c.peer).find("(Excess Flood)"), std::string::npos);
}

TEST_F(socktest, pacingfivelinesthenonepertwoseconds)
{
    conn c = client();
    const std::uint64_t before = linesdispatched();
    feed(c, ":a\n:b\n:c\n:d\n:e\n:f\n");
    EXPECT_EQ(linesdispatched() - before, 5u);
    EXPECT_EQ(c.user->recvbuf, ":f\n");

    pingtimer(1);  // odd tick: no resumption
    EXPECT_EQ(linesdispatched() - before, 5u);
    pingtimer(2);
    EXPECT_EQ(linesdispatched() - before, 6u);
    EXPECT_TRUE(c.user->recvbuf.empty());

    // The clock stays ahead: new lines wait for the even ticks, one each.
    unixtime += 1;
    feed(c, ":g\n:h\n");
    EXPECT_EQ(linesdispatched() - before, 6u);
    unixtime += 1;
    pingtimer(4);
    EXPECT_EQ(linesdispatched() - before, 7u);
    unixtime += 2;
    pingtimer(6);
    EXPECT_EQ(linesdispatched() - before, 8u);
}

TEST_F(socktest, unpacedlinks)
{
    conn nopenalty = client();
    nopenalty.user->flags |= ufnopenalty;
    conn server = connectpair(ufserver | ufnopenalty | ufreading);
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += ":x\n";
    for (const conn* c : {&nopenalty, &server}) {
        const std::uint64_t before = linesdispatched();
        feed(*c, twenty);
        EXPECT_EQ(linesdispatched() - before, 20u);
        EXPECT_TRUE(c->user->recvbuf.empty());
    }
}

TEST_F(socktest, lineendsandnul)
{
    conn c = client();
    c.user->flags |= ufnopenalty;
    const std::uint64_t before = linesdispatched();
    const std::uint64_t two = linestats[2];
    feed(c, std::string(":x\0yz\n", 6));
    EXPECT_EQ(linestats[2] - two, 1u);  // cut at the NUL: ":x"
    feed(c, ":a\r:b\n:c\r\n\r\n:d");
    EXPECT_EQ(linesdispatched() - before, 4u);
    EXPECT_EQ(c.user->recvbuf, ":d");  // waits for its line end
    feed(c, "\n");
    EXPECT_EQ(linesdispatched() - before, 5u);
    EXPECT_TRUE(c.user->recvbuf.empty());
}

TEST_F(socktest, registeredclientfloodsoverfloodbufsize)
{
    conn c = client();
    const std::uint64_t before = linesdispatched();
    std::string lines;
    while (lines.size() <= 1024) lines += ":abcdefghij\n";
    feed(c, lines);
    EXPECT_FALSE(alive(c.user));
    EXPECT_EQ(linesdispatched(), before);  // closed before any line
    EXPECT_NE(drain(c.peer).find("(Excess Flood)"), std::string::npos);
}

TEST_F(socktest, operexemptwithopernoflood)
{
    OperNoFlood = true;
    conn c = client();
    c.user->modes |= umodeo;
    std::string lines;
    while (lines.size() <= 2000) lines += ":abcdefghij\n";
    feed(c, lines);
    EXPECT_TRUE(alive(c.user));
}

TEST_F(socktest, releasetakestherowofftheflushlist)
{
    conn a = connectpair();
    markflush(a.slot);
    ASSERT_NE(conntable[a.slot].flushnode, nullptr);
    releaseslot(a.slot, conntable[a.slot].generation);
    // No node of the emptied row is left for the flush task to find.
    EXPECT_EQ(flushlist, nullptr);
    destroyuser(a.user);
}

TEST_F(socktest, floodclockkeepstimesafter2038)
{
    conn c = client();
    unixtime = std::int64_t{1} << 33;
    feed(c, "ZZZ\r\n");
    ASSERT_TRUE(alive(c.user));
    EXPECT_GE(c.user->floodclock, unixtime);
}

TEST_F(socktest, unpaidbytesfloodafterprocessing)
{
    // Empty lines are dropped without paying for their bytes.
    conn c = client();
    feed(c, std::string(600, '\n'));
    EXPECT_TRUE(alive(c.user));
    EXPECT_TRUE(c.user->recvbuf.empty());
    feed(c, std::string(600, '\n'));
    EXPECT_FALSE(alive(c.user));
}

TEST_F(socktest, unterminatedlineisboundedforeverykind)
{
    struct {
        const char* what;
        std::uint32_t flags;
        bool reading;
    } cases[] = {
        {"server link", ufserver | ufnopenalty, true},
        {"outgoing link not reading", ufoutgoing | ufnopenalty, false},
        {"outgoing link reading", ufoutgoing | ufnopenalty, true},
    };
    for (const auto& k : cases) {
        conn c = connectpair(k.flags | (k.reading ? ufreading : 0));
        feed(c, std::string(maxpartialline, 'x'));
        EXPECT_TRUE(alive(c.user)) << k.what;
        feed(c, "y");
        EXPECT_FALSE(alive(c.user)) << k.what;
        EXPECT_NE(drain(c.peer).find("Excess Flood"), std::string::npos) << k.what;
    }

    // Complete lines of any amount wait for an outgoing link's registration.
    conn c = connectpair(ufoutgoing | ufnopenalty);
    std::string burst;
    while (burst.size() < 40000) burst += "AB N nick 1 2 user host +i AAAAAA ABAAA :real\n";
    feed(c, burst);
    EXPECT_TRUE(alive(c.user));
    EXPECT_EQ(c.user->recvbuf.size(), burst.size());

    // An exempt operator's unterminated line is bounded too.
    OperNoFlood = true;
    conn o = client();
    o.user->modes |= umodeo;
    feed(o, std::string(maxpartialline + 1, 'z'));
    EXPECT_FALSE(alive(o.user));
}

TEST_F(socktest, dataforafreedrowisdiscarded)
{
    conn c = connectpair();
    c.socket->Tag = -1;
    c.socket->recvq.add("NICK x\r\n");
    tsc::ondataavailable(c.socket, 0);
    EXPECT_EQ(c.socket->recvq.size, 0);
    EXPECT_TRUE(c.user->recvbuf.empty());
    c.socket->Tag = c.slot;
}

// ---- Ping checks -----------------------------------------------------------

// ---- The byte account over a long life ------------------------------------

TEST_F(socktest, byteaccountstaysinrangepastitsend)
{
    // More than 2^31 bytes in all: the account starts just short of its end.
    constexpr std::int32_t end = std::numeric_limits<std::int32_t>::max();
    std::string chunk;
    for (int i = 0; i < 3; ++i) chunk += ":" + std::string(300, 'x') + "\n";
    struct {
        const char* what;
        std::uint32_t flags;
        std::uint32_t modes;
        bool survives;
    } cases[] = {
        {"Penalty off", ufnopenalty, 0, true},
        {"exempt operator", 0, umodeo, true},
        // The flood rule: an account past FloodBufSize after the lines closes.
        {"paced client", 0, 0, false},
        // OperNoFlood is for global operators only.
        {"local operator", 0, umodeO, false},
    };
    OperNoFlood = true;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        conn c = client();
        c.user->flags |= k.flags;
        c.user->modes |= k.modes;
        const tconnection& row = conntable[c.slot];
        conntable[c.slot].recvbytes = end - 100;
        for (int i = 0; i < 3 && alive(c.user); ++i) {
            feed(c, chunk);
            if (alive(c.user)) {
                EXPECT_GT(row.recvbytes, end - 3000);  // never wrapped
            }
        }
        EXPECT_EQ(alive(c.user), k.survives);
        if (k.flags & ufnopenalty) {
            EXPECT_EQ(row.recvbytes, end);
        }
    }
}

TEST_F(socktest, registrationtimeout)
{
    conn c = connectpair();
    ASSERT_EQ(c.slot, 0);
    unixtime = now0 + 200;
    pingtimer(3);  // another eighth of the table
    EXPECT_TRUE(alive(c.user));
    unixtime = now0 + 90;
    pingtimer(8);
    EXPECT_TRUE(alive(c.user));
    unixtime = now0 + 91;
    pingtimer(16);
    EXPECT_FALSE(alive(c.user));
    EXPECT_NE(drain(c.peer).find("(Ping Timeout)"), std::string::npos);
}

TEST_F(socktest, keepalivepingandtimeout)
{
    conn c = client();
    conntable[c.slot].pingfreq = 90;
    conntable[c.slot].lastactive = now0;
    unixtime = now0 + 90;
    pingtimer(c.slot);
    EXPECT_EQ(queued(c.socket), "");
    unixtime = now0 + 91;
    pingtimer(c.slot);
    EXPECT_EQ(queued(c.socket), "PING :irc.test\r\n");
    EXPECT_TRUE(c.user->flags & ufpingsent);
    pingtimer(c.slot);  // one PING while it is pending
    EXPECT_EQ(queued(c.socket), "PING :irc.test\r\n");
    unixtime = now0 + 180;
    pingtimer(c.slot);
    EXPECT_TRUE(alive(c.user));
    unixtime = now0 + 181;
    pingtimer(c.slot);
    EXPECT_FALSE(alive(c.user));
}

TEST_F(socktest, serverpingandnevercheckedrows)
{
    conn s = connectpair(ufserver | ufnopenalty | ufreading);
    s.user->flags &= ~ufpingsent;
    s.user->setnick("hub.test");
    conntable[s.slot].pingfreq = 30;
    conn quiet = connectpair(ufoutgoing);
    conntable[quiet.slot].pingfreq = 0;
    unixtime = now0 + 1000;
    for (int tick = 0; tick < 8; ++tick) pingtimer(tick);
    EXPECT_TRUE(alive(quiet.user));
    // 1000 > 2 x 30 without a word, but never pinged: the PING comes first.
    EXPECT_TRUE(alive(s.user));
    EXPECT_EQ(queued(s.socket), "AB G :irc.test\n");
    unixtime += 8;
    for (int tick = 0; tick < 8; ++tick) pingtimer(tick);
    EXPECT_FALSE(alive(s.user));
}

// Frequencies shorter than the visit period: the first visit past the
// frequency is already past twice it. Every visit is 8 seconds after the
// last; lastactive is the last line.
TEST_F(socktest, shortpingfrequenciespingbeforetheytimeout)
{
    struct tcase {
        std::int32_t pingfreq;
        std::int64_t firstvisit;  // idle seconds at the first visit
        std::int64_t pingat;      // idle seconds at the visit that sends the PING
        std::int64_t closedat;    // idle seconds at the visit that closes
    };
    for (const tcase& t : {tcase{1, 2, 2, 10}, tcase{3, 7, 7, 15}, tcase{3, 4, 4, 12}, tcase{5, 1, 9, 17},
                           tcase{12, 5, 13, 29}, tcase{12, 8, 16, 32}, tcase{12, 12, 20, 28}}) {
        SCOPED_TRACE("pingfreq " + std::to_string(t.pingfreq) + " first visit " + std::to_string(t.firstvisit));
        conn c = client();
        tconnection& row = conntable[c.slot];
        row.pingfreq = t.pingfreq;
        row.lastactive = now0;
        for (std::int64_t idle = t.firstvisit; idle < t.closedat; idle += 8) {
            unixtime = now0 + idle;
            pingtimer(c.slot);
            ASSERT_TRUE(alive(c.user)) << "idle " << idle;
            EXPECT_EQ(queued(c.socket), idle < t.pingat ? "" : "PING :irc.test\r\n") << "idle " << idle;
        }
        unixtime = now0 + t.closedat;
        pingtimer(c.slot);
        EXPECT_FALSE(alive(c.user));
        EXPECT_NE(drain(c.peer).find("(Ping Timeout)"), std::string::npos);
        unixtime = now0;
    }
}

TEST_F(socktest, serverping)
{
    conn s = connectpair(ufserver | ufnopenalty | ufreading);
    s.user->flags &= ~ufpingsent;
    conntable[s.slot].pingfreq = 30;
    unixtime = now0 + 31;
    pingtimer(s.slot);
    EXPECT_EQ(queued(s.socket), "AB G :irc.test\n");
}

TEST_F(socktest, highestslotfollowstheusedrows)
{
    std::vector<conn> cs;
    for (int i = 0; i < 12; ++i) cs.push_back(connectpair());
    EXPECT_EQ(connhighest, 11);
    for (int i = 5; i < 12; ++i) {
        destroyuser(cs[i].user);
        releaseslot(i, conntable[i].generation);
    }
    pingtimer(1);
    EXPECT_EQ(connhighest, 11);  // only on even ticks
    pingtimer(2);
    EXPECT_EQ(connhighest, 4);
}

// ---- Listeners and accept --------------------------------------------------

TEST_F(socktest, acceptsetsuptheconnection)
{
    const std::int32_t port = listenon();
    ASSERT_NE(port, 0);
    int client;
    tconnection* row = acceptone(port, &client);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->user, nullptr);
    EXPECT_EQ(row->user->host, "127.0.0.1");
    EXPECT_EQ(row->localport, port);
    EXPECT_EQ(row->listener, listeners[0].get());
    EXPECT_EQ(listeners[0]->conncount, 1);
    EXPECT_NE(row->user->ipcheck, nullptr);
    EXPECT_EQ(row->user->route, row->user);
    EXPECT_EQ(row->user->connindex, row - conntable.data());
    EXPECT_EQ(row->socket->Tag, row->user->connindex);
    EXPECT_TRUE(row->user->flags & uflocal);
}

TEST_F(socktest, acceptoveripv6loopback)
{
    const std::int32_t port = freeport();
    addpline("", "::1", "", port);
    if (!updatelisteners()) GTEST_SKIP() << "no IPv6 loopback";
    int client;
    tconnection* row = acceptone(port, &client, true);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->user->host, "0::1");
}

TEST_F(socktest, portmaskrefusesotheraddresses)
{
    const std::int32_t port = listenon("10.0.0.0/8");
    ASSERT_NE(port, 0);
    const int before = usercount();
    const std::string seen = firstreply(port);
    EXPECT_EQ(seen, "ERROR :You can't connect to this port\r\n");
    EXPECT_EQ(usercount(), before);
    const tipcheck* lo = ipcheckfind(loopback());
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->clients, 0);  // counted, then released
}

TEST_F(socktest, hostnamemaskadmitsataccept)
{
    const std::int32_t port = listenon("*.example.com");
    ASSERT_NE(port, 0);
    int client;
    EXPECT_NE(acceptone(port, &client), nullptr);
}

TEST_F(socktest, fulltablerefuses)
{
    const std::int32_t port = listenon();
    ASSERT_NE(port, 0);
    for (tconnection& row : conntable) row.releasequeued = true;
    const std::string seen = firstreply(port);
    EXPECT_EQ(seen, "ERROR :No more connections\r\n");
    for (tconnection& row : conntable) row.releasequeued = false;
}

TEST_F(socktest, throttlerefusesthefourthattempt)
{
    throttlefromscratch();
    const std::int32_t port = listenon();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 3; ++i) {
        int client;
        ASSERT_NE(acceptone(port, &client), nullptr) << i;
    }
    const std::string seen = firstreply(port);
    EXPECT_EQ(seen, "ERROR :Your host is trying to (re)connect too fast -- throttled\r\n");
}

// Accepted rows made from listeners so far.
int acceptedrows()
{
    int n = 0;
    for (const tconnection& row : conntable)
        if (row.inuse && row.listener) ++n;
    return n;
}

TEST_F(socktest, aburstisacceptedinpassesofatmost64)
{
    const std::int32_t port = listenon();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 100; ++i) {
        ASSERT_GE(dialkept(port), 0) << i;  // the backlog holds the whole burst
    }
    TQsocket* listensocket = listeners[0]->socket;
    tsc::onsessionavailable(listensocket, 0);
    EXPECT_EQ(acceptedrows(), 64);
    tsc::onsessionavailable(listensocket, 0);
    EXPECT_EQ(acceptedrows(), 100);
    // Nothing pending: the pass ends quietly and the listener stays watched.
    tsc::onsessionavailable(listensocket, 0);
    EXPECT_EQ(acceptedrows(), 100);
    EXPECT_EQ(listeners[0]->conncount, 100);
    int late;
    EXPECT_NE(acceptone(port, &late), nullptr);
    EXPECT_EQ(acceptedrows(), 101);
}

// This server's wallops texts, recorded in place of the WALLOPS handler
// (which runs for this server as for a server link).
std::vector<std::string> ownwallops;

class recordedwallops {
public:
    recordedwallops() : saved(cmdtable[static_cast<std::size_t>(idxwallops)].server)
    {
        ownwallops.clear();
        me->flags |= ufserver;
        cmdtable[static_cast<std::size_t>(idxwallops)].server = [](tuser*, tuser*, int count, const tparams& params) {
            if (count > 1) ownwallops.push_back(params[count - 1]);
        };
    }
    ~recordedwallops()
    {
        cmdtable[static_cast<std::size_t>(idxwallops)].server = saved;
        me->flags &= ~ufserver;
    }

private:
    tcmdhandler saved;
};

TEST_F(socktest, outofdescriptorsalistenerpausesuntilthenexttickandoperatorsheareveryfewseconds)
{
    if (sanitizerneedsdescriptors) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    const recordedwallops wallops;
    writelog("");  // the log holds its reserve from the first line on
    const std::int32_t port = listenon();
    ASSERT_NE(port, 0);
    run(10);
    ASSERT_GE(dialkept(port), 0);
    ASSERT_GE(dialkept(port), 0);
    tdescriptorfill fill;

    run(300);  // the loop finds the listener readable once, then leaves it
    EXPECT_TRUE(listeners[0]->acceptpaused);
    EXPECT_EQ(acceptedrows(), 0);
    EXPECT_EQ(ownwallops, std::vector<std::string>{"accept raised exception: error 24 while accepting"});

    // The next tick tries again; operators hear of the failures once the
    // interval is over, counted since the last notice.
    resumeaccepting();
    EXPECT_TRUE(listeners[0]->acceptpaused);
    run(100);
    EXPECT_TRUE(listeners[0]->acceptpaused);
    EXPECT_EQ(ownwallops.size(), 1u);
    unixtime += acceptnoticeinterval;
    resumeaccepting();
    run(100);
    ASSERT_EQ(ownwallops.size(), 2u);
    EXPECT_EQ(ownwallops[1], "accept raised exception: error 24 while accepting (2 failures since the last notice)");

    // Descriptors free again: the log had them both, and the next tick
    // accepts the waiting connections.
    fill.release();
    const std::string log = logtext();
    EXPECT_NE(log.find("   exception in accept1 error 24 while accepting\n"
                       "   exception in accept1 error 24 while accepting (2 failures since the last notice)\n"),
              std::string::npos)
        << log;
    run(100);
    EXPECT_EQ(acceptedrows(), 0);
    resumeaccepting();
    run(1000, [] { return acceptedrows() == 2; });
    EXPECT_EQ(acceptedrows(), 2);
    EXPECT_EQ(ownwallops.size(), 2u);
}

TEST_F(socktest, descriptorsfreedwhilelistenersarepausedgotoeachinturn)
{
    if (sanitizerneedsdescriptors) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    const recordedwallops wallops;
    writelog("");
    const std::int32_t flooded = listenon();
    const std::int32_t other = listenon();
    ASSERT_NE(flooded, 0);
    ASSERT_NE(other, 0);
    run(10);
    for (int i = 0; i < 30; ++i) ASSERT_GE(dialkept(flooded), 0) << i;
    for (int i = 0; i < 10; ++i) ASSERT_GE(dialkept(other), 0) << i;
    listenobject& a = *listeners[0];
    listenobject& b = *listeners[1];
    ASSERT_EQ(a.port, flooded);
    tdescriptorfill fill;
    run(300);  // each finds no descriptor and pauses
    ASSERT_TRUE(a.acceptpaused);
    ASSERT_TRUE(b.acceptpaused);

    struct tstep {
        std::size_t freed;
        std::int32_t wanta, wantb;  // accepted on each so far
    };
    const tstep steps[] = {
        {3, 2, 1},    // the first in turn gets the one left over
        {3, 3, 3},    // the turns begin after the listener served last
        {10, 8, 8},   // shared evenly
        {4, 10, 10},  // every connection of the other is in
        {4, 14, 10},  // the flooded one takes what no one else waits for
    };
    for (const tstep& step : steps) {
        fill.giveback(step.freed);
        resumeaccepting();
        run(50);  // nothing more goes in until the next tick
        EXPECT_EQ(a.conncount, step.wanta) << step.freed;
        EXPECT_EQ(b.conncount, step.wantb) << step.freed;
        EXPECT_TRUE(a.acceptpaused);
    }
    // With nothing waiting the other accepts at once again.
    EXPECT_FALSE(b.acceptpaused);
    fill.release();
    ASSERT_GE(dialkept(other), 0);
    run(1000, [&] { return b.conncount == 11; });
    EXPECT_EQ(b.conncount, 11);
    EXPECT_EQ(a.conncount, 14);
}

TEST_F(socktest, apausedlistenerclosedbyarehashleavesnothingbehind)
{
    if (sanitizerneedsdescriptors) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
    const std::int32_t port = listenon();
    ASSERT_NE(port, 0);
    run(10);
    ASSERT_GE(dialkept(port), 0);
    {
        const recordedwallops wallops;
        tdescriptorfill fill;
        run(200);
    }
    ASSERT_TRUE(listeners[0]->acceptpaused);
    removeline(static_cast<tconfline*>(conflines));
    const std::int32_t other = listenon();
    ASSERT_NE(other, 0);
    for (const auto& l : listeners) {
        if (l) {
            EXPECT_EQ(l->port, other);
        }
    }
    resumeaccepting();  // nothing of the closed listener is left to resume
    int client;
    EXPECT_NE(acceptone(other, &client), nullptr);
}

TEST_F(socktest, everyconnectionofaburstpassesthethrottle)
{
    throttlefromscratch();
    const std::int32_t port = listenon();
    ASSERT_NE(port, 0);
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(dialkept(port));
        ASSERT_GE(clients.back(), 0);
    }
    tsc::onsessionavailable(listeners[0]->socket, 0);
    EXPECT_EQ(acceptedrows(), 3);
    for (std::size_t i = 3; i < clients.size(); ++i)
        EXPECT_EQ(drain(clients[i]), "ERROR :Your host is trying to (re)connect too fast -- throttled\r\n") << i;
}

TEST_F(socktest, rehashchangesflagsandclosesremovedports)
{
    serverstarted = true;
    const std::int32_t port = freeport();
    tconfline* p = addpline("", "127.0.0.1", "S", port);
    ASSERT_TRUE(updatelisteners());
    ASSERT_TRUE(listeners[0]);
    EXPECT_FALSE(listeners[0]->clients);
    const listenobject* first = listeners[0].get();

    // Same address and port: the flags change, the socket stays.
    p->field3 = "C";
    ASSERT_TRUE(updatelisteners());
    EXPECT_EQ(listeners[0].get(), first);
    EXPECT_TRUE(listeners[0]->clients);
    EXPECT_FALSE(listeners[0]->servers);

    int client;
    tconnection* row = acceptone(port, &client);
    ASSERT_NE(row, nullptr);
    tuser* u = row->user;

    // A closed connection whose exit is still queued keeps no pointer to it.
    conn pending = connectpair();
    conntable[pending.slot].listener = listeners[0].get();
    tsc::onsessionclosed(pending.socket, 0);

    // Another port stays: the removed one closes, with its connections.
    const std::int32_t other = freeport();
    addpline("", "127.0.0.1", "", other);
    removeline(p);
    EXPECT_TRUE(updatelisteners());
    EXPECT_FALSE(alive(u));
    EXPECT_EQ(conntable[pending.slot].listener, nullptr);
    EXPECT_NE(drain(client).find("(Listen port is closed)"), std::string::npos);
    EXPECT_EQ(dial(port), -1);
    EXPECT_GE(dial(other), 0);
}

TEST_F(socktest, rehashthatwouldleavenolistenerkeepstheopenones)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    serverstarted = true;
    const std::int32_t port = freeport();
    tconfline* p = addpline("", "127.0.0.1", "", port);
    ASSERT_TRUE(updatelisteners());
    int client;
    tconnection* row = acceptone(port, &client);
    ASSERT_NE(row, nullptr);
    tuser* u = row->user;

    // No P line left, then one that cannot be listened on: the listener
    // and its connection stay each time, and the log says why.
    removeline(p);
    EXPECT_TRUE(updatelisteners());
    addpline("", "192.0.2.1", "", freeport());  // not an address of this machine
    EXPECT_TRUE(updatelisteners());
    EXPECT_TRUE(alive(u));
    EXPECT_EQ(drain(client), "");
    EXPECT_GE(dial(port), 0);
    EXPECT_FALSE(listeners[1]);
    std::ifstream file("stdout.txt");
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    const std::string kept = "   Listeners kept: no P:line of " + conffilename + " could be listened on\n";
    const std::size_t first = log.find(kept);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(kept, first + 1), std::string::npos) << log;  // once per rehash
    EXPECT_NE(log.find("   Listen failed, 192.0.2.1 "), std::string::npos) << log;
}

// What an empty P line address listens on: "::" where IPv6 sockets can be
// made, else "0.0.0.0"; any other address as written.
std::string listenedon(const std::string& address)
{
    if (!address.empty()) return address;
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return "0.0.0.0";
    ::close(fd);
    return "::";
}

// Where a client reaches a listener of a P line address.
std::string reachat(const std::string& address)
{
    if (address.empty()) return "127.0.0.1";
    return address == "::" ? "::1" : address;
}

// text with "{port}" and "{every}" filled in.
std::string filledin(std::string text, std::int32_t port)
{
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(port)},
                                     {"{every}", listenedon("")},
                                     {"{conf}", conffilename}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

TEST_F(socktest, rehashmovesalistenertoanoverlappingaddressonitsport)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    serverstarted = true;
    struct tcase {
        std::vector<std::string> from;            // the old P lines' addresses
        std::string to;                           // the new one's
        std::vector<std::string> reach, refused;  // addresses of the port after the move
    };
    const std::vector<tcase> cases = {
        {{"127.0.0.1"}, "", {"127.0.0.2", "127.0.0.1"}, {}},
        {{""}, "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
        {{"::1"}, "::", {"::1"}, {}},
        {{"::"}, "::1", {"::1"}, {"127.0.0.1"}},
        // Both old listeners make room for the one new.
        {{"127.0.0.1", "::1"}, "", {"127.0.0.2", "::1"}, {}},
    };
    const bool v6 = ipv6loopback();
    for (const tcase& c : cases) {
        std::string trace = c.to;
        for (const std::string& a : c.from) trace = a + " " + trace;
        if (!v6 && trace.find("::") != std::string::npos) continue;  // no IPv6 loopback here
        SCOPED_TRACE(trace);
        const std::int32_t port = freeport();
        std::vector<tconfline*> old;
        for (const std::string& a : c.from) old.push_back(addpline("", a, "", port));
        ASSERT_TRUE(updatelisteners());
        std::vector<tuser*> users;
        std::vector<int> clients;
        for (const std::string& a : c.from) {
            int client;
            tconnection* row = acceptoneat(reachat(a), port, &client);
            ASSERT_NE(row, nullptr) << a;
            users.push_back(row->user);
            clients.push_back(client);
        }
        const std::size_t logged = logtext().size();

        for (tconfline* l : old) removeline(l);
        tconfline* line = addpline("", c.to, "", port);
        EXPECT_TRUE(updatelisteners());
        int open = 0;
        for (const auto& l : listeners)
            if (l) ++open;
        EXPECT_EQ(open, 1);
        ASSERT_TRUE(listeners[0]);  // the old ones left their entries to it
        EXPECT_EQ(listeners[0]->bindaddr, c.to);
        const std::string log = logtext().substr(logged);
        for (const std::string& a : c.from) {
            const std::string made = "   Listener " + listenedon(a) + " " + std::to_string(port) +
                                     " closed to make room for " + listenedon(c.to) + " " + std::to_string(port) + "\n";
            EXPECT_NE(log.find(made), std::string::npos) << log;
        }
        for (const char* absent : {"Listen failed", "reopened", "Listeners kept"})
            EXPECT_EQ(log.find(absent), std::string::npos) << log;
        // Closed for good: the connections through the old listeners end.
        for (std::size_t i = 0; i < users.size(); ++i) {
            EXPECT_FALSE(alive(users[i]));
            EXPECT_NE(drain(clients[i]).find("(Listen port is closed)"), std::string::npos);
        }
        for (const std::string& a : c.reach) EXPECT_GE(dialkeptat(a, port), 0) << a;
        for (const std::string& a : c.refused) EXPECT_EQ(dialkeptat(a, port), -1) << a;

        closealllisteners();
        removeline(line);
    }
}

TEST_F(socktest, rehashmovethatcannotlistenkeepstheoldlistenerwithitsconnections)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    serverstarted = true;
    struct tcase {
        std::string to;                // the new P line's address, on the old port
        bool held;                     // another program listens on 127.0.0.2 and the port
        std::vector<std::string> log;  // in this order
    };
    const std::vector<tcase> cases = {
        {"",
         true,
         {"Listener 127.0.0.1 {port} closed to make room for {every} {port}",
          "Listen failed, {every} {port}, unable to bind, error 98 (Address already in use)",
          "Listener 127.0.0.1 {port} reopened: {every} {port} could not be listened on",
          "Listeners kept: no P:line of {conf} could be listened on"}},
        // Not a port in use: the old listener is left alone.
        {"192.0.2.1",
         false,
         {"Listen failed, 192.0.2.1 {port}, unable to bind, error 99 (Cannot assign requested address)",
          "Listeners kept: no P:line of {conf} could be listened on"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.to);
        const std::int32_t port = freeport();
        tconfline* line = addpline("", "127.0.0.1", "", port);
        ASSERT_TRUE(updatelisteners());
        const listenobject* kept = listeners[0].get();
        int client;
        tconnection* row = acceptoneat("127.0.0.1", port, &client);
        ASSERT_NE(row, nullptr);
        tuser* u = row->user;
        if (c.held) holdport("127.0.0.2", port);
        const std::size_t logged = logtext().size();

        removeline(line);
        line = addpline("", c.to, "", port);
        EXPECT_TRUE(updatelisteners());
        EXPECT_EQ(listeners[0].get(), kept);
        EXPECT_FALSE(listeners[1]);
        EXPECT_TRUE(alive(u));
        EXPECT_EQ(row->listener, kept);
        EXPECT_EQ(kept->conncount, 1);
        EXPECT_EQ(drain(client), "");
        int late;
        tconnection* next = acceptoneat("127.0.0.1", port, &late);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->listener, kept);

        const std::string log = logtext().substr(logged);
        std::size_t at = 0;
        for (const std::string& text : c.log) {
            at = log.find("   " + filledin(text, port) + "\n", at);
            ASSERT_NE(at, std::string::npos) << filledin(text, port) << "\n" << log;
        }
        if (!c.held) {
            EXPECT_EQ(log.find("make room"), std::string::npos) << log;
        }

        closealllisteners();
        removeline(line);
    }
}

TEST_F(socktest, rehashreplacingeverylinebringsbacktheonethatcouldnotmove)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    serverstarted = true;
    // The line that cannot move is tried before the one that can, then after.
    for (const bool heldfirst : {true, false}) {
        SCOPED_TRACE(heldfirst);
        const std::int32_t free = freeport();
        const std::int32_t held = freeport();
        tconfline* oldfree = addpline("", "127.0.0.1", "", free);
        tconfline* oldheld = addpline("", "127.0.0.1", "", held);
        ASSERT_TRUE(updatelisteners());
        int client;
        tconnection* row = acceptoneat("127.0.0.1", held, &client);
        ASSERT_NE(row, nullptr);
        tuser* u = row->user;
        const listenobject* stays = row->listener;
        holdport("127.0.0.2", held);
        const std::size_t logged = logtext().size();

        removeline(oldfree);
        removeline(oldheld);
        // conflines holds the line added last first.
        tconfline* a = addpline("", "", "", heldfirst ? free : held);
        tconfline* b = addpline("", "", "", heldfirst ? held : free);
        EXPECT_TRUE(updatelisteners());
        // The free port moved; the held one's old listener listens again.
        int open = 0;
        for (const auto& l : listeners) {
            if (!l) continue;
            ++open;
            if (l->port == held) {
                EXPECT_EQ(l.get(), stays);
                EXPECT_EQ(l->bindaddr, "127.0.0.1");
                EXPECT_TRUE(l->listening());
            } else {
                EXPECT_EQ(l->port, free);
                EXPECT_EQ(l->bindaddr, "");
            }
        }
        EXPECT_EQ(open, 2);
        EXPECT_GE(dialkeptat("127.0.0.2", free), 0);
        EXPECT_GE(dialkeptat("127.0.0.1", held), 0);
        EXPECT_EQ(drain(client), "");
        ASSERT_TRUE(alive(u));
        EXPECT_EQ(row->listener, stays);

        const std::string log = logtext().substr(logged);
        const std::vector<std::pair<std::string, std::int32_t>> remarks = {
            {"Listener 127.0.0.1 {port} closed to make room for {every} {port}", held},
            {"Listen failed, {every} {port}, unable to bind, error 98 (Address already in use)", held},
            {"Listener 127.0.0.1 {port} closed to make room for {every} {port}", free},
            {"Listener 127.0.0.1 {port} reopened: {every} {port} could not be listened on", held},
        };
        for (const auto& [remark, port] : remarks) {
            const std::string text = filledin(remark, port);
            EXPECT_NE(log.find("   " + text + "\n"), std::string::npos) << text << "\n" << log;
        }
        // Only the held port's old listener comes back.
        EXPECT_EQ(log.find("reopened"), log.rfind("reopened")) << log;
        EXPECT_EQ(log.find("Listeners kept"), std::string::npos) << log;

        closealllisteners();
        removeline(a);
        removeline(b);
    }
}

TEST_F(socktest, listenfailureisloggedandskipped)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    const std::int32_t port = freeport();
    addpline("", "192.0.2.1", "", port);  // not an address of this machine
    EXPECT_FALSE(updatelisteners());
    EXPECT_FALSE(listeners[0]);
    std::ifstream log("stdout.txt");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Listen failed, 192.0.2.1 " + std::to_string(port) + ", "), std::string::npos)
        << text.str();
}

TEST_F(socktest, duplicateplinesopenoneport)
{
    const std::int32_t port = freeport();
    addpline("", "127.0.0.1", "C", port);
    addpline("", "127.0.0.1", "S", port);  // nearer the end of the file: wins
    ASSERT_TRUE(updatelisteners());
    EXPECT_TRUE(listeners[0]);
    EXPECT_FALSE(listeners[1]);
    EXPECT_TRUE(listeners[0]->servers);
    EXPECT_FALSE(listeners[0]->clients);
}

// How often text occurs in log.
int occurrences(const std::string& log, const std::string& text)
{
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// count ports of freeport (a lease is never handed out twice).
std::vector<std::int32_t> freeports(std::size_t count)
{
    std::vector<std::int32_t> ports;
    while (ports.size() < count) ports.push_back(freeport());
    return ports;
}

int listeningcount()
{
    int n = 0;
    for (const auto& l : listeners)
        if (l && l->listening()) ++n;
    return n;
}

TEST_F(socktest, listenerthatcannotlistenagainkeepsitsconnectionsuntiltheyend)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    serverstarted = true;
    // The move from 127.0.0.1 to every address fails (another program holds
    // 127.0.0.2), and on the way back another program has taken 127.0.0.1.
    for (const int connections : {2, 0}) {
        SCOPED_TRACE(connections);
        const std::int32_t port = freeport();
        tconfline* line = addpline("", "127.0.0.1", "", port);
        ASSERT_TRUE(updatelisteners());
        listenobject* old = listeners[0].get();
        std::vector<tuser*> users;
        std::vector<int> clients;
        for (int i = 0; i < connections; ++i) {
            int client;
            tconnection* row = acceptone(port, &client);
            ASSERT_NE(row, nullptr);
            users.push_back(row->user);
            clients.push_back(client);
        }
        // An operator who hears of the listeners.
        conn oper = client();
        setsnomask(oper.user, snogeneral);
        holdport("127.0.0.2", port);
        // Another program takes the old address once it stopped listening.
        int taken = -1;
        const TQsocket* oldsocket = old->socket;
        beforelisten = [&](const TQsocket& socket) {
            if (&socket == oldsocket) taken = holdport("127.0.0.1", port);
        };
        const std::size_t logged = logtext().size();

        removeline(line);
        line = addpline("", "", "", port);
        EXPECT_FALSE(updatelisteners());
        beforelisten = nullptr;
        ASSERT_GE(taken, 0);
        EXPECT_EQ(findlistener("127.0.0.1", port), nullptr);
        EXPECT_EQ(findlistener("", port), nullptr);
        if (connections == 0) {
            EXPECT_FALSE(listeners[0]);  // nothing to wait for
        } else {
            ASSERT_EQ(listeners[0].get(), old);
            EXPECT_FALSE(old->listening());
            EXPECT_EQ(old->conncount, connections);
        }
        for (std::size_t i = 0; i < users.size(); ++i) {
            EXPECT_TRUE(alive(users[i]));
            EXPECT_EQ(conntable[users[i]->connindex].listener, old);
            EXPECT_EQ(drain(clients[i]), "");
        }
        const std::string none = "No listener is open: no client or server can connect";
        std::vector<std::string> remarks = {
            "Listener 127.0.0.1 {port} closed to make room for {every} {port}",
            "Listen failed, {every} {port}, unable to bind, error 98 (Address already in use)",
            "Listen failed, 127.0.0.1 {port}, unable to bind, error 98 (Address already in use)",
        };
        if (connections > 0) remarks.push_back("Listener 127.0.0.1 {port} no longer listens; its 2 connections stay");
        remarks.push_back(none);
        const std::string log = logtext().substr(logged);
        std::size_t at = 0;
        for (const std::string& text : remarks) {
            at = log.find("   " + filledin(text, port) + "\n", at);
            ASSERT_NE(at, std::string::npos) << filledin(text, port) << "\n" << log;
        }
        for (const char* absent : {"reopened", "Listeners kept"}) EXPECT_EQ(log.find(absent), std::string::npos) << log;
        run(100);
        EXPECT_NE(drain(oper.peer).find(":irc.test NOTICE * :*** Notice -- " + none + "\r\n"), std::string::npos);

        // Each rehash that leaves nothing open says so again.
        EXPECT_FALSE(updatelisteners());
        EXPECT_EQ(occurrences(logtext().substr(logged), "   " + none + "\n"), 2);

        // The port is free again and listed: a new listener takes another
        // slot, the old one still holds its connections.
        letport(taken);
        removeline(line);
        line = addpline("", "127.0.0.1", "", port);
        EXPECT_TRUE(updatelisteners());
        const listenobject* again = findlistener("127.0.0.1", port);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->conncount, 0);
        EXPECT_EQ(listeners[connections == 0 ? 0 : 1].get(), again);

        // The old listener goes with its last connection.
        for (std::size_t i = 0; i < users.size(); ++i) {
            tconnection& row = conntable[users[i]->connindex];
            users[i]->quitreason = "Client Quit";
            destroyuser(users[i]);
            EXPECT_EQ(row.listener, nullptr);
            if (i + 1 < users.size()) {
                EXPECT_EQ(listeners[0].get(), old);
                EXPECT_EQ(old->conncount, static_cast<std::int32_t>(users.size() - i - 1));
            }
        }
        for (const auto& l : listeners) EXPECT_TRUE(!l || l.get() == again);
        int late;
        tconnection* next = acceptone(port, &late);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->listener, again);

        destroyuser(oper.user);
        closealllisteners();
        removeline(line);
    }
}

TEST_F(socktest, everylineinthelistenerslotslistensoristoldwhyitdoesnot)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    struct tcase {
        const char* name;
        int from, stay, to;  // old lines, of them kept, new lines
        bool started;        // a rehash; else the start
        int open;            // listening afterwards
    };
    const std::vector<tcase> cases = {
        {"twenty ports moved to twenty others", 20, 0, 20, true, 20},
        {"every slot moved", 32, 0, 32, true, 32},
        {"twenty kept, twenty more", 20, 20, 20, true, 32},
        {"every slot kept, one more", 32, 32, 1, true, 32},
        {"forty at the start", 0, 0, 40, false, 32},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        serverstarted = false;
        const std::vector<std::int32_t> ports = freeports(static_cast<std::size_t>(c.from + c.to));
        std::vector<tconfline*> lines;
        for (int i = 0; i < c.from; ++i) lines.push_back(addpline("", "127.0.0.1", "", ports[i]));
        if (c.from > 0) {
            ASSERT_TRUE(updatelisteners());
        }
        serverstarted = c.started;
        const std::size_t logged = logtext().size();

        for (int i = c.stay; i < c.from; ++i) removeline(lines[i]);
        lines.resize(static_cast<std::size_t>(c.stay));
        for (int i = c.from; i < c.from + c.to; ++i) lines.push_back(addpline("", "127.0.0.1", "", ports[i]));
        EXPECT_TRUE(updatelisteners());
        EXPECT_EQ(listeningcount(), c.open);
        const std::string log = logtext().substr(logged);
        int noslot = 0;
        for (int i = c.from; i < c.from + c.to; ++i) {
            const std::int32_t port = ports[i];
            const std::string failed =
                "   Listen failed, 127.0.0.1 " + std::to_string(port) + ", no free listener slot (32 in use)\n";
            if (findlistener("127.0.0.1", port)) {
                EXPECT_EQ(log.find(failed), std::string::npos) << port;
            } else {
                ++noslot;
                EXPECT_NE(log.find(failed), std::string::npos) << port << "\n" << log;
            }
        }
        EXPECT_EQ(noslot, c.stay + c.to - c.open);
        EXPECT_EQ(occurrences(log, "Listen failed"), noslot) << log;
        for (int i = 0; i < c.from; ++i)
            EXPECT_EQ(findlistener("127.0.0.1", ports[i]) != nullptr, i < c.stay) << ports[i];
        for (int i = c.stay; i < c.from; ++i) EXPECT_EQ(dial(ports[i]), -1) << ports[i];

        closealllisteners();
        for (tconfline* l : lines) removeline(l);
    }
}

// Another program's IPv6-only listener on ::1 and port: listening on every
// address of the port fails, 127.0.0.1 stays free. Its descriptor, -1 when
// the port could not be taken.
int holdipv6only(std::int32_t port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
    ::close(fd);
    return -1;
}

TEST_F(socktest, blockedmovebringsthelistenerbackwhileanotherportlistens)
{
    if (!ipv6loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    serverstarted = true;
    // 127.0.0.1 to every address on its port, which another program holds
    // on ::1, while a second port stays; on the way back another program
    // may have taken 127.0.0.1 too.
    struct tcase {
        const char* name;
        bool taken;       // 127.0.0.1 and the port are taken before the old listener listens again
        int connections;  // accepted on the moving port
    };
    const std::vector<tcase> cases = {
        {"listens again", false, 2},
        {"cannot listen again", true, 2},
        {"cannot listen again, nothing to wait for", true, 0},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int32_t port = freeport();
        std::int32_t other = freeport();
        while (other == port) other = freeport();
        tconfline* moving = addpline("", "127.0.0.1", "", port);
        tconfline* staying = addpline("", "127.0.0.1", "", other);
        ASSERT_TRUE(updatelisteners());
        const listenobject* old = findlistener("127.0.0.1", port);
        const listenobject* stay = findlistener("127.0.0.1", other);
        ASSERT_NE(old, nullptr);
        ASSERT_NE(stay, nullptr);
        std::vector<tuser*> users;
        std::vector<int> clients;
        for (int i = 0; i < c.connections; ++i) {
            int client;
            tconnection* row = acceptone(port, &client);
            ASSERT_NE(row, nullptr);
            users.push_back(row->user);
            clients.push_back(client);
        }
        int staysclient;
        tconnection* staysrow = acceptone(other, &staysclient);
        ASSERT_NE(staysrow, nullptr);
        tuser* staysuser = staysrow->user;
        // An operator who hears of the listeners.
        conn oper = client();
        setsnomask(oper.user, snogeneral);
        const int ipv6 = holdipv6only(port);
        ASSERT_GE(ipv6, 0);
        peers.push_back(ipv6);
        int taken = -1;
        const TQsocket* oldsocket = old->socket;
        beforelisten = [&](const TQsocket& socket) {
            if (c.taken && &socket == oldsocket) taken = holdport("127.0.0.1", port);
        };
        const std::size_t logged = logtext().size();

        removeline(moving);
        moving = addpline("", "", "", port);
        EXPECT_TRUE(updatelisteners());
        beforelisten = nullptr;
        EXPECT_EQ(taken >= 0, c.taken);

        // The other port is left alone.
        EXPECT_EQ(findlistener("127.0.0.1", other), stay);
        EXPECT_TRUE(alive(staysuser));
        EXPECT_EQ(drain(staysclient), "");
        // The moving port's clients stay with the old listener, which
        // listens again where it can.
        EXPECT_EQ(findlistener("", port), nullptr);
        EXPECT_EQ(findlistener("127.0.0.1", port), c.taken ? nullptr : old);
        int entries = 0;
        for (const auto& l : listeners)
            if (l && l->port == port) ++entries;
        EXPECT_EQ(entries, c.taken && c.connections == 0 ? 0 : 1);
        if (entries == 1) {
            EXPECT_EQ(old->conncount, c.connections);
            EXPECT_EQ(old->socket, oldsocket);
        }
        for (std::size_t i = 0; i < users.size(); ++i) {
            EXPECT_EQ(drain(clients[i]), "");
            ASSERT_TRUE(alive(users[i]));
            EXPECT_EQ(conntable[users[i]->connindex].listener, old);
        }

        std::vector<std::string> remarks = {
            "Listener 127.0.0.1 {port} closed to make room for {every} {port}",
            "Listen failed, {every} {port}, unable to bind, error 98 (Address already in use)",
        };
        if (!c.taken) {
            remarks.push_back("Listener 127.0.0.1 {port} reopened: {every} {port} could not be listened on");
        } else {
            remarks.push_back("Listen failed, 127.0.0.1 {port}, unable to bind, error 98 (Address already in use)");
            if (c.connections > 0)
                remarks.push_back("Listener 127.0.0.1 {port} no longer listens; its 2 connections stay");
        }
        const std::string log = logtext().substr(logged);
        std::size_t at = 0;
        for (const std::string& text : remarks) {
            at = log.find("   " + filledin(text, port) + "\n", at);
            ASSERT_NE(at, std::string::npos) << filledin(text, port) << "\n" << log;
        }
        for (const char* absent : {"Listeners kept", "No listener is open"})
            EXPECT_EQ(log.find(absent), std::string::npos) << log;
        if (c.taken) {
            EXPECT_EQ(log.find("reopened"), std::string::npos) << log;
        }
        run(100);
        EXPECT_NE(drain(oper.peer).find(":irc.test NOTICE * :*** Notice -- " + filledin(remarks.back(), port) + "\r\n"),
                  std::string::npos);

        // The listener that came back takes new connections.
        if (!c.taken) {
            int late;
            tconnection* next = acceptone(port, &late);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->listener, old);
        }

        destroyuser(oper.user);
        closealllisteners();
        removeline(moving);
        removeline(staying);
        letport(ipv6);
        if (taken >= 0) letport(taken);
    }
}

TEST_F(socktest, rehashmakesnoroomonaportwherenoentrywouldtakethelistenerback)
{
    const tscratchdir scratch("vsocktest", true);  // the log goes there
    serverstarted = true;
    const std::vector<std::int32_t> ports = freeports(maxlisteners + 1);
    const std::int32_t moving = ports[0];
    const std::int32_t added = ports[maxlisteners];
    std::vector<tconfline*> lines;
    for (int i = 0; i < maxlisteners; ++i) lines.push_back(addpline("", "127.0.0.1", "", ports[i]));
    ASSERT_TRUE(updatelisteners());
    ASSERT_EQ(listeningcount(), maxlisteners);
    int client;
    tconnection* row = acceptone(moving, &client);
    ASSERT_NE(row, nullptr);
    tuser* u = row->user;
    holdport("127.0.0.2", moving);
    const std::size_t logged = logtext().size();

    // The move is tried first and fails; the entry the old listener left
    // goes to a new port then. It could not come back, so it does not stop
    // listening to make room, and closes as one that no line lists.
    removeline(lines[0]);
    lines.push_back(addpline("", "127.0.0.1", "", added));
    lines[0] = addpline("", "", "", moving);  // conflines holds the line added last first
    EXPECT_TRUE(updatelisteners());
    EXPECT_EQ(listeningcount(), maxlisteners);
    EXPECT_NE(findlistener("127.0.0.1", added), nullptr);
    EXPECT_EQ(findlistener("127.0.0.1", moving), nullptr);
    EXPECT_EQ(findlistener("", moving), nullptr);
    EXPECT_NE(drain(client).find("(Listen port is closed)"), std::string::npos);
    EXPECT_FALSE(alive(u));
    const std::string log = logtext().substr(logged);
    const std::string failed =
        filledin("Listen failed, {every} {port}, unable to bind, error 98 (Address already in use)", moving);
    EXPECT_EQ(occurrences(log, "   " + failed + "\n"), 1) << log;
    for (const char* absent : {"make room", "reopened", "Listeners kept", "no free listener slot"})
        EXPECT_EQ(log.find(absent), std::string::npos) << log;

    closealllisteners();
    for (tconfline* l : lines) removeline(l);
}

}  // namespace
