// The exit of users: closing texts, counters, QUIT and SQUIT propagation,
// netsplits and the release of the connection slot. Local connections are
// real sockets (one end of a socket pair); the test reads the other end for
// what was written at once and the socket's send buffer for what was queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vircdunit.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/dnsasync.h"
#include "eventloop/qivet.h"
#include "tests/core/testsupport.h"

namespace {

constexpr std::int64_t t0 = 1700000000;

std::vector<std::string> whowas;  // nicks recorded, in order

void fakewhowas(tuser* user) { whowas.push_back(user->name); }

// Walks the global userlist and compares each node's address with u, so a user is found only while
// it is still linked into that list; the DestroyWhileTheExitRunsDoesNothing test uses this to show
// the user stayed.
bool inuserlist(const tuser* u)
{
    for (const tlinklist* n = userlist; n; n = n->next)
        if (n == u) return true;
    return false;
}

// Lines of a text, each with its line end.
std::vector<std::string> lines(const std::string& text)
{
    // Splits on '\n' and keeps the line end with each piece. A last piece without '\n' is kept
    // whole because end is set to its final character. For example "a\nb" gives "a\n" and "b", and
    // an empty text gives no lines.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        out.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return out;
}

// Used where several QUIT lines arrive together and only the count of each line is checked, not
// their order.
std::size_t countof(const std::vector<std::string>& v, const std::string& line)
{
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), line));
}

// Every test starts from a fresh global state: counters at zero, an empty throttle table and
// connection table, the whowas hook recording nicks, and this server ("me", numeric 0) in link
// slot 0.
class Exit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A write to a peer end that is already closed must fail with an error rather than raise
        // SIGPIPE and end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // Both clocks are pinned to t0, so the link timestamps that the tests build from t0 appear
        // unchanged in the SQ lines.
        unixtime = t0;
        irctime = t0;
        HeadInSand = false;
        NoThrottle = false;
        ShortNumerics = false;
        MaxClients = 10;
        DNSlookup = Ident = false;  // the lookups have tests of their own
        buildcmdhash();
        initconnectiontable();
        ipcheckclear();
        // The tests assert exact counter values after each destroyuser, so anything left over from
        // an earlier test would shift every expectation.
        globalusercount = localusercount = unknowncount = opercount = invisiblecount = 0;
        servercount = localservercount = connectioncount = 0;
        totalsendq = 0;
        classcount.fill(0);
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        keepemptychannels = false;
        hooks = thooks{};
        hooks.addwhowas = fakewhowas;
        whowas.clear();
        serverstarted = true;

        // me is its own uplink and sits in linkslots[0], so the servers and clients added later
        // hang below it. Its numeric 0 becomes the "AA" prefix seen in the expected server lines.
        me = tuser::create();
        newserver(me, 0, 4095, nullptr);
        me->server->uplink = me->server;
        me->setnick("me.example.net");
        linkslots[0] = me->server;
    }

    // serverstarted is cleared first, so the leftover users are destroyed without the QUIT, SQ and
    // notice traffic that the tests check.
    void TearDown() override
    {
        serverstarted = false;
        while (userlist) destroyuser(userlist);
        // Closes the peer ends kept in peers. The server ends go with their connection rows.
        for (auto& [slot, fd] : peers) ::close(fd);
        peers.clear();
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        // Drops the hook so a test's own addwhowas handler cannot run during the loop below.
        hooks = thooks{};
        // Runs the queued slot releases and flushes.
        stoploop();
        runloop();
    }

public:
    // ---- Building the network ----

    // A local connection still registering, from address.
    tuser* connection(const char* address = "10.0.0.1")
    {
        // fds[0] becomes the server's socket. fds[1] is kept as the peer that the test reads from.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        auto* socket = new TQsocket;
        socket->attachfd(fds[0]);
        // Routes a close of the socket into the server. AQueuedDestroyOfTheSlotFindsNoUser relies
        // on this to get uflinkclosing and a queued destruction.
        socket->onsessionclosed = tsc::onsessionclosed;
        tuser* u = tuser::create();
        strtobinip(address, u->ip);
        u->ipcheck = ipcheckaccept(u->ip);
        u->server = me->server;
        // putonfreerow gives the row index, which also serves as the key for the peer descriptor.
        peers[putonfreerow(u, socket)] = fds[1];
        // CountersFollowTheKindOfUser shows each connection counted in connectioncount and, until
        // registration, in unknowncount. registerclient and link undo the unknown count by hand.
        initconnection(u);
        return u;
    }

    // Registers a connection as a client of this server.
    void registerclient(tuser* u, const std::string& nick, std::uint32_t index)
    {
        // Does by hand what registration would do: sets the registered flag and moves the user
        // from unknown to local and global. entertable must run before setnick so the numeric and
        // server are in place.
        u->username = "ident";
        u->host = nick + ".example.org";
        setflags(u->flags, ufregistered);
        --unknowncount;
        ++localusercount;
        ++globalusercount;
        entertable(u, me, index);
        u->setnick(nick);
    }

    tuser* localclient(const std::string& nick, std::uint32_t index, const char* address = "10.0.0.1")
    {
        tuser* u = connection(address);
        registerclient(u, nick, index);
        return u;
    }

    // An operator receiving every server notice.
    tuser* oper(const std::string& nick, std::uint32_t index)
    {
        // umodeo|umodes plus a snomask of 0xFFFF make this user receive the server notices that
        // the tests compare, such as "Client exiting" and "Net break".
        tuser* u = localclient(nick, index);
        u->modes |= umodeo | umodes;
        ++opercount;
        setsnomask(u, 0xFFFF);
        return u;
    }

    // A connection that became a direct server link in link slot slot.
    tuser* link(const std::string& name, std::int32_t numeric, std::int32_t slot)
    {
        // slot is the link slot, not the connection row. linkts is t0-100+slot, so hub in slot 1
        // carries t0-99, which comes back in the SQ sent to the other links.
        tuser* u = connection("10.0.0.200");
        newserver(u, numeric, 4095, me->server);
        u->server->slot = slot;
        u->server->linkts = t0 - 100 + slot;
        linkslots[static_cast<std::size_t>(slot)] = u->server;
        highestlinkslot = std::max(highestlinkslot, slot);
        // The link is counted as a local server instead of an unknown connection, at one hop.
        // ufnopenalty is set on it as well.
        setflags(u->flags, ufnopenalty);
        --unknowncount;
        ++localservercount;
        u->hops = 1;
        u->setnick(name);
        return u;
    }

    // A server behind uplink.
    tuser* remoteserver(const std::string& name, std::int32_t numeric, tuser* uplink)
    {
        // A server behind uplink shares uplink's route and link slot, so dropping uplink takes it
        // along. Its linkts t0-50 is what an SQ for it carries.
        tuser* u = tuser::create();
        newserver(u, numeric, 4095, uplink->server);
        u->route = uplink->route;
        u->server->slot = uplink->server->slot;
        u->server->linkts = t0 - 50;
        u->hops = uplink->hops + 1;
        u->setnick(name);
        return u;
    }

    tuser* remoteclient(const std::string& nick, tuser* server, std::uint32_t index)
    {
        // A remote client joins its address record with ipcheckattach rather than ipcheckaccept,
        // is counted only globally, and inherits its server's route, which decides which link is
        // left out of its Q.
        tuser* u = tuser::create();
        u->username = "remote";
        u->host = nick + ".example.com";
        strtobinip("192.0.2.1", u->ip);
        ipcheckattach(u);
        u->route = server->route;
        u->hops = server->hops + 1;
        setflags(u->flags, ufregistered);
        ++globalusercount;
        entertable(u, server, index);
        u->setnick(nick);
        return u;
    }

    // index is masked by the server's mask (4095 here) to get the table position. The numeric is
    // two server characters plus three index characters: hub (numeric 5) with index 1 gives AFAAB,
    // and me with index 2 gives AAAAC, as the expected lines show.
    static void entertable(tuser* u, tuser* server, std::uint32_t index)
    {
        tserver* s = server->server;
        u->server = s;
        u->index = static_cast<std::int32_t>(index & static_cast<std::uint32_t>(s->mask));
        u->numeric = normalizenumeric(inttobase64(static_cast<std::uint32_t>(s->numeric), 2) + inttobase64(index, 3));
        // The client table and clientcount must both go back once the user leaves;
        // CountersFollowTheKindOfUser checks both.
        s->clients.set(static_cast<std::size_t>(u->index), u);
        ++s->clientcount;
    }

    // Channels are named #c1, #c2 and so on in the order they are made;
    // BeforeTheServerStartedNothingIsAnnounced looks up #c1 by that name.
    tchannel* channel(std::initializer_list<tuser*> members)
    {
        tchannel* c = newchannel();
        setchannelname(c, "#c" + inttostr(++channelsmade));
        c->creationts = t0;
        for (tuser* m : members) adduserchan(m, c);
        return c;
    }

    static tconnection& rowof(const tuser* u) { return conntable[static_cast<std::size_t>(u->connindex)]; }

    // ---- Reading what connections got ----

    // What was written to slot's socket so far (the peer's side).
    std::string written(std::int32_t slot)
    {
        // Reads until read returns 0 (end of stream) or -1 (nothing more on the non-blocking
        // peer). Calling it before destroyuser empties the socket, so the later call returns only
        // what the exit wrote.
        std::string s;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(peers[slot], buffer, sizeof buffer);
            if (n <= 0) break;
            s.append(buffer, static_cast<std::size_t>(n));
        }
        return s;
    }

    // True once the peer sees the end of the stream (the socket was closed).
    bool closed(std::int32_t slot)
    {
        // The socket is drained first, so the one-byte read returns 0 only at end of stream. On an
        // open but empty socket it returns -1 and the result is false.
        written(slot);
        char c;
        return ::read(peers[slot], &c, 1) == 0;
    }

    // The lines queued (not yet written) for a local user; consumed.
    static std::string queued(const tuser* u)
    {
        // Takes up to 1<<20 bytes at a time from the socket's send queue until it is empty,
        // discarding each block. It then zeroes the row's count and takes it off totalsendq, so
        // the global sum keeps matching and the next call sees only new lines.
        tconnection& row = conntable[static_cast<std::size_t>(u->connindex)];
        std::string s;
        const char* p;
        while (std::int32_t n = row.socket->sendq.peekblock(p, 1 << 20)) {
            s.append(p, static_cast<std::size_t>(n));
            row.socket->sendq.discard(n);
        }
        totalsendq -= row.sendq;
        row.sendq = 0;
        return s;
    }

    // Peer descriptor for each connection row index, closed in TearDown.
    std::map<std::int32_t, int> peers;
    int channelsmade = 0;
};

// ---- Closing texts ----------------------------------------------------------

TEST_F(Exit, ClosingTextByKind)
{
    // Each case builds a user, sets its quit reason and expects the exact bytes the peer receives
    // during destroyuser.
    struct row {
        const char* what;
        std::function<tuser*(Exit&)> make;
        const char* reason;
        const char* expected;
    };
    // The expected texts show the choices: a killer's nick replaces the server name, the QUIT
    // flag, an empty reason, a dead row or 1460 queued bytes mean nothing is written, a connection
    // without a nick shows only [address], a server link gets an SQ naming this server with
    // timestamp 0 and a bare '\n', and an outgoing link before SERVER gets a Y line.
    const row rows[] = {
        {"registered client", [](Exit& t) { return t.localclient("alice", 1); }, "Ping Timeout",
         "ERROR :Closing Link: alice[ident@alice.example.org] by me.example.net (Ping Timeout)\r\n"},
        {"registered client killed by an operator",
         [](Exit& t) {
             tuser* killer = t.oper("Boss", 2);
             tuser* u = t.localclient("bob", 3);
             u->killer = killer;
             return u;
         },
         "Killed (Boss (go away))",
         "ERROR :Closing Link: bob[ident@bob.example.org] by Boss (Killed (Boss (go away)))\r\n"},
        {"client that sent QUIT",
         [](Exit& t) {
             tuser* u = t.localclient("carol", 4);
             setflags(u->flags, ufnoclosingtext);
             return u;
         },
         "Quit: bye", ""},
        {"empty quit reason", [](Exit& t) { return t.localclient("dave", 5); }, "", ""},
        {"connection that never sent NICK", [](Exit& t) { return t.connection("10.0.0.9"); }, "Ping Timeout",
         "ERROR :Closing Link: [10.0.0.9] by me.example.net (Ping Timeout)\r\n"},
        {"connection with a nick",
         [](Exit& t) {
             tuser* u = t.connection("10.0.0.9");
             u->setnick("early");
             return u;
         },
         "Excess Flood", "ERROR :Closing Link: early[10.0.0.9] by me.example.net (Excess Flood)\r\n"},
        {"server link", [](Exit& t) { return t.link("hub.example.net", 5, 1); }, "Ping Timeout",
         "AA SQ me.example.net 0 :Ping Timeout\n"},
        {"outgoing link before SERVER",
         [](Exit& t) {
             tuser* u = t.connection("10.0.0.9");
             setflags(u->flags, ufoutgoing);
             u->setnick("leaf.example.net");
             return u;
         },
         "Bad Password", "AA Y :Closing Link: leaf.example.net by me.example.net (Bad Password)\r\n"},
        {"1460 bytes already queued",
         [](Exit& t) {
             tuser* u = t.localclient("erin", 6);
             rowof(u).sendq = 1460;
             totalsendq += 1460;
             return u;
         },
         "Ping Timeout", ""},
        {"dead connection",
         [](Exit& t) {
             tuser* u = t.localclient("frank", 7);
             rowof(u).dead = true;
             return u;
         },
         "Max SendQ exceeded", ""},
    };
    // For every case the socket must end up closed and the row out of use, whatever text was
    // written or left out.
    for (const row& r : rows) {
        tuser* u = r.make(*this);
        const std::int32_t slot = u->connindex;
        // Drains anything written before the exit so the comparison below holds only the closing
        // text.
        written(slot);
        u->quitreason = r.reason;
        destroyuser(u);
        EXPECT_EQ(written(slot), r.expected) << r.what;
        EXPECT_TRUE(closed(slot)) << r.what;
        EXPECT_FALSE(conntable[static_cast<std::size_t>(slot)].inuse) << r.what;
    }
}

TEST_F(Exit, QueuedLinesGetOneWriteWithOrWithoutAClosingText)
{
    // The reply is queued by sendline and not yet written. The cases show it leaves in the same
    // final write, with the closing text appended only when there is one. A dead connection gets
    // neither, yet totalsendq still returns to 0.
    const std::string reply = ":me.example.net 251 alice :There are 1 users\r\n";
    const std::string text = "ERROR :Closing Link: alice[ident@alice.example.org] by me.example.net (Gone)\r\n";
    struct row {
        const char* what;
        std::function<void(tuser*)> prepare;
        const char* reason;
        std::string expected;
    };
    const row rows[] = {
        {"client that sent QUIT", [](tuser* u) { setflags(u->flags, ufnoclosingtext); }, "Quit: bye", reply},
        {"empty quit reason", [](tuser*) {}, "", reply},
        {"with a closing text", [](tuser*) {}, "Gone", reply + text},
        {"dead connection", [](tuser* u) { rowof(u).dead = true; }, "Quit: bye", ""},
    };
    for (const row& r : rows) {
        tuser* u = localclient("alice", 1);
        const std::int32_t slot = u->connindex;
        r.prepare(u);
        sendline(u, ":me.example.net 251 alice :There are 1 users");
        u->quitreason = r.reason;
        destroyuser(u);
        EXPECT_EQ(written(slot), r.expected) << r.what;
        EXPECT_TRUE(closed(slot)) << r.what;
        EXPECT_EQ(totalsendq, 0) << r.what;
    }
}

// With writepending set, four lines of 400 characters plus CRLF (1608 bytes) stay queued, and the
// assert checks that this reaches immediatewrite. At that size the exit writes nothing, not even
// the queued lines, and still settles totalsendq.
TEST_F(Exit, AFullQueueGetsNoWriteAtTheEnd)
{
    tuser* u = localclient("alice", 1);
    const std::int32_t slot = u->connindex;
    setflags(u->flags, ufnoclosingtext);
    rowof(u).writepending = true;  // a write is under way: sendline writes nothing more
    // maxsendq is set large so the 1608 queued bytes fit within it.
    rowof(u).maxsendq = 100000;
    for (int i = 0; i < 4; ++i) sendline(u, std::string(400, 'x'));
    ASSERT_GE(rowof(u).sendq, immediatewrite);
    u->quitreason = "Quit: bye";
    destroyuser(u);
    EXPECT_EQ(written(slot), "");
    EXPECT_TRUE(closed(slot));
    EXPECT_EQ(totalsendq, 0);
}

TEST_F(Exit, ALongReasonIsCutLikeAnyLineToAClient)
{
    // A reason of more than 600 characters overflows any client line.
    const std::string reason = "Killed (Boss (" + std::string(600, 'r') + "))";
    struct row {
        const char* what;
        std::function<tuser*(Exit&)> make;
        std::string start;
    };
    const row rows[] = {
        {"registered client", [](Exit& t) { return t.localclient("bob", 3); },
         "ERROR :Closing Link: bob[ident@bob.example.org] by me.example.net (Killed (Boss (rrr"},
        {"connection still registering", [](Exit& t) { return t.connection("10.0.0.9"); },
         "ERROR :Closing Link: [10.0.0.9] by me.example.net (Killed (Boss (rrr"},
        {"outgoing link before SERVER",
         [](Exit& t) {
             tuser* u = t.connection("10.0.0.9");
             setflags(u->flags, ufoutgoing);
             u->setnick("leaf.example.net");
             return u;
         },
         "AA Y :Closing Link: leaf.example.net by me.example.net (Killed (Boss (rrr"},
    };
    // Each kind of closing text, including the Y line to an outgoing link, is cut to maxclientline
    // characters plus CRLF. The cut falls inside the run of 'r', so the closing parentheses are
    // lost and the line ends "r\r\n".
    for (const row& r : rows) {
        tuser* u = r.make(*this);
        const std::int32_t slot = u->connindex;
        written(slot);
        u->quitreason = reason;
        destroyuser(u);
        const std::string got = written(slot);
        EXPECT_EQ(got.size(), maxclientline + 2) << r.what;
        EXPECT_EQ(got.substr(0, r.start.size()), r.start) << r.what;
        EXPECT_EQ(got.substr(got.size() - 3), "r\r\n") << r.what;
    }
}

// ---- Counters and the connection row ------------------------------------------

TEST_F(Exit, CountersFollowTheKindOfUser)
{
    // The invisible and operator counts are raised by hand to match the modes, so the exit must
    // lower them again.
    tuser* a = localclient("alice", 1);
    a->modes |= umodei | umodeo;
    ++invisiblecount;
    ++opercount;
    tuser* pending = connection();
    tuser* hub = link("hub.example.net", 5, 1);
    tuser* r = remoteclient("remote", hub, 1);
    // Three connections (alice, the pending one, hub) but two users (alice, remote): the remote
    // client holds no connection row, and the pending connection is not yet a user.
    ASSERT_EQ(connectioncount, 3);
    ASSERT_EQ(globalusercount, 2);

    destroyuser(a);
    EXPECT_EQ(localusercount, 0);
    EXPECT_EQ(globalusercount, 1);
    EXPECT_EQ(invisiblecount, 0);
    EXPECT_EQ(opercount, 0);
    EXPECT_EQ(connectioncount, 2);

    destroyuser(pending);
    EXPECT_EQ(unknowncount, 0);
    EXPECT_EQ(connectioncount, 1);

    destroyuser(r);
    EXPECT_EQ(globalusercount, 0);
    EXPECT_EQ(hub->server->clientcount, 0);
    EXPECT_EQ(hub->server->clients.find(1), nullptr);
    EXPECT_EQ(connectioncount, 1);

    // Only me remains as a server once hub goes; hub had no clients left, so no QUITs are
    // involved.
    destroyuser(hub);
    EXPECT_EQ(localservercount, 0);
    EXPECT_EQ(connectioncount, 0);
    EXPECT_EQ(servercount, 1);
}

TEST_F(Exit, TheRowIsReleasedAndItsAccountsSettled)
{
    tuser* a = localclient("alice", 1);
    tconnection& row = rowof(a);
    const std::int32_t slot = a->connindex;
    // Class 7, a listener and an ident socket are attached, and a line is queued so a flush task
    // exists. The expectations show each one is undone or released by destroyuser.
    row.classnum = 7;
    classcount[7] = 1;
    listenobject listener;
    listener.conncount = 1;
    row.listener = &listener;
    sendline(a, "one line that waits for the flush task");
    ASSERT_GT(totalsendq, 0);
    ASSERT_NE(row.flushnode, nullptr);
    auto* ident = new TQsocket;
    row.identsocket = ident;

    a->quitreason = "Ping Timeout";
    destroyuser(a);
    EXPECT_FALSE(row.inuse);
    EXPECT_EQ(row.user, nullptr);
    EXPECT_EQ(row.sendq, 0);
    EXPECT_EQ(totalsendq, 0);
    EXPECT_EQ(row.flushnode, nullptr);
    EXPECT_EQ(row.identsocket, nullptr);
    EXPECT_TRUE(ident->released);
    EXPECT_TRUE(row.releasequeued);
    EXPECT_EQ(classcount[7], 0);
    EXPECT_EQ(listener.conncount, 0);
    // The queued line and the closing text leave in one write.
    EXPECT_EQ(written(slot),
              "one line that waits for the flush task\r\n"
              "ERROR :Closing Link: alice[ident@alice.example.org] by me.example.net (Ping Timeout)\r\n");
    // The listener is a local object, so the row's pointer to it is cleared before the loop runs.
    row.listener = nullptr;

    // The release task hands the row back.
    stoploop();
    runloop();
    EXPECT_EQ(row.socket, nullptr);
    EXPECT_FALSE(row.releasequeued);
    EXPECT_EQ(findfreeslot(), slot);
}

TEST_F(Exit, TheThrottleRecordIsReleased)
{
    tuser* a = localclient("alice", 1, "10.5.5.5");
    tuser* b = localclient("bob", 2, "10.5.5.5");
    tipcheck* record = a->ipcheck;
    ASSERT_EQ(record->clients, 2);
    destroyuser(a);
    EXPECT_EQ(record->clients, 1);
    destroyuser(b);
    EXPECT_EQ(record->clients, 0);
}

TEST_F(Exit, TheHostLookupIsReleasedWithoutAReport)
{
    tuser* a = connection();
    tconnection& row = rowof(a);
    // A pending host lookup must not report after its user is gone: the callback is cleared and
    // the lookup freed.
    auto* lookup = new tdnsasync;
    bool reported = false;
    lookup->onrequestdone = [&reported](tdnsasync*, std::uint16_t) { reported = true; };
    row.dns = lookup;
    destroyuser(a);
    EXPECT_EQ(row.dns, nullptr);
    EXPECT_TRUE(lookup->released);  // freed by a queued task
    EXPECT_FALSE(lookup->onrequestdone);
    EXPECT_FALSE(reported);
}

// ---- A client's departure ----------------------------------------------------

TEST_F(Exit, ClientQuitGoesToServersChannelsAndOperators)
{
    // Two links, an operator, two local clients sharing two channels, a remote client behind hub,
    // and an invite to a channel that only bob is in.
    tuser* hub = link("hub.example.net", 5, 1);
    tuser* leaf = link("leaf.example.net", 6, 2);
    tuser* op = oper("Boss", 1);
    tuser* alice = localclient("alice", 2);
    tuser* bob = localclient("bob", 3);
    tuser* remote = remoteclient("remote", hub, 1);
    tchannel* first = channel({alice, bob, remote});
    tchannel* second = channel({alice, bob});
    addinvite(alice, channel({bob}));
    // Drains the operator's earlier notices so only the exit notice is compared.
    queued(op);

    alice->quitreason = "Quit: gone";
    setflags(alice->flags, ufnoclosingtext);
    destroyuser(alice);

    // Once to each link (this server's own client excludes none).
    EXPECT_EQ(queued(hub), "AAAAC Q :Quit: gone\n");
    EXPECT_EQ(queued(leaf), "AAAAC Q :Quit: gone\n");
    // Once to bob although two channels are shared.
    EXPECT_EQ(queued(bob), ":alice!ident@alice.example.org QUIT :Quit: gone\r\n");
    EXPECT_EQ(queued(op),
              ":me.example.net NOTICE * :*** Notice -- Client exiting: alice (ident@alice.example.org) "
              "[Quit: gone] [10.0.0.1]\r\n");
    EXPECT_EQ(whowas, std::vector<std::string>{"alice"});
    EXPECT_EQ(first->membercount, 2);
    EXPECT_EQ(second->membercount, 1);
    EXPECT_EQ(finduserchan(bob, second)->user, bob);
    EXPECT_EQ(finduser("alice"), nullptr);

    // A remote client's Q goes to every link but its own.
    remote->quitreason = "Quit: later";
    destroyuser(remote);
    EXPECT_EQ(queued(hub), "");
    EXPECT_EQ(queued(leaf), "AFAAB Q :Quit: later\n");
    EXPECT_EQ(queued(bob), ":remote!remote@remote.example.com QUIT :Quit: later\r\n");
    EXPECT_EQ(queued(op), "");  // only local clients are announced
}

TEST_F(Exit, NoServerQuitStillTellsTheChannels)
{
    tuser* hub = link("hub.example.net", 5, 1);
    tuser* alice = localclient("alice", 2);
    tuser* remote = remoteclient("remote", hub, 1);
    tuser* leaf = link("leaf.example.net", 6, 2);
    channel({alice, remote});
    remote->quitreason = "Killed (Boss (bye))";
    // ufnoserverquit stops the Q to the links, but local channel members still see the QUIT.
    setflags(remote->flags, ufnoserverquit);
    destroyuser(remote);
    EXPECT_EQ(queued(leaf), "");
    EXPECT_EQ(queued(alice), ":remote!remote@remote.example.com QUIT :Killed (Boss (bye))\r\n");
}

TEST_F(Exit, BeforeTheServerStartedNothingIsAnnounced)
{
    tuser* hub = link("hub.example.net", 5, 1);
    tuser* op = oper("Boss", 1);
    tuser* alice = localclient("alice", 2);
    channel({alice, op});
    queued(op);
    // With serverstarted false, no Q, notice or channel QUIT goes out, yet the whowas hook still
    // runs, alice leaves #c1 and her local count is removed; 1 remains for op.
    serverstarted = false;
    alice->quitreason = "Shutting down";
    destroyuser(alice);
    EXPECT_EQ(queued(hub), "");
    EXPECT_EQ(queued(op), "");
    EXPECT_EQ(whowas, std::vector<std::string>{"alice"});
    EXPECT_EQ(finduserchan(op, findchannel("#c1"))->user, op);
    EXPECT_EQ(findchannel("#c1")->membercount, 1);
    EXPECT_EQ(localusercount, 1);
}

// ---- A server's departure ----------------------------------------------------

class Netsplit : public Exit {
protected:
    // me - hub - mid - far, with clients on hub, mid and far; leaf is a second
    // link that sees the split from outside; alice is local and shares a
    // channel with every client behind hub.
    void build()
    {
        // hub and leaf are links in slots 1 and 2. mid and far inherit hub's route and slot, and
        // every client behind hub shares a channel with alice.
        hub = link("hub.example.net", 5, 1);
        leaf = link("leaf.example.net", 6, 2);
        mid = remoteserver("mid.example.net", 7, hub);
        far = remoteserver("far.example.net", 8, mid);
        op = oper("Boss", 1);
        alice = localclient("alice", 2);
        onhub = remoteclient("onhub", hub, 1);
        onmid = remoteclient("onmid", mid, 1);
        onfar = remoteclient("onfar", far, 1);
        onleaf = remoteclient("onleaf", leaf, 1);
        shared = channel({alice, onhub, onmid, onfar, onleaf});
        queued(op);
    }

    // Set by build(); they stay null in tests that do not call it.
    tuser *hub = nullptr, *leaf = nullptr, *mid = nullptr, *far = nullptr, *op = nullptr, *alice = nullptr;
    tuser *onhub = nullptr, *onmid = nullptr, *onfar = nullptr, *onleaf = nullptr;
    tchannel* shared = nullptr;
};

TEST_F(Netsplit, ADroppedLinkTakesEverythingBehindIt)
{
    build();
    // hub's row is read before destroyuser, because the exit releases the user.
    const std::int32_t hubslot = hub->connindex;
    tserver* hubserver = hub->server;
    const std::int64_t linkts = hubserver->linkts;
    hub->quitreason = "Ping Timeout";
    destroyuser(hub);

    // The dropped link itself is written to at once, with an SQ naming this server and timestamp
    // 0. leaf gets a queued SQ naming hub with hub's linkts (t0-99).
    EXPECT_EQ(written(hubslot), "AA SQ me.example.net 0 :Ping Timeout\n");
    // One SQ for the whole split, no Q lines.
    EXPECT_EQ(queued(leaf), "AA SQ hub.example.net " + inttostr(linkts) + " :Ping Timeout\n");
    EXPECT_EQ(queued(op),
              ":me.example.net NOTICE * :*** Notice -- Link with hub.example.net cancelled: Ping Timeout\r\n"
              ":me.example.net NOTICE * :*** Notice -- Net break: me.example.net hub.example.net (Ping Timeout)\r\n");
    // One QUIT for each client behind hub, with both server names as the reason. Their order is
    // not fixed, so each line is counted rather than matched in place.
    const std::vector<std::string> quits = lines(queued(alice));
    EXPECT_EQ(quits.size(), 3u);
    for (const char* who : {"onhub!remote@onhub", "onmid!remote@onmid", "onfar!remote@onfar"})
        EXPECT_EQ(countof(quits, ":" + std::string(who) + ".example.com QUIT :me.example.net hub.example.net\r\n"), 1u)
            << who;

    for (const char* name : {"hub.example.net", "mid.example.net", "far.example.net", "onhub", "onmid", "onfar"})
        EXPECT_EQ(finduser(name), nullptr) << name;
    // The numerics 5, 7 and 8 of hub, mid and far are all freed. Only me and leaf remain as
    // servers, and shared keeps alice and onleaf with no member left counted against link slot 1.
    EXPECT_EQ(serversbynumeric[5], nullptr);
    EXPECT_EQ(serversbynumeric[7], nullptr);
    EXPECT_EQ(serversbynumeric[8], nullptr);
    EXPECT_EQ(linkslots[1], nullptr);
    EXPECT_EQ(servercount, 2);
    EXPECT_EQ(localservercount, 1);
    EXPECT_EQ(globalusercount, 3);  // Boss, alice, onleaf
    EXPECT_TRUE(inuserlist(onleaf));
    EXPECT_EQ(finduser("leaf.example.net"), leaf);
    EXPECT_EQ(shared->membercount, 2);  // alice and onleaf
    EXPECT_EQ(shared->linkcounts[1], 0);
}

TEST_F(Netsplit, HeadInSandHidesTheServerNames)
{
    // HeadInSand must be set before build so the split QUITs use the masked reason instead of the
    // two server names.
    HeadInSand = true;
    build();
    hub->quitreason = "Ping Timeout";
    destroyuser(hub);
    const std::vector<std::string> quits = lines(queued(alice));
    ASSERT_EQ(quits.size(), 3u);
    for (const std::string& q : quits) EXPECT_NE(q.find(" QUIT :*.net *.split\r\n"), std::string::npos) << q;
}

TEST_F(Netsplit, ARemoteServerSplitsOffBehindItsLink)
{
    build();
    // mid's linkts is t0-50, set in remoteserver.
    const std::int64_t linkts = mid->server->linkts;
    mid->quitreason = "Read error";
    // The SQ comes from hub (prefix AF), the server mid was behind. hub itself is left out because
    // mid's route is hub's link. Only onmid and onfar quit, giving alice two lines.
    destroyuser(mid);
    // Every link but the one mid lies behind gets the SQ from mid's uplink.
    EXPECT_EQ(queued(leaf), "AF SQ mid.example.net " + inttostr(linkts) + " :Read error\n");
    EXPECT_EQ(queued(hub), "");
    EXPECT_EQ(queued(op),
              ":me.example.net NOTICE * :*** Notice -- Net break: hub.example.net mid.example.net "
              "(Read error)\r\n");
    EXPECT_EQ(finduser("far.example.net"), nullptr);
    EXPECT_EQ(finduser("onfar"), nullptr);
    EXPECT_EQ(finduser("onhub"), onhub);
    EXPECT_EQ(lines(queued(alice)).size(), 2u);
}

TEST_F(Netsplit, ASquitAlreadySentIsNotSentAgain)
{
    build();
    // sfsquitdone marks the SQ as already sent, so leaf gets none.
    setflags(hub->server->flags, sfsquitdone);
    hub->quitreason = "SQUIT by Boss";
    destroyuser(hub);
    EXPECT_EQ(queued(leaf), "");
}

// ---- Outgoing links ------------------------------------------------------------

TEST_F(Exit, AFailedConnectTellsTheOperatorWhoAsked)
{
    tuser* boss = oper("Boss", 1);
    queued(boss);
    for (bool asked : {true, false}) {
        // Each pass builds a fresh outgoing connection. The first names boss as requester and
        // expects a direct NOTICE; the second has none and expects a server notice to everyone.
        tuser* out = connection("10.0.0.7");
        // Before its connect finished: no local connection yet.
        clearflags(out->flags, uflocal);
        --unknowncount;
        --connectioncount;
        setflags(out->flags, ufoutgoing);
        tconnection& row = rowof(out);
        row.linkname = "hub.example.net";
        if (asked) {
            row.requester = boss;
            row.requesternumeric = boss->numeric;
            row.requesterslot = boss->connindex;
        }
        out->quitreason = "Connection refused";
        destroyuser(out);
        EXPECT_FALSE(row.inuse);
        EXPECT_TRUE(row.releasequeued);
        if (asked)
            EXPECT_EQ(queued(boss), ":me.example.net NOTICE Boss :*** Connection failed: Connection refused\r\n");
        else
            EXPECT_EQ(queued(boss),
                      ":me.example.net NOTICE * :*** Notice -- Connection to hub.example.net failed: "
                      "Connection refused\r\n");
    }
    EXPECT_EQ(connectioncount, 1);
    EXPECT_EQ(unknowncount, 0);
}

TEST_F(Exit, ARequesterWhoLeftIsNotConfusedWithTheSlotsNextUser)
{
    tuser* boss = oper("Boss", 1);
    tuser* other = oper("Other", 2);
    queued(other);
    tuser* out = connection("10.0.0.7");
    setflags(out->flags, ufoutgoing);
    tconnection& row = rowof(out);
    row.linkname = "hub.example.net";
    row.requester = boss;
    row.requesternumeric = boss->numeric;
    // The numeric is boss's but the slot holds other. The mismatch makes the exit treat the
    // requester as gone, so other gets the general server notice rather than a direct one.
    row.requesterslot = other->connindex;  // the slot now holds someone else
    out->quitreason = "Connection timed out";
    destroyuser(out);
    EXPECT_EQ(queued(other),
              ":me.example.net NOTICE * :*** Notice -- Connection to hub.example.net failed: "
              "Connection timed out\r\n");
}

// A remote operator's requester slot holds the server link it asked through:
// the notice goes there while the operator is still known behind it.
TEST_F(Exit, AFailedConnectReachesARemoteOperatorThroughItsRoute)
{
    tuser* hub = link("hub.example.net", 5, 1);
    tuser* leaf = link("leaf.example.net", 6, 2);
    tuser* watcher = oper("Watch", 1);
    struct tcase {
        const char* what;
        bool quits;        // the operator left before the attempt failed
        bool rerouted;     // the slot of the route it asked through
        const char* addr;  // the C: line's address, unresolved ("" no target)
        std::string tohub;
        std::string snotice;
    };
    const std::string failed = "Connection to far.example.net";
    // The expected lines show the target written as address:port, with an IPv6 address in brackets
    // ("::1" becomes "[0::1]:4400"), an unresolved name used as it stands, and no part at all
    // without a target. When the operator has quit or the slot is not its route, the failure goes
    // to local operators as a server notice instead of an O line through hub.
    for (const tcase& t : {
             tcase{"still there", false, false, "10.0.0.9",
                   "AA O AFAAB :*** Connection failed: Connection refused (10.0.0.9:4400)\n", ""},
             tcase{"IPv6 address", false, false, "::1",
                   "AA O AFAAB :*** Connection failed: Connection refused ([0::1]:4400)\n", ""},
             tcase{"no target", false, false, "", "AA O AFAAB :*** Connection failed: Connection refused\n", ""},
             tcase{"name not resolved", false, false, "far.example.net",
                   "AA O AFAAB :*** Connection failed: Connection refused (far.example.net:4400)\n", ""},
             tcase{"gone", true, false, "10.0.0.9", "", failed + " (10.0.0.9:4400) failed: Connection refused"},
             tcase{"other route", false, true, "", "", failed + " failed: Connection refused"},
         }) {
        SCOPED_TRACE(t.what);
        tuser* remo = remoteclient("remo", hub, 1);
        remo->modes |= umodeo;
        tuser* out = connection("10.0.0.7");
        setflags(out->flags, ufoutgoing);
        tconnection& row = rowof(out);
        row.linkname = "far.example.net";
        // An empty addr leaves the socket without a target.
        if (*t.addr) {
            row.socket->target().addr = t.addr;
            row.socket->target().port = "4400";
        }
        row.requester = remo;
        row.requesternumeric = remo->numeric;
        // The requester slot is hub's row, through which remo is known, or leaf's, through which
        // it is not.
        row.requesterslot = t.rerouted ? leaf->connindex : hub->connindex;
        if (t.quits) {
            remo->quitreason = "bye";
            destroyuser(remo);
        }
        // Drains the links and the watcher, so the checks below see only what the failed connect
        // sent.
        queued(hub);
        queued(leaf);
        queued(watcher);
        out->quitreason = "Connection refused";
        destroyuser(out);
        EXPECT_EQ(queued(hub), t.tohub);
        EXPECT_EQ(queued(leaf), "");
        EXPECT_EQ(queued(watcher),
                  t.snotice.empty() ? "" : ":me.example.net NOTICE * :*** Notice -- " + t.snotice + "\r\n");
        // remo is removed at the end of each pass so the next case can reuse its index 1 and nick.
        if (!t.quits) destroyuser(remo);
    }
}

// ---- Destroying twice --------------------------------------------------------

TEST_F(Exit, DestroyWhileTheExitRunsDoesNothing)
{
    tuser* alice = localclient("alice", 1);
    // ufdestroying marks an exit in progress. destroyuser then leaves the user listed, counted and
    // in its row. The flag is cleared afterwards so TearDown can destroy the user.
    setflags(alice->flags, ufdestroying);
    destroyuser(alice);
    EXPECT_TRUE(inuserlist(alice));
    EXPECT_EQ(localusercount, 1);
    EXPECT_TRUE(rowof(alice).inuse);
    clearflags(alice->flags, ufdestroying);
}

TEST_F(Exit, AServerDestroyedAgainFromInsideItsSplitDoesNothing)
{
    tuser* hub = link("hub.example.net", 5, 1);
    remoteclient("one", hub, 1);
    remoteclient("two", hub, 2);
    // The pointer is static so the lambda captures nothing.
    static tuser* again = nullptr;
    again = hub;
    // During hub's split the hook calls destroyuser on hub again for each client removed. The
    // expectations show those calls do nothing: both clients are recorded once, and the counts
    // fall once.
    hooks.addwhowas = [](tuser* u) {
        whowas.push_back(u->name);
        destroyuser(again);  // a handler ending the link while it already goes
    };
    hub->quitreason = "Ping Timeout";
    destroyuser(hub);
    EXPECT_EQ(whowas.size(), 2u);
    EXPECT_EQ(finduser("hub.example.net"), nullptr);
    EXPECT_EQ(servercount, 1);
    EXPECT_EQ(globalusercount, 0);
}

TEST_F(Exit, AQueuedDestroyOfTheSlotFindsNoUser)
{
    tuser* alice = localclient("alice", 1);
    const std::int32_t slot = alice->connindex;
    // The peer closed: the close event queues the destruction...
    ::close(peers[slot]);
    peers.erase(slot);
    rowof(alice).socket->close();
    ASSERT_TRUE(alice->flags & uflinkclosing);
    // ...and a command ends the user before that task runs.
    alice->quitreason = "Killed";
    // The user is ended directly before the queued task runs. That clears the row's user, so the
    // task later finds none and localusercount stays at 0 instead of being lowered a second time.
    destroyuser(alice);
    EXPECT_EQ(conntable[static_cast<std::size_t>(slot)].user, nullptr);
    EXPECT_EQ(localusercount, 0);
    stoploop();
    runloop();
    EXPECT_EQ(localusercount, 0);
}

}  // namespace
