/*
 * Tests registration of new connections. It first checks the helpers that clean user names, check
 * nick, server and host names, and parse count limits. It then runs full registrations over socket
 * pairs, driven by tryregister and by command lines passed to parseline. The Register fixture
 * resets the global server state, makes the local server me and adds one access line that lets
 * everyone in. connect builds a connection the way accept does, introduce sets what NICK, USER and
 * the ping cookie leave behind, and received runs the event loop once and then reads what the peer
 * end has got. Commands adds parseline so that USER, PASS, LUSERS and QUIT can be tested.
 */
#include "core/vregister.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "commands/client/v_motd.h"
#include "commands/client/v_user.h"
#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vircdunit.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "eventloop/qivet.h"
#include "eventloop/qsignal.h"
#include "tests/core/testsupport.h"

namespace {

// ---- Names and limits ------------------------------------------------------

TEST(MakeUserId, CleansAsRegistrationShowsIt)
{
    // The cases show the rules. There are at most ten bytes, counting a leading "~". A small first
    // letter lowers the capitals after it. Any byte that is not a letter, a digit, an inner "." or
    // a single leading "~" becomes "_". Input with nothing usable gives "_".
    const struct {
        std::string in, out;
    } cases[] = {
        {"Alice", "Alice"},  // a capital first: kept
        {"ALICE", "ALICE"},
        {"aLiCe", "alice"},  // capitals after a small first letter: lowered
        {"1ABC", "1abc"},
        {"_Bob", "_bob"},
        {"-abc", "_abc"},  // first byte not a letter or digit
        {"abc!", "abc_"},  // last byte likewise
        {"ab.c", "ab.c"},
        {"abc.", "abc_"},  // "." only inside
        {"a b*c", "a_b_c"},
        {"~joe", "~joe"},  // the ident marker is kept
        {"~Joe", "~Joe"},
        {"abcdefghijkl", "abcdefghij"},
        {"~abcdefghijkl", "~abcdefghi"},
        {"!", "_"},
        {"\xff\xfe\x80", "___"},  // bytes above 127 are not letters
        {"~~x", "~_x"},
        {"", "_"},  // nothing usable still gives a name
        {"~", "_"},
    };
    // Each output is fed back in, so the cleaning has to be idempotent: a cleaned name comes out
    // unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(makeuserid(c.in), c.out) << "in: " << c.in;
        // What comes out is a user name registration keeps as it is.
        EXPECT_EQ(makeuserid(c.out), c.out) << "out: " << c.out;
    }
}

TEST(MakeUserId, ReadsOnlyItsOwnText)
{
    // Views into longer buffers: what lies behind them must not show up.
    const std::string buffer = "~zzzzzz";
    // A one-byte view holding "~" must give "_", just as "~" alone does, not a name built from the
    // bytes beyond the view.
    EXPECT_EQ(makeuserid(std::string_view(buffer).substr(0, 1)), "_");
    EXPECT_EQ(makeuserid(std::string_view(buffer).substr(0, 0)), "_");
    const std::string capital = "aBzzzz";
    // Only "a" is seen, so the capital "B" behind the view cannot take part in the case rule.
    EXPECT_EQ(makeuserid(std::string_view(capital).substr(0, 1)), "a");
}

TEST(ValidNames, Nicks)
{
    // Both checks refuse a digit or "-" first, spaces, dots, bytes above 127 and anything over 30
    // bytes; validnickupper also refuses lowercase letters and "|".
    const struct {
        const char* nick;
        bool valid, validupper;
    } cases[] = {
        {"alice", true, false},
        {"ALICE", true, true},
        {"[x]", true, false},
        {"[X]", true, true},
        {"{x}", true, false},  // braces only before upper-casing
        {"^_`\\|", true, false},
        {"^_`\\", true, true},
        {"a9-", true, false},
        {"A9-", true, true},
        {"9abc", false, false},  // a digit first
        {"-abc", false, false},
        {"a b", false, false},
        {"a.b", false, false},
        {"", false, false},
        {"abcdefghijabcdefghijabcdefghij", true, false},  // 30 bytes
        {"abcdefghijabcdefghijabcdefghijk", false, false},
        {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJ", true, true},
        {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJK", false, false},
        {"\xe9t\xe9", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validnick(c.nick), c.valid) << c.nick;
        EXPECT_EQ(validnickupper(c.nick), c.validupper) << c.nick;
    }
}

TEST(ValidNames, ServerAndHostNames)
{
    // 60 letters plus ".bcd" make 64 bytes, one over the limit; substr(1) leaves 63 bytes, which
    // pass both checks.
    const std::string longname = std::string(60, 'a') + ".bcd";  // 64 bytes
    const struct {
        std::string name;
        // A server name needs a dot and may hold "*", which a host name may not; "_" and spaces
        // are refused by both.
        bool server, host;
    } cases[] = {
        {"irc.example.net", true, true}, {"*.example.net", true, false},
        {"localhost", false, true},  // a server name needs a "."
        {"my-host.example", true, true}, {"irc_test.example", false, false},
        {"a b.example", false, false},   {"", false, false},
        {longname, false, false},        {longname.substr(1), true, true},  // 63 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validservername(c.name), c.server) << c.name;
        EXPECT_EQ(validhostname(c.name), c.host) << c.name;
    }
}

TEST(ValidNames, ARefusedServerNameSaysWhy)
{
    const struct {
        std::string name;
        const char* problem;
    } cases[] = {
        {"irc.example.net", nullptr},
        {"*.example.net", nullptr},
        {"localhost", "server name must contain a dot"},
        {"irc_test.example", "server name may hold only letters, digits, \"-\" and \".\""},
        {"", "server name is empty"},
        {std::string(60, 'a') + ".bcd", "server name is longer than 63 bytes"},
    };
    for (const auto& c : cases) {
        // nullptr means the name is accepted, so both sides map a null pointer to "none" before
        // comparing.
        const char* problem = servernameproblem(c.name);
        EXPECT_EQ(std::string(problem ? problem : "none"), std::string(c.problem ? c.problem : "none")) << c.name;
    }
}

TEST(ParseCountPrefix, LimitsAndPasswords)
{
    // A limit is an empty text or a count from 0 to 99, with leading zeros allowed and optionally
    // followed by "/" and a prefix length from 0 to 128. Without "/" the length is -1. Any other
    // text is a password, and then both outputs are -1.
    const struct {
        std::string text;
        bool limit;
        std::int32_t count, bits;
    } cases[] = {
        {"", true, 0, -1},
        {"0", true, 0, -1},
        {"3", true, 3, -1},
        {"99", true, 99, -1},
        {"03", true, 3, -1},
        {"3/24", true, 3, 24},
        {"3/0", true, 3, 0},
        {"3/128", true, 3, 128},
        {"100", false, -1, -1},  // a password
        {"3/129", false, -1, -1},
        {"3/", false, -1, -1},
        {"/24", false, -1, -1},
        {"3/24/1", false, -1, -1},
        {"-1", false, -1, -1},
        {"3x", false, -1, -1},
        {"secret", false, -1, -1},
        {"99999999999", false, -1, -1},
        {"3/99999999999999999999", false, -1, -1},
    };
    for (const auto& c : cases) {
        // Both outputs start at 7, so every case shows that each path writes both of them.
        std::int32_t count = 7, bits = 7;
        EXPECT_EQ(parsecountprefix(c.text, count, bits), c.limit) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(bits, c.bits) << c.text;
    }
}

// ---- Registration on real connections --------------------------------------

class Register : public ::testing::Test {
protected:
    void SetUp() override
    {
        exitloop = false;
        // Writing to a socket whose other end is closed raises SIGPIPE, which by default ends the
        // process.
        catchsignal(SIGPIPE);
        MaxClients = 10;
        ShortNumerics = false;
        NoThrottle = true;  // no throttle notice, no refused attempts
        Penalty = true;
        Send005 = true;
        IrcuLusers = true;
        QuitPrefix = true;
        MaxTopic = 160;
        HeadInSand = false;
        AutoUserMode.clear();
        LookupNotice = true;
        DNSlookup = Ident = false;  // the lookups have tests of their own
        initconnectiontable();
        classcount.fill(0);
        totalsendq = 0;
        // Registration changes these counters, and the tests compare exact values, so each test
        // starts them from zero.
        globalusercount = localusercount = unknowncount = opercount = invisiblecount = 0;
        servercount = localservercount = connectioncount = 0;
        maxconnections = maxlocalusers = maxglobalusers = 0;
        lastclientnumeric = 0;
        freeconflist(conflines);
        freeconflist(klines);
        ipcheckclear();
        serverstarted = true;

        me = tuser::create();
        me->setnick("irc.test.net");
        me->realname = "Test server";
        // The local server gets numeric 1 and mask 15, which makes the 16-entry client table the
        // numbering test depends on.
        newserver(me, 1, 15, nullptr);
        // The local server is its own uplink, and link slot 0 holds it.
        me->server->uplink = me->server;
        linkslots.fill(nullptr);
        linkslots[0] = me->server;
        highestlinkslot = 0;

        // One access line for every user and host in class 1; tests that need other lines free
        // conflines first.
        iline("*@*", "", "*@*", 1);
    }

    void TearDown() override
    {
        // The loop runs before the users are destroyed and again after the channels go, and only
        // then are the sockets deleted and the peer ends closed.
        runtasks();
        destroyallusers();
        while (channellist) channellist->destroy();
        runtasks();
        for (TQsocket* socket : sockets) delete socket;
        for (int fd : peers)
            if (fd >= 0) ::close(fd);
        // No slot may stay marked for a flush into the next test.
        for (std::int32_t i = 0; i < conntablelen; ++i) unmarkflush(i);
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        conntable.clear();
        freeconflist(conflines);
        freeconflist(klines);
        ipcheckclear();
        serverstarted = false;
        exitloop = false;
    }

    static void iline(const std::string& f1, const std::string& f2, const std::string& f3, int cls)
    {
        tconfline* line = addconfline(conflines, 'I', f1, f2, f3, "", std::to_string(cls));
        // addconfline leaves the mask unparsed; without parsebanmask on f1 the line would match
        // nothing.
        parsebanmask(line->mask, f1);
    }

    // A connection as accept makes it: slot, socket pair, throttle record,
    // then the set-up (lookups skipped, so registration may start). flags
    // and password are in place before the set-up (an outgoing link).
    tuser* connect(const std::string& address = "10.1.2.3", std::uint32_t flags = 0, const std::string& password = "")
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto* socket = new TQsocket;
        // fds[0] is the server's side; fds[1] is kept in peers at the slot index so that received
        // can read what the server wrote.
        socket->attachfd(fds[0]);
        sockets.push_back(socket);
        socket->onsessionclosed = tsc::onsessionclosed;
        tuser* u = tuser::create();
        u->flags = flags;
        u->password = password;
        u->server = me->server;
        EXPECT_TRUE(strtobinip(address, u->ip));
        // The address is recorded with the throttle check as accept does, before the connection
        // takes a slot.
        u->ipcheck = ipcheckaccept(u->ip);
        const std::int32_t slot = putonfreerow(u, socket);
        // peers grows to cover the slot, and the new entries are -1, which TearDown skips.
        if (peers.size() <= static_cast<std::size_t>(slot)) peers.resize(static_cast<std::size_t>(slot) + 1, -1);
        peers[static_cast<std::size_t>(slot)] = fds[1];
        // Called last, so flags and password, such as ufoutgoing for a link, are in place when the
        // set-up reads them.
        initconnection(u);
        return u;
    }

    // NICK, USER and the cookie as their commands leave them, then the
    // registration attempt they end with.
    static void introduce(tuser* u, const std::string& nick, const std::string& user = "joe")
    {
        u->name = nick;
        u->username = user;
        u->realname = "Joe";
        setflags(u->flags, ufnickgiven | ufusergiven | ufpongdone);
        // tryregister acts only once all three flags are set, as WaitsForEveryStep shows.
        tryregister(u);
    }

    tuser* registered(const std::string& nick, const std::string& address = "10.1.2.3")
    {
        tuser* u = connect(address);
        introduce(u, nick);
        EXPECT_TRUE(isclient(u)) << nick;
        return u;
    }

    // A directly linked server on link slot 1, numeric 2 ("AC").
    tuser* linkserver()
    {
        tuser* hub = connect("10.9.9.9");
        hub->setnick("hub.test.net");
        // connect counted the hub as unknown; moving it to the local server count keeps the LUSERS
        // numbers right.
        --unknowncount;
        ++localservercount;
        // Numeric 2 with mask 4095, a 4096-entry client table, with me as its uplink.
        newserver(hub, 2, 4095, me->server);
        hub->server->slot = 1;
        hub->server->uplink = me->server;
        linkslots[1] = hub->server;
        highestlinkslot = 1;
        // Drains what the hub's peer has got so far, so later checks see only new output.
        received(hub->connindex);
        return hub;
    }

    // A registered client of server hub with client number n.
    static tuser* remoteclient(tuser* hub, const std::string& nick, std::int32_t n)
    {
        tuser* u = tuser::create();
        u->setnick(nick);
        u->username = "far";
        u->host = "far.example";
        setflags(u->flags, ufregistered);
        u->server = hub->server;
        u->route = hub;
        u->index = n;
        // The numeric is the hub's own numeric followed by n in three base64 characters.
        u->numeric = hub->numeric + inttobase64(static_cast<std::uint32_t>(n), 3);
        // The table entry, clientcount and globalusercount grow as they would for a real
        // introduction, so limits and finduser see this client.
        hub->server->clients.set(static_cast<std::size_t>(n), u);
        ++hub->server->clientcount;
        ++globalusercount;
        return u;
    }

    static bool alive(std::int32_t slot) { return conntable[static_cast<std::size_t>(slot)].inuse; }

    // Everything the peer of slot has received so far, after the flush.
    std::string received(std::int32_t slot)
    {
        // The loop runs first so that queued output reaches the socket before it is read.
        runtasks();
        std::string all;
        char buffer[4096];
        for (;;) {
            // MSG_DONTWAIT makes recv return at once when nothing is pending, so the loop ends at
            // the first empty read instead of blocking.
            const ssize_t n = ::recv(peers[static_cast<std::size_t>(slot)], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

    std::vector<std::string> lines(std::int32_t slot)
    {
        std::vector<std::string> out;
        const std::string all = received(slot);
        std::size_t pos = 0;
        // Splits on CRLF; a trailing piece without CRLF fails the test and is dropped.
        while (pos < all.size()) {
            const std::size_t end = all.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos) << "unterminated: " << all.substr(pos);
            if (end == std::string::npos) break;
            out.push_back(all.substr(pos, end - pos));
            pos = end + 2;
        }
        return out;
    }

    // The numeric (or command) word of a client line.
    static std::string word(const std::string& line)
    {
        const std::size_t a = line.find(' ');
        const std::size_t b = line.find(' ', a + 1);
        // For ":irc.test.net 001 joe :Welcome" this gives "001"; it is the second word of the
        // line.
        return line.substr(a + 1, b - a - 1);
    }

    static void runtasks()
    {
        const bool saved = exitloop;
        // With exitloop set, runloop makes one pass and returns; the earlier value is put back
        // afterwards.
        exitloop = true;
        runloop();
        exitloop = saved;
    }

    std::vector<TQsocket*> sockets;
    std::vector<int> peers;
};

TEST_F(Register, WaitsForEveryStep)
{
    tuser* u = connect();
    const std::int32_t slot = u->connindex;
    EXPECT_TRUE(u->flags & ufreading);  // the lookups are over: input is read
    u->name = "joe";
    u->username = "joe";
    // With a nick and a user given, the connection still waits for the ping cookie.
    for (std::uint32_t step : {ufnickgiven, ufusergiven}) {
        setflags(u->flags, step);
        tryregister(u);
        EXPECT_TRUE(isunregistered(u));
    }
    setflags(u->flags, ufpongdone);
    tryregister(u);
    EXPECT_TRUE(isclient(u));
    EXPECT_EQ(word(lines(slot).at(0)), "001");
}

TEST_F(Register, WelcomeOrderStateAndCounters)
{
    // Class 1 with ping frequency 120, at most 10 connections and a sendq of 50000, as the row
    // checks below confirm.
    addconfline(conflines, 'Y', "1", "120", "0", "10", "50000");
    AutoUserMode = "iwo";  // o is never given away
    hooks.sendmotdonconnect = sendmotdonconnect;
    tuser* u = connect();
    const std::int32_t slot = u->connindex;
    EXPECT_EQ(unknowncount, 1);
    introduce(u, "Joe");
    ASSERT_TRUE(isclient(u));

    std::vector<std::string> words;
    for (const std::string& l : lines(slot)) words.push_back(word(l));
    // Two 005 lines, then the LUSERS lines, and the 422 from the MOTD hook set above, with MODE
    // last.
    const std::vector<std::string> expected = {"001", "002", "003",    "004", "005", "005",
                                               "251", "255", "NOTICE", "422", "MODE"};
    EXPECT_EQ(words, expected);
    hooks.sendmotdonconnect = nullptr;

    // "AB" is the local server and "AAA" is client number 0, the value lastclientnumeric held.
    EXPECT_EQ(u->numeric, "ABAAA");
    EXPECT_EQ(me->server->clients.find(0), u);
    EXPECT_EQ(me->server->clientcount, 1);
    EXPECT_EQ(finduser("JOE"), u);
    EXPECT_EQ(u->modes, umodei | umodew);
    EXPECT_EQ(invisiblecount, 1);
    EXPECT_EQ(opercount, 0);
    EXPECT_EQ(unknowncount, 0);
    EXPECT_EQ(localusercount, 1);
    EXPECT_EQ(globalusercount, 1);
    EXPECT_EQ(maxlocalusers, 1);
    EXPECT_EQ(maxconnections, 1);
    EXPECT_FALSE(u->flags & ufpingsent);
    const tconnection& row = conntable[static_cast<std::size_t>(slot)];
    EXPECT_EQ(row.classnum, 1);
    EXPECT_EQ(classcount[1], 1);
    EXPECT_EQ(row.pingfreq, 120);
    EXPECT_EQ(row.maxsendq, 50000);
    // An access line with "@" adds "~" when ident gave no answer, as the tilde test spells out.
    EXPECT_EQ(u->username, "~joe");  // no ident answer and an "@" line
}

TEST_F(Register, NewClientIsAnnouncedToEveryLink)
{
    tuser* hub = linkserver();
    const std::int32_t hubslot = hub->connindex;

    IrcuLusers = false;
    AutoUserMode = "i";
    tuser* u = connect("10.1.2.3");
    introduce(u, "joe");
    ASSERT_TRUE(isclient(u));
    // Server numeric, hop count 1, nick time, user, host, modes, encoded address, numeric and real
    // name; on a server link the line ends in LF alone.
    EXPECT_EQ(received(hubslot), "AB N joe 1 " + std::to_string(u->nickts) + " ~joe 10.1.2.3 +i AKAQID ABAAA :Joe\n");
}

TEST_F(Register, NumbersSkipTakenEntriesAndFollowTheShortForm)
{
    lastclientnumeric = 14;
    tuser* a = registered("a");
    tuser* b = registered("b");
    EXPECT_EQ(a->numeric, "ABAAO");
    EXPECT_EQ(b->numeric, "ABAAP");
    // 16 wraps onto entry 0 of the 16-entry table; entry 0 is free.
    tuser* c = registered("c");
    EXPECT_EQ(c->numeric, "ABAAQ");
    // 16 masked with 15 is 0, so c takes table entry 0 while its number stays 16.
    EXPECT_EQ(c->index, 0);
    // From 14 again: 14, 15 and 16 (entry 0) are taken, 17 (entry 1) is free.
    lastclientnumeric = 14;
    tuser* d = registered("d");
    EXPECT_EQ(d->index, 1);
    EXPECT_EQ(d->numeric, "ABAAR");

    ShortNumerics = true;
    // The short form holds 12 bits, so 4095 wraps to 0, while the long form has 18 bits and wraps
    // only after 262143.
    EXPECT_EQ(nextusernumeric(4095), 0);
    EXPECT_EQ(nextusernumeric(5), 6);
    tuser* e = registered("e");
    // Short form: one character for the server and two for client number 18, the next number after
    // d.
    EXPECT_EQ(e->numeric, "BAS");
    ShortNumerics = false;
    EXPECT_EQ(nextusernumeric(4095), 4096);
    EXPECT_EQ(nextusernumeric(262143), 0);
}

TEST_F(Register, FullTableGivesTheServerFullQuit)
{
    // The local count is already at the limit, so the next client is turned away.
    localusercount = maxlocalclients;
    tuser* u = connect();
    const std::int32_t slot = u->connindex;
    introduce(u, "joe");
    EXPECT_FALSE(alive(slot));
    EXPECT_EQ(received(slot),
              "ERROR :Closing Link: joe[10.1.2.3] by irc.test.net (The server is full. Try again later or try "
              "another server.)\r\n");
}

TEST_F(Register, Refusals)
{
    const struct {
        const char* name;
        void (*setup)();
        std::string password;
        std::string sent;  // before the closing text
        std::string reason;
    } cases[] = {
        {"no access line", [] { freeconflist(conflines); }, "", "", "No Authorization"},
        {"access line for another network",
         [] {
             freeconflist(conflines);
             iline("*@10.9.0.0/16", "", "nohost", 1);
         },
         "", "", "No Authorization"},
        {"K line",
         [] {
             addconfline(klines, 'K', "10.1.*", "go away", "*", "", "");
             parsebanmask(klines->mask, "*@10.1.*");
         },
         "", ":irc.test.net 465 joe :*** go away.\r\n", "K-lined"},
        {"bad password", [] { iline("*@*", "sesame", "*@*", 1); }, "wrong",
         ":irc.test.net 464 joe :Password incorrect\r\n", "Bad Password"},
        {"missing password", [] { iline("*@*", "sesame", "*@*", 1); }, "",
         ":irc.test.net 464 joe :Password incorrect\r\n", "Bad Password"},
        {"class full",
         [] {
             addconfline(conflines, 'Y', "1", "90", "0", "2", "80000");
             // Class 1 allows 2 connections and already has 2.
             classcount[1] = 2;
         },
         "", "", "Sorry, your connection class is full - try again later or try another server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freeconflist(conflines);
        freeconflist(klines);
        classcount.fill(0);
        iline("*@*", "", "*@*", 1);
        // The base line is added again before each setup, so only what the setup adds or clears
        // decides the case.
        c.setup();
        tuser* u = connect();
        const std::int32_t slot = u->connindex;
        u->password = c.password;
        introduce(u, "joe");
        EXPECT_FALSE(alive(slot));
        EXPECT_EQ(received(slot), c.sent + "ERROR :Closing Link: joe[10.1.2.3] by irc.test.net (" + c.reason + ")\r\n");
        // The refused connection leaves the unknown count and is never counted as local.
        EXPECT_EQ(unknowncount, 0);
        EXPECT_EQ(localusercount, 0);
    }
}

TEST_F(Register, PasswordIsComparedOnceAndNotKept)
{
    freeconflist(conflines);
    iline("*@*", "sesame", "*@*", 1);
    tuser* u = connect();
    u->password = "sesame";
    introduce(u, "joe");
    ASSERT_TRUE(isclient(u));
    // The password is cleared once it has been checked, so the user record does not keep it.
    EXPECT_TRUE(u->password.empty());
}

TEST_F(Register, LaterLineDecidesAndLimitsAreNoPasswords)
{
    freeconflist(conflines);
    iline("*@*", "sesame", "*@*", 1);
    iline("*@*", "2", "*@*", 1);  // later in the file: a limit, not a password
    // Two clients from the same address fill the limit of 2, so the third is refused.
    tuser* a = registered("a");
    tuser* b = registered("b");
    (void)a;
    (void)b;
    tuser* c = connect();
    const std::int32_t slot = c->connindex;
    introduce(c, "c");
    EXPECT_FALSE(alive(slot));
    EXPECT_NE(received(slot).find("(Too many connections from your host)"), std::string::npos);
}

TEST_F(Register, PrefixLimitCountsOneFamilyAcrossTheNetwork)
{
    freeconflist(conflines);
    // At most 2 clients for each /16, counted across every server.
    iline("*@*", "2/16", "*@*", 1);
    // A remote client of the same /16 counts; the IPv6 one does not, even
    // though its first bytes equal the IPv4 address's.
    tuser* hub = linkserver();
    tuser* remote = remoteclient(hub, "far", 1);
    // remoteclient sets no address, so it is set here before the count is taken.
    strtobinip("10.1.200.1", remote->ip);
    tuser* six = remoteclient(hub, "six", 2);
    strtobinip("a01:203::1", six->ip);

    registered("a", "10.1.9.9");  // the remote one only: 1 of 2
    tuser* refused = connect("10.1.2.3");
    const std::int32_t slot = refused->connindex;
    introduce(refused, "b");  // the remote one and a: 2 of 2
    EXPECT_FALSE(alive(slot));
    EXPECT_NE(received(slot).find("(Too many connections from your prefix)"), std::string::npos);

    registered("c", "10.2.0.1");    // another /16
    // IPv6 clients are counted only among themselves, so six and d make 2 of 2.
    registered("d", "a01:203::2");  // six only: 1 of 2
    tuser* refused6 = connect("a01:203::3");
    const std::int32_t slot6 = refused6->connindex;
    introduce(refused6, "e");  // six and d
    EXPECT_FALSE(alive(slot6));

    // Not a client: nobody is counted for an unregistered record.
    clearflags(remote->flags, ufregistered);
    // Would be a third client in the /16 if remote were counted; registered expects success, so an
    // unregistered record does not count.
    registered("f", "10.1.2.4");
    // The flag is set again so the record matches the other clients when teardown runs.
    setflags(remote->flags, ufregistered);
}

TEST_F(Register, InvalidOrTakenNickWaitsForAnother)
{
    registered("taken");
    for (const char* bad : {"9abc", "Taken"}) {
        tuser* u = connect();
        const std::int32_t slot = u->connindex;
        introduce(u, bad);
        ASSERT_TRUE(alive(slot));
        EXPECT_TRUE(isunregistered(u));
        // "9abc" is invalid and gets 432; "Taken" differs from the taken nick only in case and
        // gets 433, so the nick comparison ignores case.
        const std::string code = std::string(bad) == "9abc" ? "432" : "433";
        const std::string text = code == "432" ? "Erroneus nickname" : "Nickname is already in use";
        EXPECT_EQ(received(slot), ":irc.test.net " + code + " * " + bad + " :" + text + "\r\n");
        u->name = "fresh" + code;
        // With a new name, one more tryregister completes registration, and no flag needs to be
        // set again.
        tryregister(u);
        EXPECT_TRUE(isclient(u));
        EXPECT_EQ(word(lines(slot).at(0)), "001");
    }
}

TEST_F(Register, TildeOnlyWithoutIdentAndForAtLines)
{
    const struct {
        const char* f1;
        const char* f3;
        bool identok;
    } cases[] = {
        {"*@*", "*@*", false},           {"*@*", "*@*", true}, {"*", "nohost", false}, {"10.1.2.3", "*", false},
        {"10.1.2.3", "*@nohost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.f1) + " " + c.f3);
        freeconflist(conflines);
        iline(c.f1, "", c.f3, 1);
        tuser* u = connect();
        // Set by hand because Ident lookups are off in these tests.
        conntable[static_cast<std::size_t>(u->connindex)].identok = c.identok;
        const std::string nick = std::string("n") + std::to_string(u->connindex);
        introduce(u, nick);
        ASSERT_TRUE(isclient(u));
        const bool at =
            std::string(c.f1).find('@') != std::string::npos || std::string(c.f3).find('@') != std::string::npos;
        // The "~" comes only when ident failed and either field of the access line holds "@".
        EXPECT_EQ(u->username, (at && !c.identok) ? "~joe" : "joe");
    }
}

TEST_F(Register, InvalidUserIdIsCleanedAndReported)
{
    tuser* oper = registered("oper");
    // The oper is subscribed to rejected notices so the invalid userid report reaches its socket.
    setsnomask(oper, snorejected);
    const std::int32_t operslot = oper->connindex;
    received(operslot);
    tuser* u = connect();
    u->name = "bad";
    u->username = "-x!";
    setflags(u->flags, ufnickgiven | ufusergiven | ufpongdone);
    // Ident counts as answered, so the name is cleaned without a "~": "-x!" becomes "_x_".
    conntable[static_cast<std::size_t>(u->connindex)].identok = true;
    tryregister(u);
    ASSERT_TRUE(isclient(u));
    EXPECT_EQ(u->username, "_x_");
    EXPECT_EQ(received(operslot), ":irc.test.net NOTICE * :*** Notice -- Invalid userid from bad[-x!@10.1.2.3]\r\n");
}

TEST_F(Register, OutgoingLinkSendsItsHandshakeOnce)
{
    // A fixed start time keeps the SERVER line predictable; lastlinkts is read after the
    // handshake, because sending it changes the value.
    starttime = 1100000000;
    lastlinkts = 0;
    tuser* u = connect("10.5.5.5", ufoutgoing, "linkpass");
    const std::int32_t slot = u->connindex;
    tryregister(u);  // the lookups end once only

    const std::string sent = received(slot);
    const std::string ts = std::to_string(lastlinkts);
    // The flags word: "+h" as a hub (the default), "+" otherwise.
    EXPECT_EQ(sent, "PASS :linkpass\r\nSERVER irc.test.net 1 1100000000 " + ts + " J10 ABAAP +h :Test server\r\n");
    // The password is cleared once PASS has been sent, and the link keeps reading while it waits
    // for the other side.
    EXPECT_TRUE(u->password.empty());
    EXPECT_TRUE(u->flags & ufreading);
    EXPECT_TRUE(isunregistered(u));
}

TEST_F(Register, IsupportLeavesOutANetworkNameThatDoesNotFit)
{
    tuser* u = registered("joe");
    const std::int32_t slot = u->connindex;
    received(slot);
    NetworkName = "TestNet";
    sendisupport(u);
    std::vector<std::string> got = lines(slot);
    ASSERT_EQ(got.size(), 2u);
    // Without HeadInSand the token list starts with MAP.
    EXPECT_EQ(got[0].substr(0, 28), ":irc.test.net 005 joe MAP SI");
    EXPECT_NE(got[1].find(" CASEMAPPING=rfc1459 NETWORK=TestNet :are supported by this server"), std::string::npos);

    NetworkName = std::string(500, 'N');
    HeadInSand = true;
    sendisupport(u);
    got = lines(slot);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 30), ":irc.test.net 005 joe SILENCE=");
    // A 500-byte network name does not fit in the line, so NETWORK is left out rather than split.
    EXPECT_EQ(got[1].find("NETWORK="), std::string::npos);
    EXPECT_NE(got[1].find(" CASEMAPPING=rfc1459 :are supported by this server"), std::string::npos);
    // NetworkName and HeadInSand are globals, so the name is cleared before the next test.
    NetworkName.clear();
}

// ---- USER, PASS, LUSERS and QUIT -------------------------------------------

class Commands : public Register {
protected:
    // Runs one line from u through the dispatcher.
    static void line(tuser* u, const std::string& text) { parseline(u, text); }
};

TEST_F(Commands, UserTakesNameAndRealName)
{
    tuser* u = connect();
    const std::int32_t slot = u->connindex;
    line(u, "USER joe");
    // A USER with too few parameters gets 461 and changes nothing.
    EXPECT_EQ(received(slot), ":irc.test.net 461 * USER :Not enough parameters\r\n");
    line(u, "USER joe@host 0 * :" + std::string(60, 'r'));
    EXPECT_EQ(u->username, "joe");
    // Only the part before "@" is kept as the user name, and the real name is cut to 50 bytes.
    EXPECT_EQ(u->realname, std::string(50, 'r'));
    EXPECT_TRUE(u->flags & ufusergiven);
    line(u, "USER other 0 * :Other");  // a second USER is ignored
    EXPECT_EQ(u->username, "joe");
    EXPECT_EQ(u->realname, std::string(50, 'r'));

    tuser* identified = connect();
    identified->username = "fromident";
    line(identified, "USER joe 0 * :Real");
    // A user name already set, such as one from ident, is kept; only the real name comes from
    // USER.
    EXPECT_EQ(identified->username, "fromident");
    EXPECT_EQ(identified->realname, "Real");
}

TEST_F(Commands, UserWithNothingBeforeTheAtCloses)
{
    tuser* u = connect();
    const std::int32_t slot = u->connindex;
    line(u, "USER @host 0 * :Real");
    EXPECT_FALSE(alive(slot));
    // The nick is still empty, so the closing text shows only the address in brackets.
    EXPECT_EQ(received(slot), "ERROR :Closing Link: [10.1.2.3] by irc.test.net (USER: Bogus userid.)\r\n");
}

TEST_F(Commands, PassAndReregistration)
{
    tuser* u = connect();
    line(u, "PASS first");
    line(u, "PASS :second one");
    // A later PASS replaces the earlier one, and the colon form lets the password hold spaces.
    EXPECT_EQ(u->password, "second one");
    line(u, "PASS");
    // PASS without an argument clears the password.
    EXPECT_EQ(u->password, "");

    tuser* c = registered("joe");
    const std::int32_t slot = c->connindex;
    received(slot);
    for (const char* l : {"USER a b c d", "PASS x"}) {
        line(c, l);
        EXPECT_EQ(received(slot), ":irc.test.net 462 joe :You may not reregister\r\n");
    }
    // Both refusals leave the stored password untouched.
    EXPECT_TRUE(c->password.empty());
}

TEST_F(Commands, LusersReportsOnlyWhatExists)
{
    tuser* u = registered("joe");
    const std::int32_t slot = u->connindex;
    connect();  // one still registering
    received(slot);
    IrcuLusers = false;
    // Forced to 2 so the 252 line appears; with no operators it would be left out, as the
    // five-line report further down shows.
    opercount = 2;
    line(u, "LUSERS");
    std::vector<std::string> got = lines(slot);
    const std::vector<std::string> expected = {
        ":irc.test.net 251 joe :There are 1 users and 0 invisible on 1 servers",
        ":irc.test.net 253 joe 1 :unknown connection(s)",
        ":irc.test.net 252 joe 2 :operator(s) online",
        ":irc.test.net 255 joe :I have 1 clients and 0 servers",
        ":irc.test.net 265 joe :Current local users: 1  Max: 1",
        ":irc.test.net 266 joe :Current global users: 1  Max: 1",
    };
    EXPECT_EQ(got, expected);
    opercount = 0;

    line(u, "LUSERS * nowhere.net");
    EXPECT_EQ(received(slot), ":irc.test.net 402 joe nowhere.net :No such server\r\n");
    // Naming this server gives the local report, now five lines because opercount is back at 0.
    line(u, "LUSERS * irc.test.net");  // this server: the local report
    EXPECT_EQ(lines(slot).size(), 5u);
    HeadInSand = true;
    line(u, "LUSERS * nowhere.net");
    // With HeadInSand set, asking about another server is refused with 481 instead of 402.
    EXPECT_EQ(received(slot), ":irc.test.net 481 joe :Permission Denied: Insufficient privileges\r\n");
}

TEST_F(Commands, QuitReasons)
{
    // With QuitPrefix the reason gets "Quit: " in front, and no reason gives the quitter's own
    // nick. Without the prefix, reasons that look like a kill become "Signed off". A shared
    // channel with mode u, with mode c for coloured text, or with mode m replaces the reason with
    // "Signed off".
    const struct {
        const char* quit;
        bool prefix;
        std::uint32_t chanmodes;
        std::string shown;
    } cases[] = {
        {"QUIT :bye now", true, 0, "Quit: bye now"},
        {"QUIT", true, 0, "q"},  // no reason: the own name, no prefix
        {"QUIT :", true, 0, ""},
        {"QUIT :Killed (by me)", true, 0, "Quit: Killed (by me)"},
        {"QUIT :Killed (by me)", false, 0, "Signed off"},
        {"QUIT :Local kill by x", false, 0, "Signed off"},
        {"QUIT :plain", false, 0, "plain"},
        {"QUIT :bye", true, cmodeu, "Signed off"},
        {"QUIT :\x03"
         "4red",
         true, cmodec, "Signed off"},
        {"QUIT :no colour", true, cmodec, "Quit: no colour"},
        {"QUIT :quiet", true, cmodem, "Signed off"},  // may not speak there
        {":Killed QUIT", true, 0, "q"},               // the prefix a client gives is not the reason
    };
    // Each case registers fresh clients; the watcher is destroyed at the end, so the nicks w and q
    // are free again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quit);
        QuitPrefix = c.prefix;
        tuser* watcher = registered("w");
        tuser* q = registered("q");
        tchannel* ch = newchannel();
        setchannelname(ch, "#c");
        adduserchan(watcher, ch);
        adduserchan(q, ch);
        ch->modes = c.chanmodes;
        const std::int32_t slot = q->connindex;
        const std::int32_t wslot = watcher->connindex;
        received(wslot);
        received(slot);
        line(q, c.quit);
        EXPECT_FALSE(alive(slot));
        EXPECT_EQ(received(slot), "");  // no closing text to the quitter
        EXPECT_EQ(received(wslot), ":q!~joe@10.1.2.3 QUIT :" + c.shown + "\r\n");
        destroyuser(watcher);
        runtasks();
    }
}

TEST_F(Commands, QuitOverALinkTakesTheReasonAsGiven)
{
    MaxTopic = 5;
    tuser* watcher = registered("w");
    tuser* hub = linkserver();
    tuser* far = remoteclient(hub, "far", 1);
    tchannel* ch = newchannel();
    setchannelname(ch, "#c");
    adduserchan(watcher, ch);
    adduserchan(far, ch);
    received(watcher->connindex);

    // A Q sent with the server's own numeric is ignored, so the hub stays known.
    line(hub, "AC Q :a server is no client");  // ignored
    EXPECT_EQ(finduser("hub.test.net"), hub);
    // From a link the reason is used as given: no "Quit: " in front, no "Signed off" for "Killed
    // (", and no cut to MaxTopic 5.
    line(hub, far->numeric + " Q :Killed (no prefix, no cut)");
    EXPECT_EQ(finduser("far"), nullptr);
    EXPECT_EQ(received(watcher->connindex), ":far!far@far.example QUIT :Killed (no prefix, no cut)\r\n");
    EXPECT_EQ(received(hub->connindex), "");  // not sent back where it came from
}

TEST_F(Commands, QuitReasonIsCutToMaxTopic)
{
    MaxTopic = 12;
    tuser* watcher = registered("w");
    tuser* q = registered("q");
    tchannel* ch = newchannel();
    setchannelname(ch, "#c");
    adduserchan(watcher, ch);
    adduserchan(q, ch);
    received(watcher->connindex);
    line(q, "QUIT :abcdefghijklmnop");
    // The cut applies to the text with its prefix: "Quit: " is 6 bytes, which leaves 6 of the
    // reason to fill 12.
    EXPECT_EQ(received(watcher->connindex), ":q!~joe@10.1.2.3 QUIT :Quit: abcdef\r\n");
    // A negative limit cuts the whole reason, prefix included, down to nothing.
    MaxTopic = -5;
    tuser* r = registered("r");
    adduserchan(r, ch);
    line(r, "QUIT :x");
    EXPECT_EQ(received(watcher->connindex), ":r!~joe@10.1.2.3 QUIT :\r\n");
}

TEST_F(Commands, PostClosesSilently)
{
    tuser* u = connect();
    const std::int32_t slot = u->connindex;
    // A line starting with POST, as an HTTP request does, closes the connection without sending
    // anything.
    line(u, "POST / HTTP/1.1");
    EXPECT_FALSE(alive(slot));
    EXPECT_EQ(received(slot), "");
}

}  // namespace
