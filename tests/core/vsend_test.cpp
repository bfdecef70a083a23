/*
 * Tests the output path of the server: how lines to local clients, remote clients and linked
 * servers are formatted, cut, queued per connection, counted against per-row and total send queue
 * limits, and written by a queued flush task. The Send fixture builds the local server me and
 * connects each test user over a Unix socket pair whose far end the test reads with non-blocking
 * recv. It also records the order in which sockets write. runtasks runs one pass of the event
 * loop, enough for the flush task, while pump runs it until a timer set to 30 stops it, so queued
 * bytes drain. Later sections cover numeric and notice replies, channel and server fan-out, the
 * flush pacer and list replies filled to a byte limit.
 */
#include "core/vsend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtraffic.h"
#include "core/vuser.h"
#include "eventloop/qsignal.h"
#include "tests/core/testsupport.h"

namespace {

// ---- Sockets whose writes the tests watch -----------------------------------

std::vector<int> writeorder;  // slots in the order their sockets wrote

// A socket whose send raises, as a failing system call would.
class throwingsocket : public TQsocket {
public:
    // Every send raises ESocketException with this text, so the flush's handling of a failed write
    // can be checked; the text reappears inside the notice expected by
    // AFailedWriteIsReportedAndTheFlushGoesOn.
    int32_t send(const char*, int32_t) override { throw ESocketException("error 32"); }
};

class Send : public ::testing::Test {
protected:
    // Resets every global the send code reads or counts into, so each test starts with empty
    // queues, zeroed counters and a fresh connection table; initconnectiontable runs after
    // MaxClients is set because the table is built from it.
    void SetUp() override
    {
        exitloop = false;
        // SIGPIPE, whose default action ends the process, is handed to catchsignal before any
        // socket pair is written.
        catchsignal(SIGPIPE);
        MaxClients = 10;
        MaxTotalSendq = 30000000;
        LookupNotice = true;
        DNSlookup = Ident = false;  // the lookups have tests of their own
        ShortNumerics = false;
        initconnectiontable();
        totalsendq = 0;
        peaksendq = 0;
        trafficout = tkbcount{};
        writeorder.clear();
        keepemptychannels = false;

        // me is the local server: its server record is its own uplink and sits in link slot 0,
        // with highestlinkslot at 0 until link() adds more.
        me = tuser::create();
        me->setnick("irc.test.net");
        newserver(me, 1, 511, nullptr);
        me->server->uplink = me->server;
        linkslots.fill(nullptr);
        linkslots[0] = me->server;
        highestlinkslot = 0;
    }

    void TearDown() override
    {
        // The order matters: tasks the test left queued run before users and channels are
        // destroyed, and a second pass lets the slot releases hand the sockets to the loop before
        // they are deleted and the peer ends closed.
        runtasks();  // pending flushes and destructions
        destroyallusers();
        while (channellist) channellist->destroy();
        runtasks();                                      // the slot releases hand the sockets to the loop
        for (TQsocket* socket : sockets) delete socket;  // outside their events
        for (int fd : peers)
            if (fd >= 0) ::close(fd);
        // Clears any flush marks left on rows so the next test's flush list starts empty.
        for (std::int32_t i = 0; i < conntablelen; ++i) unmarkflush(i);
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        conntable.clear();
        exitloop = false;
    }

    // A local connection on a socket pair; the test reads the other end.
    tuser* connect(const std::string& name, std::uint32_t flags, std::unique_ptr<TQsocket> socket = nullptr)
    {
        // fds[0] becomes the server side of the connection and fds[1] is kept in peers at the
        // user's slot; a caller may pass its own TQsocket subclass to change what send does.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        if (!socket) socket = std::make_unique<TQsocket>();
        socket->attachfd(fds[0]);
        // Each write records the socket's Tag before the normal byte accounting runs;
        // FlushWritesServerLinksFirstThenTheNewestMarkedRows compares these tags with connindex
        // values.
        socket->onsenddata = [](tqasio* sender, std::int32_t n) {
            writeorder.push_back(sender->Tag);
            tsc::onsenddata(sender, n);
        };
        tuser* u = tuser::create();
        u->setnick(name);
        u->username = "id";
        u->host = name + ".example";
        // uflocal is added to whatever flags the caller gives, so each user made here is local.
        u->flags = flags | uflocal;
        u->server = me->server;
        const std::int32_t slot = putonfreerow(u, socket.get());
        // A high per-row limit, so only tests that lower maxsendq reach it.
        conntable[static_cast<std::size_t>(slot)].maxsendq = 100000;
        // The fixture owns the socket from here on through the raw pointer in sockets, which
        // TearDown deletes.
        sockets.push_back(socket.release());
        // peers grows with -1 for slots not yet seen, and TearDown skips those when closing.
        if (peers.size() <= static_cast<std::size_t>(slot)) peers.resize(static_cast<std::size_t>(slot) + 1, -1);
        peers[static_cast<std::size_t>(slot)] = fds[1];
        return u;
    }

    // A registered local client; connect with flags 0 gives a connection still registering.
    tuser* client(const std::string& nick) { return connect(nick, ufregistered); }

    // A directly linked server on link slot linkslot.
    tuser* link(const std::string& name, std::int32_t numeric, std::int32_t linkslot)
    {
        // A link is a connection whose user becomes a server below me; its slot and
        // highestlinkslot decide which link slots the server fan-out walks.
        tuser* u = connect(name, 0);
        newserver(u, numeric, 4095, me->server);
        u->server->slot = linkslot;
        linkslots[static_cast<std::size_t>(linkslot)] = u->server;
        highestlinkslot = std::max(highestlinkslot, linkslot);
        return u;
    }

    // A client of a server behind link.
    tuser* remote(const std::string& nick, tuser* server, const std::string& numeric)
    {
        // No connection of its own: route is the link's user, so lines to this user go out on the
        // link's socket in the server form, addressed by numeric.
        tuser* u = tuser::create();
        u->setnick(nick);
        u->username = "rid";
        u->host = nick + ".remote";
        u->flags = ufregistered;
        u->numeric = numeric;
        u->server = server->server;
        u->route = server->route;
        return u;
    }

    // A channel with the given members (flags: mf... bits).
    tchannel* channel(const std::string& name, std::initializer_list<std::pair<tuser*, std::uint32_t>> members)
    {
        // Each adduserchan result takes the member flags given, such as mfop or mfhidden.
        tchannel* c = newchannel();
        setchannelname(c, name);
        for (const auto& [u, flags] : members) adduserchan(u, c)->flags = flags;
        return c;
    }

    tconnection& row(const tuser* u) { return conntable[static_cast<std::size_t>(u->connindex)]; }

    // Everything the peer of u's connection has received so far.
    std::string received(const tuser* u) { return received(u->connindex); }
    // The same for the connection of slot, also once its user is gone.
    std::string received(std::int32_t slot)
    {
        std::string all;
        char buffer[4096];
        // Reads without blocking until recv returns 0 or -1 (EAGAIN on an empty pair), so it
        // returns at once and consumes what it read: a second call sees only newer bytes.
        for (;;) {
            const ssize_t n = ::recv(peers[static_cast<std::size_t>(slot)], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

    // Fills the kernel's buffers of u's socket pair with "f" bytes, as a
    // client that stopped reading leaves them; returns how many it took.
    std::size_t stopreading(const tuser* u)
    {
        // Writes from the server side's descriptor until the kernel refuses under MSG_DONTWAIT;
        // since nobody reads the peer, later writes of the server find no room and stay queued,
        // and the count lets a test check the peer got only the filler.
        const int fd = row(u).socket->fdhandleout;
        const std::string filler(4096, 'f');
        std::size_t taken = 0;
        for (ssize_t n; (n = ::send(fd, filler.data(), filler.size(), MSG_DONTWAIT)) > 0;)
            taken += static_cast<std::size_t>(n);
        return taken;
    }

    // One batch of queued tasks, without waiting for descriptors.
    static void runtasks()
    {
        // With exitloop set, runloop stops after its first pass, which runs the queued tasks such
        // as the flush; the saved value is put back.
        const bool saved = exitloop;
        exitloop = true;
        runloop();
        exitloop = saved;
    }

    // Tasks and descriptor writes until nothing is left, bounded in time.
    static void pump()
    {
        // The timer ends the loop after an interval of 30, giving sockets time to drain their
        // queues; the timer is freed when the unique_ptr leaves scope.
        auto stop = std::make_unique<tqtimer>();
        stop->interval = 30;
        stop->ontimer = [](tqtimer*) { stoploop(); };
        runloop();
        // Cleared so a later runtasks saves false and a later pump is not stopped at once.
        exitloop = false;
    }

    std::vector<TQsocket*> sockets;  // freed by TearDown
    std::vector<int> peers;
};

// ---- Line forms --------------------------------------------------------------

TEST_F(Send, RepliesAndCommandsTakeTheFormOfTheirTarget)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, "ACAAB");

    // Each row sends one line and names the connection it must arrive on: local alice gets the
    // client form ending in CR LF, while bob is reached through hub in the server form ending in
    // LF.
    struct row {
        bool fromme;
        tuser* source;
        tuser* target;
        std::int32_t code;
        std::string text;
        tuser* wire;
        std::string expected;
    };
    // The empty-text rows show two rules: a reply keeps the space after its target, a command
    // drops it.
    const std::vector<row> rows = {
        {true, nullptr, alice, 1001, ":Welcome", alice, ":irc.test.net 001 alice :Welcome\r\n"},
        {true, nullptr, bob, 1001, ":Welcome", hub, "AB 001 ACAAB :Welcome\n"},
        {true, nullptr, alice, 1001, "", alice, ":irc.test.net 001 alice \r\n"},
        {true, nullptr, bob, 1001, "", hub, "AB 001 ACAAB \n"},
        {false, bob, alice, 0, ":hi there", alice, ":bob!rid@bob.remote PRIVMSG alice :hi there\r\n"},
        {false, alice, bob, 0, ":hi", hub, "ABAAA P ACAAB :hi\n"},
        {false, bob, alice, 0, "", alice, ":bob!rid@bob.remote PRIVMSG alice\r\n"},
        {false, alice, bob, 2, "", hub, "ABAAA O ACAAB\n"},
    };
    // Set before the loop so alice's server-form prefix carries this numeric in the P and O rows.
    alice->numeric = "ABAAA";
    for (const row& r : rows) {
        if (r.fromme)
            sendfromme(r.target, r.code, r.text);
        else
            sendcmd(r.source, r.target, r.code, r.text);
        // Each line is pumped and read at once, so received holds only this row's output.
        pump();
        EXPECT_EQ(received(r.wire), r.expected);
    }
}

TEST_F(Send, PrefixesOfBothLineForms)
{
    tuser* alice = client("alice");
    alice->numeric = "ABAAA";
    alice->virthost = "hidden.example";
    alice->flags |= ufhosthidden;
    // The server form is numeric, command and a space; me's numeric is AB.
    EXPECT_EQ(p10prefix(alice, "P"), "ABAAA P ");
    EXPECT_EQ(p10prefix(me, "SQ"), "AB SQ ");
    // With ufhosthidden set the client prefix shows virthost instead of host, and me's prefix has
    // only its name, without user or host.
    EXPECT_EQ(clientprefix(alice, "JOIN"), ":alice!id@hidden.example JOIN ");
    EXPECT_EQ(clientprefix(me, "NOTICE"), ":irc.test.net NOTICE ");
}

TEST_F(Send, ALineIsCutAtItsFirstLineBreakOrNul)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    using namespace std::string_literals;
    // The kept part ends before the first CR, LF or NUL; a line starting with CR LF keeps nothing
    // but still goes out as a bare line end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PRIVMSG alice :hi\r\nQUIT :bye"s, "PRIVMSG alice :hi"s},
        {"PRIVMSG alice :hi\nQUIT"s, "PRIVMSG alice :hi"s},
        {"PRIVMSG alice :hi\rKILL"s, "PRIVMSG alice :hi"s},
        {"PRIVMSG alice :h\0i\r\n"s, "PRIVMSG alice :h"s},
        {"\r\nQUIT"s, ""s},
    };
    for (const auto& [line, kept] : cases) {
        sendline(alice, line);
        sendline(hub, line);
        pump();
        EXPECT_EQ(received(alice), kept + "\r\n");
        EXPECT_EQ(received(hub), kept + "\n");
        // Nothing of either line stays counted once the pump has written them.
        EXPECT_EQ(totalsendq, 0);
    }
}

TEST_F(Send, LinesToClientsFitIn512BytesServerLinesAreKept)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    // 509 and 510 pass whole to alice, while 511 and 700 are cut to 510, so the line with CR LF is
    // 512 bytes; the hub gets each line whole with LF.
    for (std::size_t length : {509u, 510u, 511u, 700u}) {
        const std::string line(length, 'x');
        sendline(alice, line);
        sendline(hub, line);
        pump();
        const std::string got = received(alice);
        EXPECT_EQ(got, std::string(std::min<std::size_t>(length, 510), 'x') + "\r\n") << length;
        EXPECT_LE(got.size(), 512u);
        EXPECT_EQ(received(hub), line + "\n") << length;
    }
}

TEST_F(Send, ARelayedMessageToAClientIsCutTo512Bytes)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, "ACAAB");
    // Fits a server line, but not the longer client form.
    const std::string text = ":" + std::string(490, 'y');
    // The client form is the 35-byte prefix up to the text's colon plus 490 y's, 525 bytes, so it
    // is cut to 510 and CR LF brings it to 512.
    sendcmd(bob, alice, 0, text);
    pump();
    const std::string got = received(alice);
    ASSERT_EQ(got.size(), 512u);
    EXPECT_EQ(got.substr(0, 35), ":bob!rid@bob.remote PRIVMSG alice :");
    EXPECT_EQ(got.substr(510), "\r\n");
}

// ---- Queueing and flushing ---------------------------------------------------

TEST_F(Send, SmallRepliesWaitForTheFlushTaskAndAreAccounted)
{
    tuser* alice = client("alice");
    sendline(alice, "one");
    sendline(alice, "two");
    // Each line is counted with its CR LF, 5 + 5 = 10 bytes, in the row, in queuedbytes and in the
    // total; me has no connection, so 0.
    EXPECT_EQ(row(alice).sendq, 10);
    EXPECT_EQ(queuedbytes(alice), 10);
    EXPECT_EQ(queuedbytes(me), 0);
    EXPECT_EQ(totalsendq, 10);
    EXPECT_EQ(peaksendq, 10);
    // Below the immediate-write size nothing is written yet; the flush is only scheduled.
    EXPECT_TRUE(flushqueued);
    EXPECT_EQ(received(alice), "");

    // The flush task writes both lines, clears the row's pending write and flush-list node, and
    // adds the 10 bytes to trafficout, while peaksendq keeps its high mark.
    runtasks();
    EXPECT_EQ(received(alice), "one\r\ntwo\r\n");
    EXPECT_EQ(row(alice).sendq, 0);
    EXPECT_EQ(totalsendq, 0);
    EXPECT_FALSE(row(alice).writepending);
    EXPECT_FALSE(flushqueued);
    EXPECT_EQ(row(alice).flushnode, nullptr);
    EXPECT_EQ(trafficout.bytes, 10);
    EXPECT_EQ(peaksendq, 10);
}

TEST_F(Send, A1460ByteQueueIsWrittenAtOnce)
{
    tuser* alice = client("alice");
    const std::string line(98, 'z');  // 100 bytes with CR LF
    // 14 lines of 100 plus 59 for the 57 z's with CR LF make 1459; the empty line below adds 2 for
    // 1461.
    for (int i = 0; i < 14; ++i) sendline(alice, line);
    sendline(alice, std::string(57, 'z'));
    EXPECT_EQ(received(alice), "") << "1459 bytes wait for the flush";
    sendline(alice, "");  // 1461
    // The kernel may take only part of the immediate write, so the test checks the start here and,
    // after the pump, that both parts make up 1461.
    const std::string now = received(alice);
    EXPECT_FALSE(now.empty());
    EXPECT_EQ(now.substr(0, 100), line + "\r\n");
    pump();
    EXPECT_EQ(now.size() + received(alice).size(), 1461u);
    EXPECT_EQ(totalsendq, 0);

    tuser* carol = client("carol");
    for (int i = 0; i < 14; ++i) sendline(carol, line);
    // 1400 + 60 = 1460 is written at once, so the threshold includes 1460 itself.
    sendline(carol, std::string(58, 'z'));  // exactly 1460
    EXPECT_FALSE(received(carol).empty());
    pump();
    EXPECT_EQ(totalsendq, 0);
    EXPECT_FALSE(row(alice).writepending);
}

TEST(FlushPacer, ARoundPausesTheNextForAThirdOfItsTimeOnRowsItRewrote)
{
    using namespace std::chrono_literals;
    using clock = tflushpacer::clock;
    // The cases bear out a pause of work / 3 scaled by rewritten / written, counted from end and
    // shortened by later: 30 ms × 1000/1000 / 3 = 10 ms, 4 ms later leaves 6 ms, and half
    // rewritten gives 5 ms. A pause under a millisecond, such as 999 us from 2999 us or 400 us
    // from 12 ms on a tenth, comes out as zero.
    const clock::time_point end = clock::now();
    struct {
        clock::duration work;
        std::int32_t written, rewritten;
        clock::duration later;  // when the next flush is due, after the round's end
        clock::duration wait;
    } cases[] = {
        {30ms, 1000, 1000, 0us, 10ms},  // one channel of a thousand members
        {30ms, 1000, 1000, 4ms, 6ms},   // what is left of the pause
        {30ms, 1000, 1000, 10ms, 0us},  // the pause is over
        {30ms, 1000, 0, 0us, 0us},      // other rows than the round before
        {30ms, 1000, 500, 0us, 5ms},    // half of them rewritten
        {3ms, 100, 100, 0us, 1ms},      //
        {2999us, 100, 100, 0us, 0us},   // shorter than a millisecond's pause
        {12ms, 100, 10, 0us, 0us},      // a tenth rewritten: 400 us
        {0us, 0, 0, 0us, 0us},          // a round that wrote nothing
    };
    for (const auto& c : cases) {
        tflushpacer pacer;
        pacer.roundended(c.work, c.written, c.rewritten, end);
        EXPECT_EQ(pacer.wait(end + c.later), c.wait)
            << std::chrono::duration_cast<std::chrono::microseconds>(c.work).count() << " us on " << c.written
            << " rows, " << c.rewritten << " rewritten; due "
            << std::chrono::duration_cast<std::chrono::microseconds>(c.later).count() << " us later";
    }

    tflushpacer pacer;
    // Sets up a 10 ms pause; the short round after it earns none.
    pacer.roundended(30ms, 1000, 1000, end);
    pacer.roundended(1ms, 1, 0, end + 1ms);
    EXPECT_EQ(pacer.wait(end + 1ms), 0us) << "a round without a pause ends the pause of the one before";
}

// A socket whose write turn keeps the processor busy for 40 ms, ten times
// what writing to a thousand members takes: the pause such a round earns
// (a third of it) then outlasts the delays of a loaded machine, sanitizer
// builds included, before the test's next flush.
class slowsocket : public TQsocket {
public:
    int32_t send(const char* data, int32_t length) override
    {
        timespec start;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        // Spins on the thread's CPU clock, not the wall clock, so time spent descheduled does not
        // count toward the 40 ms; only then is the data handed to the normal send.
        for (timespec now = start; (now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec < 40000000L;)
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return TQsocket::send(data, length);
    }
};

TEST_F(Send, ALongRoundThatRewroteItsRowsPausesTheNextFlush)
{
    // initconnectiontable is rerun so the table matches the new MaxClients.
    MaxClients = tflushpacer::fewestrows;  // room for a round that is timed
    initconnectiontable();
    tuser* busy = connect("busy", ufregistered, std::make_unique<slowsocket>());
    tuser* alice = client("alice");

    // Few rows: the round is not timed, however long it takes.
    for (const char* line : {"a", "b"}) {
        // Each of these rounds spends 40 ms on one slow row, yet with fewer than fewestrows rows
        // it is not timed, so alice's c goes out on the next pass.
        sendline(busy, line);
        runtasks();
    }
    sendline(alice, "c");
    runtasks();
    EXPECT_EQ(received(alice), "c\r\n") << "a round of few rows never pauses the next";

    std::vector<tuser*> members{busy};
    // busy plus clients up to fewestrows rows make a round that is timed, and busy's 40 ms makes
    // it long.
    while (members.size() < static_cast<std::size_t>(tflushpacer::fewestrows))
        members.push_back(client("m" + std::to_string(members.size())));
    const auto toall = [&](const char* line) {
        for (const tuser* m : members) sendline(m, line);
        runtasks();
    };
    toall("one");  // long, but the round before wrote none of them
    sendline(alice, "two");
    runtasks();
    EXPECT_EQ(received(alice), "two\r\n") << "no pause after a round of rows the one before did not write";

    // three follows a round that wrote only alice, so it earns no pause either; four rewrites the
    // same rows as three and earns about a third of its time.
    toall("three");
    toall("four");  // long, and the same rows again
    EXPECT_EQ(received(members.back()), "one\r\nthree\r\nfour\r\n");
    sendline(alice, "five");
    runtasks();
    EXPECT_EQ(received(alice), "") << "the flush waits for the end of the pause";
    EXPECT_TRUE(flushqueued);
    // six joins five while the flush waits, and pump lets the pause run out.
    sendline(alice, "six");
    pump();
    EXPECT_EQ(received(alice), "five\r\nsix\r\n") << "written together once the pause is over";
    EXPECT_FALSE(flushqueued);

    sendline(alice, "seven");  // that round was short: no pause
    runtasks();
    EXPECT_EQ(received(alice), "seven\r\n");
}

TEST_F(Send, QueueOverTheLimitIsDroppedAndClosedByTheNextFlush)
{
    tuser* alice = client("alice");
    tuser* carol = client("carol");
    row(alice).maxsendq = 100;
    // Alice's peer stops reading, so nothing more of hers leaves the process; carol's row is a
    // control that must come through.
    const std::size_t filler = stopreading(alice);
    const std::string line(58, 'q');  // 60 bytes
    sendline(carol, "kept");
    sendline(alice, line);
    sendline(alice, line);  // 120: over the limit, still queued
    EXPECT_EQ(row(alice).sendq, 120);
    // The check runs on the next line: 120 > 100 and the kernel takes nothing, so the row is
    // marked dead, its queue and the socket's sendq are emptied and late is dropped, leaving only
    // carol's 6 bytes in the total.
    sendline(alice, "late");  // finds the queue over the limit
    EXPECT_TRUE(row(alice).dead);
    EXPECT_EQ(row(alice).sendq, 0);
    EXPECT_EQ(sockets[0]->sendq.size, 0);
    EXPECT_EQ(totalsendq, 6);
    // A line to a dead row is not queued.
    sendline(alice, "more");
    EXPECT_EQ(row(alice).sendq, 0);

    flushall();  // what the flush task runs: it ends the dead row, later
    EXPECT_EQ(alice->quitreason, "Max SendQ exceeded");
    // The row still holds alice until the destruction task runs.
    EXPECT_EQ(row(alice).user, alice);
    const std::int32_t aliceslot = alice->connindex;
    runtasks();  // the queued destruction: alice is freed
    // conntable[0] is alice's row, the first connection made in this test.
    EXPECT_EQ(conntable[0].user, nullptr);
    EXPECT_EQ(received(carol), "kept\r\n");
    EXPECT_EQ(received(aliceslot), std::string(filler, 'f')) << "nothing of the dropped queue went out";
}

TEST_F(Send, AQueueOverTheLimitThatTheKernelTakesIsKept)
{
    // A client that reads: the burst passed the limit within one pass, but the
    // socket takes it all, so nothing is held against the limit.
    tuser* alice = client("alice");
    row(alice).maxsendq = 100;
    const std::string line(58, 'q');
    sendline(alice, line);
    sendline(alice, line);
    EXPECT_EQ(row(alice).sendq, 120);
    // Here the peer reads: the over-limit check finds the kernel takes the queued 120 bytes, so
    // the row lives and only late's 6 bytes stay queued.
    sendline(alice, "late");
    EXPECT_FALSE(row(alice).dead);
    EXPECT_EQ(row(alice).sendq, 6);
    flushall();
    EXPECT_EQ(received(alice), line + "\r\n" + line + "\r\nlate\r\n");
}

TEST_F(Send, TotalLimitDropsTheLargestClientQueue)
{
    MaxTotalSendq = 300;
    tuser* a = client("a");
    tuser* b = client("b");
    tuser* c = client("c");
    sendline(a, std::string(148, 'a'));  // 150
    sendline(b, std::string(198, 'b'));  // 200
    // peaksendq keeps the high mark of the total, 150 + 200.
    EXPECT_EQ(peaksendq, 350);
    // The total of 350 is over 300, so the largest client queue, b's 200, is dropped and c's 100
    // is then queued: 150 + 100 = 250.
    sendline(c, std::string(98, 'c'));  // finds the total over the limit
    EXPECT_TRUE(row(b).dead);
    EXPECT_FALSE(row(a).dead);
    EXPECT_FALSE(row(c).dead);
    EXPECT_EQ(row(c).sendq, 100);
    EXPECT_EQ(totalsendq, 250);
    sendline(c, "next");
    EXPECT_FALSE(row(a).dead) << "the total is within the limit again";
    // 250 + 6 for next stays within 300, so nothing is dropped, and the peak keeps 350.
    EXPECT_EQ(totalsendq, 256);
    EXPECT_EQ(peaksendq, 350);
}

TEST_F(Send, TotalLimitTakesTheLowestSlotAmongEqualQueuesAndDropsItsLine)
{
    MaxTotalSendq = 300;
    tuser* a = client("a");
    tuser* b = client("b");
    sendline(a, std::string(198, 'a'));
    sendline(b, std::string(198, 'b'));
    // Both queues hold 200; a has the lower slot and is dropped, and its own line lost goes with
    // it, leaving b's 200.
    sendline(a, "lost");
    EXPECT_TRUE(row(a).dead);
    EXPECT_FALSE(row(b).dead);
    EXPECT_EQ(row(a).sendq, 0);
    EXPECT_EQ(totalsendq, 200);
}

TEST_F(Send, TotalLimitNeverDropsServerLinksOrRegisteringConnections)
{
    MaxTotalSendq = 300;
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* newcomer = connect("", 0);
    tuser* alice = client("alice");
    // Hub lines end in LF, so 299 h's count 300; the newcomer's 98 n's with CR LF count 100.
    sendline(hub, std::string(299, 'h'));      // 300
    sendline(newcomer, std::string(98, 'n'));  // 400
    sendline(hub, "more");
    sendline(alice, "hello");
    EXPECT_FALSE(row(hub).dead);
    EXPECT_FALSE(row(newcomer).dead);
    EXPECT_FALSE(row(alice).dead);
    // 300 + 100, plus 5 for more with LF and 7 for hello with CR LF: well over 300, yet none of
    // the three rows is dropped.
    EXPECT_EQ(totalsendq, 300 + 100 + 5 + 7);
    pump();
    EXPECT_EQ(received(hub), std::string(299, 'h') + "\nmore\n");
    EXPECT_EQ(received(alice), "hello\r\n");
}

TEST_F(Send, FlushWritesServerLinksFirstThenTheNewestMarkedRows)
{
    tuser* a = client("a");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* b = client("b");
    sendline(a, "1");
    sendline(b, "2");
    sendline(hub, "3");
    runtasks();
    // The hub is written first though marked last; of the clients, b, marked after a, is written
    // before a.
    EXPECT_EQ(writeorder, (std::vector<int>{hub->connindex, b->connindex, a->connindex}));
}

TEST_F(Send, LinesToGoneOrForeignRowsAreDropped)
{
    tuser* alice = client("alice");
    tuser* ghost = tuser::create();  // claims alice's slot without being its user
    ghost->flags = uflocal | ufregistered;
    ghost->route = ghost;
    ghost->connindex = alice->connindex;
    // The lines below go nowhere: the ghost is not the user of the row it names, me has no
    // connection, and alice's row is no longer in use, so nothing is counted or scheduled.
    sendline(ghost, "not yours");
    sendline(me, "no connection");
    row(alice).inuse = false;
    sendline(alice, "closed");
    EXPECT_EQ(totalsendq, 0);
    EXPECT_FALSE(flushqueued);
    destroyuser(ghost);
}

TEST_F(Send, WrittenBytesOfAnUnusedRowAreNotCounted)
{
    tuser* alice = client("alice");
    sendline(alice, "x");
    row(alice).inuse = false;
    // Reports 3 written bytes on a row marked unused: the row's sendq and the total keep the 3
    // bytes of x with CR LF, and trafficout gains nothing.
    tsc::onsenddata(row(alice).socket, 3);
    EXPECT_EQ(row(alice).sendq, 3);
    EXPECT_EQ(totalsendq, 3);
    EXPECT_EQ(trafficout.bytes, 0);
    // Restored so TearDown finds the row as the fixture left it.
    row(alice).inuse = true;
}

TEST_F(Send, AFailedWriteIsReportedAndTheFlushGoesOn)
{
    // The working directory is moved to a temporary one named after the process id and put back at
    // the end.
    const auto old = std::filesystem::current_path();
    const auto dir = std::filesystem::temp_directory_path() / ("vsend_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);  // the log line lands here

    tuser* oper = client("oper");
    setsnomask(oper, snogeneral);
    tuser* broken = connect("broken", ufregistered, std::make_unique<throwingsocket>());
    // oper is marked first, so it is the next one after broken in the walk,
    // and the notice pushes it past the immediate-write size.
    for (int i = 0; i < 14; ++i) sendline(oper, std::string(98, 'o'));  // 1400 bytes
    sendline(broken, "x");
    // broken's send raises during the flush; the flush reports it as a server notice to oper and
    // goes on to write oper's queue.
    pump();

    const std::string got = received(oper);
    EXPECT_NE(got.find(":irc.test.net NOTICE * :*** Notice -- sending to connection " +
                       std::to_string(broken->connindex) + " raised exception: [error 32] [0]\r\n"),
              std::string::npos);
    // oper's row is off the flush list once the pump is done.
    EXPECT_EQ(row(oper).flushnode, nullptr);

    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

// ---- Errors and notices ------------------------------------------------------

TEST_F(Send, NumericRepliesTakeTheirTextFromTheNumericTable)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, "ACAAB");

    sendnumeric(alice, 401, "carol");
    sendnumeric(alice, 481);
    sendnumeric(alice, 441, "carol #c");
    sendnumeric(alice, 515, "x");  // no text in the table
    // bob is remote, so his replies go to hub in the server form.
    sendnumeric(bob, 403, "#nowhere");
    sendnumeric(bob, 462);
    pump();
    EXPECT_EQ(received(alice),
              ":irc.test.net 401 alice carol :No such nick\r\n"
              ":irc.test.net 481 alice :Permission Denied: Insufficient privileges\r\n"
              ":irc.test.net 441 alice carol #c :They aren't on that channel\r\n"
              ":irc.test.net 515 alice x :undefined\r\n");
    EXPECT_EQ(received(hub), "AB 403 ACAAB #nowhere :No such channel\nAB 462 ACAAB :You may not reregister\n");

    // A text set in the settings file is the one sent.
    numerictexts[static_cast<std::size_t>(numericindex[401])] = "Nobody here";
    sendnumeric(alice, 401, "carol");
    // resetnumerictexts puts the table text back, as the second 401 shows.
    resetnumerictexts();
    sendnumeric(alice, 401, "carol");
    pump();
    EXPECT_EQ(received(alice),
              ":irc.test.net 401 alice carol :Nobody here\r\n"
              ":irc.test.net 401 alice carol :No such nick\r\n");
}

TEST_F(Send, NeedMoreParamsAnswersOnlyLocalClients)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, "ACAAB");
    tparams params;
    params[1] = "x";

    struct row {
        int index;
        int count;
        bool missing;
    };
    // The rows bear out that a parameter counts as missing when index is not below count or its
    // text is empty; params[1] is x and params[2] is still unset.
    for (const row& r : std::vector<row>{{1, 2, false}, {1, 1, true}, {2, 2, true}, {1, 3, false}}) {
        EXPECT_EQ(needmoreparams(alice, idxnick, r.index, r.count, params), r.missing);
        pump();
        EXPECT_EQ(received(alice), r.missing ? ":irc.test.net 461 alice NICK :Not enough parameters\r\n" : "");
    }
    params[2] = "";
    // All three calls report the parameter missing, but only the local alice is sent the 461.
    EXPECT_TRUE(needmoreparams(alice, idxjoin, 2, 3, params));
    EXPECT_TRUE(needmoreparams(bob, idxjoin, 2, 3, params));
    EXPECT_TRUE(needmoreparams(hub, idxjoin, 2, 3, params));
    pump();
    EXPECT_EQ(received(alice), ":irc.test.net 461 alice JOIN :Not enough parameters\r\n");
    EXPECT_EQ(received(hub), "");
}

TEST_F(Send, NoSuchServerNamesTheServerOnlyToLocalAskers)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, "ACAAB");
    errnosuchserver(alice, "x.test");
    errnosuchserver(bob, "x.test");
    pump();
    // The local asker sees the server name it asked for; the remote one, in the server form, gets
    // * in its place.
    EXPECT_EQ(received(alice), ":irc.test.net 402 alice x.test :No such server\r\n");
    EXPECT_EQ(received(hub), "AB 402 ACAAB * :No such server\n");
}

TEST_F(Send, ServerNoticesGoToRegisteredClientsWithAMatchingBit)
{
    tuser* general = client("general");
    setsnomask(general, snogeneral | snonetwork);
    tuser* kills = client("kills");
    setsnomask(kills, snoservkill);
    tuser* none = client("none");
    tuser* registering = connect("reg", 0);
    setsnomask(registering, snogeneral);

    // A notice reaches a registered local client whose snomask shares any bit with the notice's
    // mask: kills matches on snoservkill alone, and the registering connection gets nothing though
    // its mask matches.
    sendsnotice(snonetwork, "Net break");
    sendsnotice(snoservkill | snoopkill, "Kill");
    pump();
    EXPECT_EQ(received(general), ":irc.test.net NOTICE * :*** Notice -- Net break\r\n");
    EXPECT_EQ(received(kills), ":irc.test.net NOTICE * :*** Notice -- Kill\r\n");
    EXPECT_EQ(received(none), "");
    EXPECT_EQ(received(registering), "");
}

TEST_F(Send, AuthNoticesOnlyToClientConnections)
{
    tuser* plain = connect("", 0);
    tuser* outgoing = connect("", ufoutgoing);
    tuser* serverport = connect("", 0);
    listenobject clients, servers;
    clients.clients = true;
    servers.servers = true;
    // The listener decides: plain came in on a client port, serverport on a server port, and
    // outgoing carries ufoutgoing.
    row(plain).listener = &clients;
    row(serverport).listener = &servers;

    for (tuser* u : {plain, outgoing, serverport}) sendauthnotice(u, "Looking up your hostname");
    // With LookupNotice false sendauthnotice sends nothing, so plain receives only the first
    // notice.
    LookupNotice = false;
    sendauthnotice(plain, "Found your hostname");
    pump();
    EXPECT_EQ(received(plain), "NOTICE AUTH :*** Looking up your hostname\r\n");
    EXPECT_EQ(received(outgoing), "");
    EXPECT_EQ(received(serverport), "");
    // The listeners live on this test's stack, so the rows drop their pointers before they go out
    // of scope.
    row(plain).listener = nullptr;
    row(serverport).listener = nullptr;
}

// ---- Fan-out -----------------------------------------------------------------

TEST_F(Send, ChannelSendsSelectLocalMembers)
{
    tuser* op = client("op");
    tuser* voice = client("voice");
    tuser* deaf = client("deaf");
    deaf->modes |= umoded;
    tuser* plain = client("plain");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, "ACAAB");
    tchannel* c = channel("#test", {{op, mfop}, {voice, mfvoice}, {deaf, mfop}, {plain, 0}, {bob, mfop}});

    // op sends: but skips op, butdeaf also skips deaf, whose umoded is set, and privs reaches
    // members with mfop or mfhalfop other than the sender voice, though deaf, an op, is left out.
    sendtochannel(c, "all");
    sendtochannelbut(op, c, "but");
    sendtochannelbutdeaf(op, c, "butdeaf");
    sendtochannelprivs(voice, c, mfop | mfhalfop, "privs");
    pump();
    EXPECT_EQ(received(op), "all\r\nprivs\r\n");
    EXPECT_EQ(received(voice), "all\r\nbut\r\nbutdeaf\r\n");
    EXPECT_EQ(received(deaf), "all\r\nbut\r\n");
    EXPECT_EQ(received(plain), "all\r\nbut\r\nbutdeaf\r\n");
    EXPECT_EQ(received(hub), "") << "server links only get the server-side sends";
}

TEST_F(Send, ChannelCommandOfAHiddenMemberGoesOnlyToItself)
{
    tuser* alice = client("alice");
    tuser* carol = client("carol");
    tchannel* c = channel("#test", {{alice, mfhidden}, {carol, 0}});
    tuserchan* m = finduserchan(alice, c);
    // The JOIN of a hidden member reaches only alice; once its flags are cleared, the PART reaches
    // carol too.
    sendchannelcmd(alice, c, idxjoin, "#test", m);
    pump();
    EXPECT_EQ(received(alice), ":alice!id@alice.example JOIN #test\r\n");
    EXPECT_EQ(received(carol), "");

    m->flags = 0;
    sendchannelcmd(alice, c, idxpart, "#test :bye", m);
    pump();
    EXPECT_EQ(received(alice), ":alice!id@alice.example PART #test :bye\r\n");
    EXPECT_EQ(received(carol), ":alice!id@alice.example PART #test :bye\r\n");
}

TEST_F(Send, ChannelTrafficSkipsLinksWithoutMembersAndTheOrigin)
{
    tuser* hub1 = link("one.test.net", 2, 1);
    tuser* hub2 = link("two.test.net", 3, 2);
    tuser* hub3 = link("three.test.net", 4, 3);
    tuser* bob = remote("bob", hub1, "ACAAB");
    tuser* deaf2 = remote("deaf2", hub2, "ADAAB");
    deaf2->modes |= umoded;
    tuser* carl = remote("carl", hub3, "AEAAB");
    tuser* alice = client("alice");
    tchannel* c = channel("#test", {{bob, 0}, {deaf2, 0}, {carl, 0}, {alice, 0}});

    // hub2's only member is deaf, so it is skipped; bob's line also skips hub1, the link it came
    // from.
    sendtochannelservers(alice, c, "from alice");
    sendtochannelservers(bob, c, "from bob");
    pump();
    EXPECT_EQ(received(hub1), "from alice\n");
    EXPECT_EQ(received(hub2), "") << "a deaf member is not counted";
    EXPECT_EQ(received(hub3), "from alice\nfrom bob\n");
}

TEST_F(Send, StatusTrafficGoesToLinksCarryingAMatchingMember)
{
    tuser* hub1 = link("one.test.net", 2, 1);
    tuser* hub2 = link("two.test.net", 3, 2);
    tuser* hub3 = link("three.test.net", 4, 3);
    tuser* chop1 = remote("chop1", hub1, "ACAAA");
    tuser* voiced2 = remote("voiced2", hub2, "ADAAA");
    tuser* deafop3 = remote("deafop3", hub3, "AEAAA");
    deafop3->modes |= umoded;
    tuser* op3 = remote("op3", hub3, "AEAAB");
    tuser* local = client("local");
    tchannel* c = channel("#test", {{chop1, mfop}, {voiced2, mfvoice}, {deafop3, mfop}, {op3, 0}, {local, mfop}});

    // A link gets the line if it carries a member with one of the given flags who is not deaf:
    // hub1 has chop1, hub2 only a voice, hub3 a deaf op and a plain member.
    sendtochannelprivservers(local, c, mfop | mfhalfop, "ops");
    pump();
    EXPECT_EQ(received(hub1), "ops\n");
    EXPECT_EQ(received(hub2), "");
    EXPECT_EQ(received(hub3), "") << "its only op is deaf";

    // op3 becomes a halfop, so hub3 now qualifies; the line from chop1 skips hub1, its origin.
    finduserchan(op3, c)->flags = mfhalfop;
    sendtochannelprivservers(chop1, c, mfop | mfhalfop, "ops again");
    pump();
    EXPECT_EQ(received(hub1), "") << "the origin link";
    EXPECT_EQ(received(hub3), "ops again\n");
}

TEST_F(Send, ServerBroadcastSkipsOnlyTheOrigin)
{
    tuser* hub1 = link("one.test.net", 2, 1);
    tuser* hub2 = link("two.test.net", 3, 3);  // slot 2 stays empty
    tuser* bob = remote("bob", hub1, "ACAAB");
    // Each broadcast goes to every link but the one the source sits behind; empty slot 2 is passed
    // over, and slot 3 is reached because highestlinkslot is 3.
    sendtoservers(me, "from me");
    sendtoservers(bob, "from bob");
    sendtoservers(hub2, "from two");
    pump();
    EXPECT_EQ(received(hub1), "from me\nfrom two\n");
    EXPECT_EQ(received(hub2), "from me\nfrom bob\n");
}

TEST_F(Send, SharedChannelsDeliverOnceAndSkipHiddenMemberships)
{
    tuser* changer = client("changer");
    tuser* friend3 = client("friend3");
    tuser* other = client("other");
    tuser* hiddenonly = client("hiddenonly");
    channel("#a", {{changer, 0}, {friend3, 0}});
    channel("#b", {{changer, 0}, {friend3, 0}});
    channel("#c", {{changer, 0}, {friend3, 0}, {other, 0}});
    channel("#d", {{changer, mfhidden}, {hiddenonly, 0}});

    // sendtocommon also reaches the changer itself and reaches friend3 once though they share
    // three channels; hiddenonly shares only #d, where changer is hidden, so it gets nothing.
    sendtocommon(changer, ":changer NICK :new");
    pump();
    EXPECT_EQ(received(changer), ":changer NICK :new\r\n");
    EXPECT_EQ(received(friend3), ":changer NICK :new\r\n");
    EXPECT_EQ(received(other), ":changer NICK :new\r\n");
    EXPECT_EQ(received(hiddenonly), "");

    // sendtocommonchannels leaves out the changer.
    sendtocommonchannels(changer, ":changer QUIT :gone");
    pump();
    EXPECT_EQ(received(changer), "");
    EXPECT_EQ(received(friend3), ":changer QUIT :gone\r\n");
}

TEST_F(Send, OneSharedChannel)
{
    tuser* changer = client("changer");
    tuser* other = client("other");
    tchannel* c = channel("#a", {{changer, 0}, {other, 0}});
    sendtocommonchannels(changer, "seen");
    // Once changer's only membership is hidden, the second line reaches no one.
    finduserchan(changer, c)->flags = mfhidden;
    sendtocommonchannels(changer, "unseen");
    pump();
    EXPECT_EQ(received(other), "seen\r\n");
    EXPECT_EQ(received(changer), "");
}

// ---- This server's own wallops -----------------------------------------------

tuser* wallopslink = nullptr;
tuser* wallopssource = nullptr;
int wallopscount = 0;
tparams wallopsparams;

// Installed as the server handler of a command row, it keeps its arguments in the globals above
// for the test to check.
void recordwallops(tuser* link, tuser* source, int count, const tparams& params)
{
    wallopslink = link;
    wallopssource = source;
    wallopscount = count;
    wallopsparams = params;
}

TEST_F(Send, OwnWallopsAndDesynchRunTheirServerHandlers)
{
    for (std::int32_t row : {10, 51}) {
        // The row's server handler is swapped for recordwallops and put back right after the call,
        // before the checks.
        const tcmdhandler saved = cmdtable[static_cast<std::size_t>(row)].server;
        cmdtable[static_cast<std::size_t>(row)].server = recordwallops;
        wallopscount = 0;
        if (row == 10)
            sendwallopsfromme("hello");
        else
            senddesynchfromme("hello");
        cmdtable[static_cast<std::size_t>(row)].server = saved;
        // The handler sees me as both link and source, with two parameters: me's numeric AB and
        // the text.
        EXPECT_EQ(wallopslink, me);
        EXPECT_EQ(wallopssource, me);
        EXPECT_EQ(wallopscount, 2);
        EXPECT_EQ(wallopsparams[0], "AB");
        EXPECT_EQ(wallopsparams[1], "hello");
    }
}

}  // namespace

TEST_F(Send, ListRepliesAreFilledTo509BytesCountedInTheClientForm)
{
    tuser* alice = client("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, "ACAAB");
    const std::string item(30, 'n');

    struct tcase {
        tuser* target;
        tuser* wire;
        std::string head;   // as queued
        std::size_t first;  // items on the first line
    };
    // ":irc.test.net 303 bob :" is 23 bytes: 15 items of 30 fit in 509, not
    // the 16 that the shorter "AB 303 ACAAB :" would leave room for.
    const std::vector<tcase> cases = {
        {alice, alice, ":irc.test.net 303 alice :", 15},
        {bob, hub, "AB 303 ACAAB :", 15},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.head);
        // Twenty items of 30 bytes are filled into lines of at most 509 bytes in the client form:
        // alice's 25-byte head plus 15 items and 14 spaces is 489, while a 16th would make 520.
        tlistreply reply(t.target, 1303, ":");
        for (int i = 0; i < 20; ++i) reply.add(item);
        // finish sends the last, partial line, here the remaining 5 items.
        reply.finish();
        pump();
        const std::string eol = t.wire == hub ? "\n" : "\r\n";
        std::string first = t.head + item;
        for (std::size_t i = 1; i < t.first; ++i) first += " " + item;
        std::string second = t.head + item;
        for (std::size_t i = 1; i < 20 - t.first; ++i) second += " " + item;
        EXPECT_EQ(received(t.wire), first + eol + second + eol);
    }

    // No item: the head alone.
    tlistreply none(alice, 1303, ":");
    // finish with nothing added still sends the head.
    none.finish();
    pump();
    EXPECT_EQ(received(alice), ":irc.test.net 303 alice :\r\n");
}
