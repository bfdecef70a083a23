/*
 * Checks the command table and the line dispatcher. Covered are each row's name, token and flags,
 * the two-letter hash, the splitter, how parseline fills params, the 510-byte limit and the line
 * statistics, the flood account, and which handler column a link reaches. Also checked are the
 * 451, 421 and 481 replies, how server prefixes resolve to a source, and how numerics are relayed.
 * Probe handlers replace a row's cells and record each call in the global calls vector. The
 * fixture builds this server, one local client, two links with a remote client each, a server
 * behind the hub and an unregistered connection. It saves cmdtable before each test and restores
 * it and its hash afterwards.
 */
#include "core/vcommand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "tests/core/testsupport.h"

namespace {

// ---- Handler probes --------------------------------------------------------

struct tcall {
    // Which of the row's four cells ran: "unreg", "user", "server" or "oper". Nested tests write
    // their own labels.
    std::string column;
    tuser* link;
    tuser* source;
    int count;
    tparams params;
};
// Global because handler cells take plain function pointers, which cannot carry state.
std::vector<tcall> calls;

void probeunreg(tuser* l, tuser* s, int c, const tparams& p) { calls.push_back({"unreg", l, s, c, p}); }
void probeuser(tuser* l, tuser* s, int c, const tparams& p) { calls.push_back({"user", l, s, c, p}); }
void probeserver(tuser* l, tuser* s, int c, const tparams& p) { calls.push_back({"server", l, s, c, p}); }
void probeoper(tuser* l, tuser* s, int c, const tparams& p) { calls.push_back({"oper", l, s, c, p}); }

// Fills all four cells of one row, so the call is recorded whichever column the link selects.
void probe(int row)
{
    cmdtable[row].unreg = probeunreg;
    cmdtable[row].user = probeuser;
    cmdtable[row].server = probeserver;
    cmdtable[row].oper = probeoper;
}

// ---- The table as the protocol defines it ----------------------------------

struct trow {
    // Indexed by row number, so the numbers used below (44 for WHOWAS, 57 to 62 for the six "X"
    // alias rows) point into this table.
    const char* name;
    const char* token;
    std::uint32_t flags;
};
const trow expectedrows[cmdcount] = {
    {"PRIVMSG", "P", 0},
    {"NICK", "N", 1},
    {"NOTICE", "O", 2},
    {"JOIN", "J", 0},
    {"MODE", "M", 0},
    {"QUIT", "Q", 1},
    {"PART", "L", 0},
    {"TOPIC", "T", 0},
    {"INVITE", "I", 0},
    {"KICK", "K", 0},
    {"WALLOPS", "WA", 0},
    {"PING", "G", 0},
    {"PONG", "Z", 1},
    {"ERROR", "Y", 1},
    {"KILL", "D", 0},
    {"USER", "USER", 1},
    {"AWAY", "A", 0},
    {"ISON", "ISON", 0},
    {"SERVER", "S", 1},
    {"SQUIT", "SQ", 0},
    {"WHOIS", "W", 0},
    {"WHO", "H", 0},
    {"LIST", "LIST", 0},
    {"NAMES", "E", 0},
    {"USERHOST", "USERHOST", 0},
    {"PASS", "PA", 1},
    {"SILENCE", "U", 0},
    {"LUSERS", "LU", 0},
    {"TIME", "TI", 0},
    {"OPER", "OPER", 0},
    {"CONNECT", "CO", 0},
    {"VERSION", "V", 1},
    {"STATS", "R", 0},
    {"LINKS", "LI", 0},
    {"ADMIN", "AD", 1},
    {"HELP", "HELP", 0},
    {"INFO", "F", 0},
    {"MOTD", "MO", 0},
    {"SETTIME", "SE", 0},
    {"REHASH", "REHASH", 0},
    {"MAP", "MAP", 0},
    {"RESTART", "RESTART", 0},
    {"DIE", "DIE", 0},
    {"GLINE", "GL", 0},
    {"WHOWAS", "X", 0},
    {"TRACE", "TR", 0},
    {"USERIP", "USERIP", 0},
    {"BURST", "B", 0},
    {"END_OF_BURST", "EB", 0},
    {"EOB_ACK", "EA", 0},
    {"CREATE", "C", 0},
    {"DESYNCH", "DS", 0},
    {"WALLCHOPS", "WC", 0},
    {"WALLVOICES", "WV", 0},
    {"CPRIVMSG", "CPRIVMSG", 0},
    {"CNOTICE", "CNOTICE", 0},
    {"WALLUSERS", "WU", 0},
    {"X", "X", 4},
    {"X", "X", 4},
    {"X", "X", 4},
    {"X", "X", 4},
    {"X", "X", 4},
    {"X", "X", 4},
    {"ACCOUNT", "AC", 0},
    {"OPMODE", "OM", 0},
    {"CLEARMODE", "CM", 0},
    {"SETHOST", "SH", 0},
    {"SVSNICK", "SN", 0},
    {"SVSJOIN", "SJ", 0},
    {"GET", "GET", 0},
    {"POST", "POST", 1},
    {"CLOSE", "CLOSE", 0},
    {"RPING", "RI", 0},
    {"RPONG", "RO", 0},
};

// Rows whose registered-client column refuses with 481 until their handlers
// arrive and after.
const std::set<int> noprivrows = {10, 14, 19, 30, 38, 39, 41, 42, 43, 56, 64, 65, 67, 68, 69, 71, 72, 73};

// ---- Fixture ---------------------------------------------------------------

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken first because tests rename, disable and overwrite rows. TearDown copies it back.
        savedtable = cmdtable;
        buildcmdhash();
        HeadInSand = false;
        ShortNumerics = false;
        MaxClients = 20;
        initconnectiontable();
        unixtime = 1700000000;
        irctime = 1700000050;
        calls.clear();

        // me is still null here, so makeserver gives this server no parent. Every later server
        // hangs under me's server. With A counting as 0, numerics 1, 5, 6 and 7 become the
        // prefixes AB, AF, AG and AH seen in the lines below.
        me = makeserver("irc.example.net", 1);
        me->route = me;
        alice = localclient("alice", 1);
        hub = locallink("hub.example.net", 5);
        bob = remoteclient("bob", hub, 2);
        other = locallink("other.example.net", 7);
        carol = remoteclient("carol", other, 3);
        // A server behind hub.
        leaf = makeserver("leaf.example.net", 6);
        // leaf is reached through hub two hops away, so its prefix AG counts as valid on lines
        // from hub.
        leaf->route = hub;
        leaf->hops = 2;
        newcon = localconnection();
    }

    void TearDown() override
    {
        // Each row is unmarked from the flush set before its socket is deleted, so nothing is left
        // pointing at a freed socket.
        for (std::int32_t i = 0; i < conntablelen; ++i) {
            tconnection& row = conntable[i];
            if (row.flushnode) unmarkflush(i);
            delete row.socket;
            // Clears the local flag so the users destroyed below are no longer marked local once
            // their rows are reset.
            if (row.user) clearflags(row.user->flags, uflocal);
            row = tconnection();
        }
        totalsendq = 0;
        while (userlist) destroyuser(userlist);
        // Back to null so the next SetUp builds its own server without a parent.
        me = nullptr;
        cmdtable = savedtable;
        // The hash holds row numbers keyed by names, so it must be rebuilt after the rows are
        // restored.
        buildcmdhash();
        HeadInSand = false;
    }

    static tuser* makeserver(const std::string& name, std::int32_t numeric)
    {
        tuser* u = tuser::create();
        // The parent is me's server once me exists, and null for me itself.
        newserver(u, numeric, 63, me ? me->server : nullptr);
        u->setnick(name);
        return u;
    }

    static void attach(tuser* u)
    {
        // putonfreerow returns the row index, whose send-queue limit is set to the unregistered
        // limit.
        conntable[static_cast<std::size_t>(putonfreerow(u, new TQsocket))].maxsendq = unregmaxsendq;
        setflags(u->flags, uflocal);
    }

    static tuser* locallink(const std::string& name, std::int32_t numeric)
    {
        tuser* u = makeserver(name, numeric);
        // Links get ufnopenalty, so lines from hub do not touch the flood account.
        setflags(u->flags, ufnopenalty);
        u->hops = 1;
        attach(u);
        return u;
    }

    static void placeclient(tuser* u, tuser* server, std::uint32_t value)
    {
        setflags(u->flags, ufregistered);
        u->server = server->server;
        // The client's numeric is the server's two base64 digits followed by three for value. For
        // example, alice, value 1 on server 1, becomes ABAAB, and bob, value 2 on server 5,
        // becomes AFAAC.
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(server->server->mask));
        u->numeric = normalizenumeric(inttobase64(server->server->numeric, 2) + inttobase64(value, 3));
        server->server->clients.set(u->index, u);
        ++server->server->clientcount;
    }

    static tuser* localclient(const std::string& nick, std::uint32_t value)
    {
        tuser* u = tuser::create();
        u->username = "ident";
        u->host = "host.example.com";
        placeclient(u, me, value);
        u->setnick(nick);
        attach(u);
        return u;
    }

    static tuser* remoteclient(const std::string& nick, tuser* server, std::uint32_t value)
    {
        tuser* u = tuser::create();
        u->username = "ident";
        u->host = "remote.example.com";
        placeclient(u, server, value);
        u->setnick(nick);
        u->route = server;
        return u;
    }

    static tuser* localconnection()
    {
        tuser* u = tuser::create();
        u->server = me->server;
        attach(u);
        return u;
    }

    // Everything queued for u's connection since the last call.
    static std::string sent(const tuser* u)
    {
        tconnection* row = connectionrow(u->connindex);
        std::string out;
        if (!row || !row->socket) return out;
        tfifo& q = row->socket->sendq;
        const char* p = nullptr;
        // Reads at most 1 MiB per block until the queue is empty. The row's sendq and the global
        // total are then lowered by the amount read, so the queue accounting stays consistent for
        // the next call.
        while (std::int32_t n = q.peekblock(p, 1 << 20)) {
            out.append(p, static_cast<std::size_t>(n));
            q.discard(n);
        }
        totalsendq -= row->sendq;
        row->sendq = 0;
        return out;
    }

    void clearsent()
    {
        // Only these four own a connection row. Clients created inside a test are drained by their
        // own sent calls.
        for (tuser* u : {alice, hub, other, newcon}) sent(u);
    }

    std::array<tcmdtable, cmdcount> savedtable;
    tuser* alice = nullptr;
    tuser* hub = nullptr;
    tuser* bob = nullptr;
    tuser* other = nullptr;
    tuser* carol = nullptr;
    tuser* leaf = nullptr;
    tuser* newcon = nullptr;
};

// ---- Table and lookup ------------------------------------------------------

TEST_F(Dispatch, EveryRowHasItsNameTokenAndFlags)
{
    // Walks every row, checking the contents against expectedrows and checking that exactly the
    // rows listed in noprivrows refuse registered clients.
    for (int r = 0; r < cmdcount; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(cmdtable[r].name, expectedrows[r].name);
        EXPECT_EQ(cmdtable[r].token, expectedrows[r].token);
        EXPECT_EQ(cmdtable[r].flags, expectedrows[r].flags);
        EXPECT_EQ(commandname(r), expectedrows[r].name);
        EXPECT_EQ(commandtoken(r), expectedrows[r].token);
        // The handlers that do not exist yet do nothing; 481 cells refuse.
        EXPECT_EQ(cmdtable[r].user == cmdnoprivileges, noprivrows.count(r) == 1);
        for (tcmdhandler h : {cmdtable[r].unreg, cmdtable[r].server, cmdtable[r].oper}) EXPECT_NE(h, nullptr);
    }
}

TEST_F(Dispatch, EveryRowIsFoundByNameAndByToken)
{
    for (int r = 0; r < cmdcount; ++r) {
        SCOPED_TRACE(cmdtable[r].name);
        const bool alias = r >= firstaliasrow && r < firstaliasrow + aliasrowcount;
        // The six alias rows share "X"; the first of them answers the name,
        // WHOWAS (row 44, token "X") comes first among the tokens.
        EXPECT_EQ(findcommand(cmdtable[r].name), alias ? firstaliasrow : r);
        EXPECT_EQ(findcommandtoken(cmdtable[r].token), alias ? 44 : r);
        // A server may also send the full name.
        if (!alias && cmdtable[r].name != cmdtable[r].token) {
            // Token lookup also accepts the full name, so a server may send either.
            EXPECT_EQ(findcommandtoken(cmdtable[r].name), r);
        }
    }
}

// ---- The line splitter (no server needed) ----------------------------------

struct tsplitcase {
    // fromserver lets a first word without a colon be taken as a numeric prefix. The colon-prefix
    // rows expect the prefix even when the line fails.
    std::string line;
    bool fromserver;
    bool ok;
    const char* prefix;  // null: no prefix
    bool numericprefix;
    std::vector<std::string> words;
};

// A line fails when it has no command: a prefix alone, a prefix followed only by a blank, a
// numeric prefix alone, an empty command after ":" or an empty line. A leading ":" on a later word
// opens the final word, which keeps its inner blanks.
TEST(SplitLine, PrefixAndWordsAsTheProtocolReadsThem)
{
    const std::string sixteen = "A B C D E F G H I J K L M N O P";
    const std::vector<tsplitcase> cases = {
        {"PRIVMSG #c :hello  there", false, true, nullptr, false, {"PRIVMSG", "#c", "hello  there"}},
        {":nick!u@h PRIVMSG #c :hi", false, true, "nick!u@h", false, {"PRIVMSG", "#c", "hi"}},
        {"   JOIN    #a   #b  ", false, true, nullptr, false, {"JOIN", "#a", "#b"}},
        {"AB P #c :hi", true, true, "AB", true, {"P", "#c", "hi"}},
        {":srv.test SQ x :gone", true, true, "srv.test", false, {"SQ", "x", "gone"}},
        {"TOPIC #c :", false, true, nullptr, false, {"TOPIC", "#c", ""}},
        // The seventeenth word keeps the rest, blanks and colons included.
        {"X " + sixteen + " Q :r s",
         false,
         true,
         nullptr,
         false,
         {"X", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P Q :r s"}},
        {":onlyprefix", false, false, "", false, {}},
        {":p ", false, false, "p", false, {}},
        {"AB", true, false, "", false, {}},
        {":p :", false, false, "p", false, {}},  // an empty command
        {"", false, false, nullptr, false, {}},
    };
    tsplitline split;
    for (const tsplitcase& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(splitline(c.line, c.fromserver, split), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(split.hasprefix, c.prefix != nullptr);
        if (c.prefix) {
            EXPECT_EQ(split.prefix, c.prefix);
        }
        EXPECT_EQ(split.numericprefix, c.numericprefix);
        ASSERT_EQ(split.count, static_cast<int>(c.words.size()));
        for (int i = 0; i < split.count; ++i) EXPECT_EQ(split.words[i], c.words[static_cast<std::size_t>(i)]);
    }
}

// Each index global must hold its row, and that row's indexcell must point back at it. The final
// count ensures no other row has a cell.
TEST_F(Dispatch, IndexCellsHoldTheirRows)
{
    const std::pair<const std::int32_t*, int> cells[] = {
        {&idxprivmsg, 0},  {&idxnick, 1},       {&idxnotice, 2},    {&idxjoin, 3},     {&idxmode, 4},
        {&idxpart, 6},     {&idxtopic, 7},      {&idxinvite, 8},    {&idxkick, 9},     {&idxwallops, 10},
        {&idxkill, 14},    {&idxsquit, 19},     {&idxwhois, 20},    {&idxlusers, 27},  {&idxtime, 28},
        {&idxversion, 31}, {&idxlinks, 33},     {&idxadmin, 34},    {&idxinfo, 36},    {&idxmotd, 37},
        {&idxdesynch, 51}, {&idxwallchops, 52}, {&idxcprivmsg, 54}, {&idxalias1, 57},  {&idxalias2, 58},
        {&idxalias3, 59},  {&idxalias4, 60},    {&idxalias5, 61},   {&idxalias6, 62},  {&idxaccount, 63},
        {&idxopmode, 64},  {&idxclearmode, 65}, {&idxsethost, 66},  {&idxsvsnick, 67}, {&idxsvsjoin, 68},
        {&idxget, 69},
    };
    int withcell = 0;
    for (const auto& [cell, row] : cells) {
        EXPECT_EQ(*cell, row);
        EXPECT_EQ(cmdtable[row].indexcell, cell);
    }
    for (const tcmdtable& row : cmdtable) withcell += row.indexcell != nullptr;
    EXPECT_EQ(withcell, static_cast<int>(std::size(cells)));
}

// The slot is the first letter (0 to 25) plus 26 times the second. A missing byte counts as 25, so
// "P" is 15 + 26*25 = 665, and "PRIVMSG" is 15 + 26*17 = 457, R being 17. A non-letter that is
// present counts 0, which puts "P1" in slot 15 and "12" in slot 0. Slot 0 holds no row, which -1
// marks.
TEST_F(Dispatch, HashSlotsFollowTheFirstTwoLetters)
{
    EXPECT_EQ(cmdhash("AA"), 0);
    EXPECT_EQ(cmdhash("ZZ"), 675);
    EXPECT_EQ(cmdhash("P"), 15 + 650);
    EXPECT_EQ(cmdhash(""), 650);
    EXPECT_EQ(cmdhash("PRIVMSG"), 15 + 26 * 17);
    EXPECT_EQ(cmdhash("P1"), 15);  // a second byte that is no letter adds nothing
    EXPECT_EQ(cmdhash("12"), 0);   // every numeric lands in slot 0
    EXPECT_EQ(cmdnamehash[0], -1);
    EXPECT_EQ(cmdtokenhash[0], -1);
}

// -2 marks a slot that several rows share. Lookup there has to compare whole words, while any
// other slot holds its single row's number.
TEST_F(Dispatch, OnlyTheKnownSlotsAreShared)
{
    std::set<std::string> sharednames, sharedtokens;
    for (const tcmdtable& row : cmdtable) {
        if (cmdnamehash[cmdhash(row.name)] == -2) sharednames.insert(row.name);
        if (cmdtokenhash[cmdhash(row.token)] == -2) sharedtokens.insert(row.token);
    }
    const std::set<std::string> names = {
        "MODE",      "MOTD",       "PART",      "PASS",  "INVITE",  "INFO",    "KICK",     "KILL",   "WALLOPS",
        "WALLCHOPS", "WALLVOICES", "WALLUSERS", "PONG",  "POST",    "USER",    "USERHOST", "USERIP", "SERVER",
        "SETTIME",   "SETHOST",    "WHOIS",     "WHO",   "WHOWAS",  "LIST",    "LINKS",    "OPER",   "OPMODE",
        "REHASH",    "RESTART",    "CLEARMODE", "CLOSE", "SVSNICK", "SVSJOIN", "RPING",    "RPONG",  "X"};
    const std::set<std::string> tokens = {"USER", "USERHOST", "USERIP", "LIST", "LI", "REHASH", "RESTART", "X"};
    EXPECT_EQ(sharednames, names);
    EXPECT_EQ(sharedtokens, tokens);
    // Every other name and token owns its slot.
    for (int r = 0; r < cmdcount; ++r) {
        if (!names.count(cmdtable[r].name)) {
            EXPECT_EQ(cmdnamehash[cmdhash(cmdtable[r].name)], r);
        }
        if (!tokens.count(cmdtable[r].token)) {
            EXPECT_EQ(cmdtokenhash[cmdhash(cmdtable[r].token)], r);
        }
    }
}

// One to three digits map to 1000 plus their value, so "0" gives 1000 and "999" gives 1999. Four
// digits or a sign make the word unknown. In the other direction, a code is written as three
// digits (1007 gives "007"), and a code that is neither a row nor a numeric gives "".
TEST_F(Dispatch, UnknownWordsAndNumerics)
{
    const std::pair<const char*, std::int32_t> cases[] = {
        {"PRIVMSX", -1},  // own slot, other name
        {"MOXX", -1},     // shared slot, no such name
        {"PRIVMSGS", -1}, {"000", 1000}, {"001", 1001}, {"999", 1999}, {"0", 1000}, {"1000", -1}, {"-1", -1}, {"", -1},
    };
    for (const auto& [word, code] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(findcommand(word), code);
        EXPECT_EQ(findcommandtoken(word), code);
    }
    EXPECT_EQ(commandname(1421), "421");
    EXPECT_EQ(commandtoken(1007), "007");
    EXPECT_EQ(commandname(74), "");
    EXPECT_EQ(commandtoken(-1), "");
    EXPECT_EQ(commandname(2000), "");
}

// A disabled row is not found either through a shared slot or through a slot it owns, and token
// lookup by full name fails too.
TEST_F(Dispatch, DisabledRowsAreNotFound)
{
    cmdtable[67].flags |= cmdflagdisabled;  // SVSNICK: shares its name slot
    cmdtable[63].flags |= cmdflagdisabled;  // ACCOUNT: owns its slots
    EXPECT_EQ(findcommand("SVSNICK"), -1);
    EXPECT_EQ(findcommand("SVSJOIN"), 68);
    EXPECT_EQ(findcommand("ACCOUNT"), -1);
    EXPECT_EQ(findcommandtoken("SN"), -1);
    EXPECT_EQ(findcommandtoken("AC"), -1);
    EXPECT_EQ(findcommandtoken("ACCOUNT"), -1);
}

// buildcmdhash clears helpsorted because the names changed. The disabled row 57 is skipped, so
// NICKSERV resolves to 58. "X" is no longer found by name, since every remaining row with that
// name is disabled, but the token "X" still means WHOWAS.
TEST_F(Dispatch, RenamedAliasRowsAreFound)
{
    // One rehash configured the alias in row 57, the next moved it to row 58
    // and left row 57 disabled under its old name.
    cmdtable[57].name = "NICKSERV";
    cmdtable[57].flags |= cmdflagdisabled;
    cmdtable[58].name = "NICKSERV";
    cmdtable[59].name = "CHANSERV";
    for (int r = 60; r < 63; ++r) cmdtable[r].flags |= cmdflagdisabled;
    helpsorted = true;
    buildcmdhash();
    EXPECT_FALSE(helpsorted);
    EXPECT_EQ(findcommand("NICKSERV"), 58);
    EXPECT_EQ(findcommand("CHANSERV"), 59);
    EXPECT_EQ(findcommand("X"), -1);
    EXPECT_EQ(findcommandtoken("X"), 44);
    EXPECT_EQ(commandname(58), "NICKSERV");
}

// ---- Parser ----------------------------------------------------------------

struct tparsecase {
    // params[0] is the source's name, so count includes it.
    std::string line;
    int count;                        // -1: not dispatched
    std::vector<std::string> params;  // params[0..count-1]
};

// The command compares without case. A colon inside a word is kept, and "::x" leaves a single
// colon. A client's prefix fills params[0] but never changes the source. After leading blanks, a
// colon still yields a PRIVMSG with alice's nick. The line's seventeenth word keeps the rest raw,
// trailing blank included. A line with no command is dropped.
TEST_F(Dispatch, ClientLinesSplitIntoWords)
{
    probe(0);
    const std::string sixteen = "PRIVMSG 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16  17 :18 ";
    const tparsecase cases[] = {
        {"PRIVMSG #a :hello  world", 3, {"alice", "#a", "hello  world"}},
        {"privmsg #a b", 3, {"alice", "#a", "b"}},
        {"PrIvMsG #a", 2, {"alice", "#a"}},
        {"PRIVMSG   #a    b   ", 3, {"alice", "#a", "b"}},
        {"   PRIVMSG #a", 2, {"alice", "#a"}},
        {"PRIVMSG", 1, {"alice"}},
        {"PRIVMSG #a :", 3, {"alice", "#a", ""}},
        {"PRIVMSG #a ::x", 3, {"alice", "#a", ":x"}},
        {"PRIVMSG a:b c", 3, {"alice", "a:b", "c"}},
        {"PRIVMSG a :b :c", 3, {"alice", "a", "b :c"}},
        {":fake PRIVMSG #a b", 3, {"fake", "#a", "b"}},
        {":fake   PRIVMSG #a", 2, {"fake", "#a"}},
        {": PRIVMSG #a", 2, {"", "#a"}},
        {"   :PRIVMSG", 1, {"alice"}},
        {sixteen.c_str(),
         17,
         {"alice", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16  17 :18 "}},
        {"PRIVMSG 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 :a b",
         17,
         {"alice", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "a b"}},
        {"PRIVMSG 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15   ",
         16,
         {"alice", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}},
        // Dropped without a reply.
        {":fake", -1, {}},
        {":fake ", -1, {}},
        {":fake    ", -1, {}},
        {"    ", -1, {}},
        {"  :", -1, {}},
        {":", -1, {}},
        {"", -1, {}},
    };
    for (const tparsecase& c : cases) {
        SCOPED_TRACE(c.line);
        calls.clear();
        parseline(alice, c.line);
        if (c.count < 0) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        const tcall& call = calls[0];
        EXPECT_EQ(call.column, "user");
        EXPECT_EQ(call.link, alice);
        EXPECT_EQ(call.source, alice);  // a client's prefix never names the source
        EXPECT_EQ(call.count, c.count);
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(call.params[i], c.params[i]) << "params[" << i << "]";
        // Slots past count must be empty, or a handler would see words from an earlier line.
        for (int i = c.count; i < 31; ++i) EXPECT_EQ(call.params[i], "") << "stale params[" << i << "]";
        EXPECT_EQ(curcmd, 0);
    }
    EXPECT_EQ(sent(alice), "");
}

// 510 bytes is the longest accepted line, and the 511-byte line is dropped. linestats counts by
// length, so slots 510 and 12 rise. The byte total grows by 510 and then by 12, giving 522 in all.
TEST_F(Dispatch, LengthLimitAndStatistics)
{
    probe(0);
    const auto before = linestats;
    const auto statsbefore = commandstats[0];
    const std::string l510 = "PRIVMSG #a :" + std::string(510 - 12, 'x');
    const std::string l511 = l510 + "y";
    ASSERT_EQ(l510.size(), 510u);

    parseline(alice, l510);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params[2].size(), 498u);
    parseline(alice, l511);
    EXPECT_EQ(calls.size(), 1u);

    EXPECT_EQ(linestats[0], before[0] + 1);
    EXPECT_EQ(linestats[510], before[510] + 1);
    EXPECT_EQ(linestats[511], 0u);
    EXPECT_EQ(commandstats[0].lines, statsbefore.lines + 1);
    EXPECT_EQ(commandstats[0].bytes, statsbefore.bytes + 510);
    EXPECT_EQ(sent(alice), "");  // a client gets no answer for an overlong line

    parseline(alice, "PRIVMSG #a b");
    EXPECT_EQ(linestats[12], before[12] + 1);
    EXPECT_EQ(commandstats[0].bytes, statsbefore.bytes + 522);
}

// Each 12-byte line here adds 2 to the flood clock and takes 16 from recvbytes: 30 becomes 14,
// then 0 instead of -2. With ufpingsent set, lastactive stays put while lastlinetime moves on.
// With ufnopenalty the line costs nothing, so the clock stays at 106. A dropped line changes
// nothing.
TEST_F(Dispatch, ConnectionTimesAndFloodAccount)
{
    probe(0);
    tconnection& row = conntable[alice->connindex];
    alice->floodclock = 100;
    row.recvbytes = 30;
    parseline(alice, "PRIVMSG #a b");  // 12 bytes
    EXPECT_EQ(row.lastactive, unixtime);
    EXPECT_EQ(row.lastlinetime, irctime);
    EXPECT_EQ(alice->floodclock, 102);
    EXPECT_EQ(row.recvbytes, 14);
    parseline(alice, "PRIVMSG #a b");
    EXPECT_EQ(row.recvbytes, 0);  // floored at 0
    EXPECT_EQ(alice->floodclock, 104);

    // A pending PING freezes the activity time, not the line time.
    setflags(alice->flags, ufpingsent);
    row.lastactive = 5;
    irctime += 10;
    parseline(alice, "PRIVMSG #a b");
    EXPECT_EQ(row.lastactive, 5);
    EXPECT_EQ(row.lastlinetime, irctime);

    // No penalty: the clock and the account stay.
    setflags(alice->flags, ufnopenalty);
    row.recvbytes = 30;
    parseline(alice, "PRIVMSG #a b");
    EXPECT_EQ(alice->floodclock, 106);
    EXPECT_EQ(row.recvbytes, 30);

    // Dropped lines cost nothing.
    clearflags(alice->flags, ufnopenalty);
    parseline(alice, std::string(511, 'x'));
    EXPECT_EQ(alice->floodclock, 106);
}

// parseline may be called from inside a handler. The outer handler's params must still hold its
// own words after the inner line has been parsed. nestedlink is static because the captureless
// lambda cannot capture.
TEST_F(Dispatch, NestedDispatchKeepsTheOuterParams)
{
    static tuser* nestedlink;
    nestedlink = alice;
    cmdtable[0].user = [](tuser* l, tuser* s, int c, const tparams& p) {
        calls.push_back({"outer", l, s, c, p});
        parseline(nestedlink, "NOTICE x :inner text");
        calls.push_back({"after", l, s, c, p});
    };
    cmdtable[2].user = probeuser;
    parseline(alice, "PRIVMSG #a :outer text");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].params[2], "inner text");
    EXPECT_EQ(calls[2].count, 3);
    EXPECT_EQ(calls[2].params[1], "#a");
    EXPECT_EQ(calls[2].params[2], "outer text");
}

// ---- Handler choice --------------------------------------------------------

TEST_F(Dispatch, TheColumnFollowsTheKindOfLink)
{
    // Mode o and mode O both select the oper column. A line from a link uses the server column,
    // and a connection that has not registered uses unreg. Under cmdflagoperonly a plain client
    // gets 481 and no handler runs, while operators and servers still reach their cells.
    probe(0);
    probe(1);
    tuser* oper = localclient("oper", 9);
    tuser* localop = localclient("localop", 10);
    oper->modes |= umodeo;
    localop->modes |= umodeO;

    struct tcase {
        tuser* link;
        const char* line;
        const char* column;
    } cases[] = {
        {alice, "PRIVMSG x y", "user"}, {oper, "PRIVMSG x y", "oper"}, {localop, "PRIVMSG x y", "oper"},
        {hub, "AF P x y", "server"},    {newcon, "NICK x", "unreg"},   {alice, "NICK x", "user"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.line);
        calls.clear();
        parseline(c.link, c.line);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].column, c.column);
    }

    // Operators only: a client gets 481, an operator its column.
    cmdtable[0].flags |= cmdflagoperonly;
    calls.clear();
    parseline(alice, "PRIVMSG x y");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(sent(alice), ":irc.example.net 481 alice :Permission Denied: Insufficient privileges\r\n");
    parseline(localop, "PRIVMSG x y");
    parseline(hub, "AF P x y");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].column, "oper");
    EXPECT_EQ(calls[1].column, "server");
}

// KILL (row 14) and REHASH (row 39) both appear in noprivrows. The lower-case "rehash" reaches the
// same cell.
TEST_F(Dispatch, NoPrivilegeCellsAnswer481)
{
    parseline(alice, "KILL bob :go");
    parseline(alice, "rehash");
    const std::string line = ":irc.example.net 481 alice :Permission Denied: Insufficient privileges\r\n";
    EXPECT_EQ(sent(alice), line + line);
}

// An unregistered PRIVMSG gets 451, naming the command in upper case. NOTICE, unknown words and
// numerics get no reply. VERSION's unreg cell is called.
TEST_F(Dispatch, BeforeRegistration)
{
    probe(31);  // VERSION: accepted before registration
    parseline(newcon, "privmsg x :y");
    const std::string reply = sent(newcon);  // names the command in upper case
    EXPECT_EQ(reply.rfind(":irc.example.net 451 ", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with(" PRIVMSG :Register first.\r\n")) << reply;
    parseline(newcon, "NOTICE x :y");  // quiet
    parseline(newcon, "FOO bar");      // unknown: nothing at all
    parseline(newcon, "001 x");        // a numeric from a client is unknown
    EXPECT_EQ(sent(newcon), "");
    parseline(newcon, "version");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].column, "unreg");
    EXPECT_EQ(sent(newcon), "");
}

// A client gets 421 with the word exactly as typed, including numerics, which only servers may
// send. An unknown word from a link instead raises a notice to operators with the general
// server-notice mask and sends nothing back. Disabling a row makes it unknown on both kinds of
// line.
TEST_F(Dispatch, UnknownCommands)
{
    tuser* oper = localclient("oper", 9);
    oper->modes |= umodeo | umodes;
    setsnomask(oper, snogeneral);

    parseline(alice, "fOo bar");
    parseline(alice, "001 x");  // numerics come only from servers
    parseline(alice, "1000");
    EXPECT_EQ(sent(alice),
              ":irc.example.net 421 alice fOo :Unknown command\r\n"
              ":irc.example.net 421 alice 001 :Unknown command\r\n"
              ":irc.example.net 421 alice 1000 :Unknown command\r\n");

    clearsent();
    parseline(hub, "AF fOo bar");
    EXPECT_EQ(sent(oper), ":irc.example.net NOTICE * :*** Notice -- Unknown command from hub.example.net: fOo\r\n");
    EXPECT_EQ(sent(hub), "");

    // A disabled row is unknown to everybody.
    cmdtable[67].flags |= cmdflagdisabled;
    parseline(alice, "svsnick bob x");
    EXPECT_EQ(sent(alice), ":irc.example.net 421 alice svsnick :Unknown command\r\n");
    parseline(hub, "AF SN AFAAC x");
    EXPECT_EQ(sent(oper), ":irc.example.net NOTICE * :*** Notice -- Unknown command from hub.example.net: SN\r\n");
}

// For an alias row, aliasline holds the whole raw line, double blanks included. Dispatching any
// other row leaves it as it was.
TEST_F(Dispatch, AliasRowsKeepTheWholeLine)
{
    probe(57);
    cmdtable[57].name = "NICKSERV";
    buildcmdhash();
    const std::string line = "nickserv  identify  secret words";
    parseline(alice, line);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(curcmd, 57);
    EXPECT_EQ(aliasline, line);
    // Other rows leave it alone.
    parseline(alice, "PRIVMSG x y");
    EXPECT_EQ(aliasline, line);
}

// ---- Server lines: sources -------------------------------------------------

TEST_F(Dispatch, ServerLineSources)
{
    // A row whose source stays null must be dropped. Indices filled in below give the source each
    // remaining row must resolve to. An unknown client numeric or a numeric reached through
    // another link is dropped. KILL and SQUIT from an unknown source fall back to the link itself.
    probe(0);
    probe(14);
    probe(19);
    probe(1);
    struct tcase {
        const char* line;
        tuser* source;  // null: dropped
    } cases[] = {
        {"AF P #a :x", nullptr},     // filled in below: hub
        {"AFAAC P #a :x", nullptr},  // bob
        {":bob PRIVMSG #a :x", nullptr},
        {":hub.example.net P #a :x", nullptr},
        {"AG P #a :x", nullptr},     // leaf, behind hub
        {"AFZZZ P #a :x", nullptr},  // unknown client numeric: dropped
        {"AH P #a :x", nullptr},     // other's numeric from hub: wrong direction
        {"AHAAD P #a :x", nullptr},  // carol's numeric from hub: wrong direction
        {":carol P #a :x", nullptr},
        {":nobody P #a :x", nullptr},
        {"AB P #a :x", nullptr},  // this server's own numeric
        {" P #a :x", nullptr},    // empty numeric prefix
        {"AF", nullptr},          // prefix without a blank
        {"AF ", nullptr},
        {"AFZZZ D AFAAC :reason", nullptr},  // KILL from an unknown source: the link
        {"AFZZZ SQ x 0 :reason", nullptr},   // SQUIT likewise
        {":nobody KILL AFAAC :r", nullptr},
        {"AFZZZ N nick 1", nullptr},  // answered with a kill, dropped
        {"AZ N nick 1", nullptr},     // unknown server numeric: dropped silently
    };
    cases[0].source = hub;
    cases[1].source = bob;
    cases[2].source = bob;
    cases[3].source = hub;
    cases[4].source = leaf;
    cases[14].source = hub;
    cases[15].source = hub;
    cases[16].source = hub;
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.line);
        calls.clear();
        parseline(hub, c.line);
        if (!c.source) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].column, "server");
        EXPECT_EQ(calls[0].link, hub);
        EXPECT_EQ(calls[0].source, c.source);
    }
    // The only reply is the kill for the unknown numeric in the NICK row. Lines to servers end in
    // "\n", while lines to clients end in "\r\n".
    EXPECT_EQ(sent(hub), "AB D AFZZZ :irc.example.net!irc.example.net (unknown numeric nick)\n");
    EXPECT_EQ(sent(alice), "");
}

// Server words are looked up as tokens first and then as full names, without case, so "X" resolves
// to WHOWAS. params[0] holds the prefix as sent.
TEST_F(Dispatch, ServerLinesFindTokensThenNames)
{
    probe(0);
    probe(44);
    probe(24);
    const std::pair<const char*, int> cases[] = {
        {"AF P x y", 0},   {"AF PRIVMSG x y", 0},  {"AF privmsg x y", 0},
        {"AF X nick", 44}, {"AF WHOWAS nick", 44}, {"AF USERHOST x", 24},
    };
    for (const auto& [line, row] : cases) {
        SCOPED_TRACE(line);
        calls.clear();
        parseline(hub, line);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(curcmd, row);
        EXPECT_EQ(calls[0].params[0], "AF");
    }
}

// A 511-byte server line is not dispatched. Instead, this server sends WALLOPS quoting the line's
// first 50 bytes (9 of header plus 41 'z') and no length is counted. At 510 bytes the final word
// keeps 510 - 9 = 501 bytes.
TEST_F(Dispatch, OverlongServerLineRaisesWallops)
{
    probe(0);
    probe(10);  // WALLOPS carries this server's own wallops
    const std::string line = "AF P #a :" + std::string(502, 'z');
    ASSERT_EQ(line.size(), 511u);
    const auto before = linestats;
    parseline(hub, line);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].column, "server");
    EXPECT_EQ(calls[0].source, me);
    EXPECT_EQ(calls[0].params[1],
              "Too long message from server hub.example.net: length 511 [AF P #a :" + std::string(41, 'z') + "]");
    EXPECT_EQ(linestats, before);

    // 510 bytes pass.
    calls.clear();
    parseline(hub, line.substr(0, 510));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params[2].size(), 501u);
}

// ---- Numerics from servers -------------------------------------------------

TEST_F(Dispatch, NumericsAreRelayedToTheirTarget)
{
    // A numeric below 100 reaches a client 100 higher, so 001 becomes 101, while 100 and above
    // pass unchanged, and the target's numeric is replaced by the target's nick. A target behind
    // another link gets the line unchanged in server form. A missing target, an unknown one, this
    // server itself or a plain nick are dropped.
    tuser* oper = localclient("oper", 9);
    oper->modes |= umodeo;
    tuser* localop = localclient("localop", 10);
    localop->modes |= umodeO;

    struct tcase {
        const char* line;
        tuser* to;
        const char* expected;
    } cases[] = {
        {"AF 001 ABAAB :Welcome there", alice, ":hub.example.net 101 alice :Welcome there\r\n"},
        {"AF 099 ABAAB x", alice, ":hub.example.net 199 alice :x\r\n"},
        {"AF 100 ABAAB x", alice, ":hub.example.net 100 alice :x\r\n"},
        {"AF 353 ABAAB = #chan :a b c", alice, ":hub.example.net 353 alice = #chan :a b c\r\n"},
        {"AF 311 ABAAB nick user host * :Real", alice, ":hub.example.net 311 alice nick user host * :Real\r\n"},
        {"AF 372 ABAAB", alice, ":hub.example.net 372 alice\r\n"},
        {"AFAAC 401 ABAAB nick :No such nick", alice, ":bob!ident@remote.example.com 401 alice nick :No such nick\r\n"},
        {":hub.example.net 402 alice x :No such server", alice, ":hub.example.net 402 alice x :No such server\r\n"},
        {"AF 402 AHAAD x :No such server", other, "AF 402 AHAAD x :No such server\n"},
        {"AF 402 AH :x", other, "AF 402 AH :x\n"},
        {"AF 404 ABAAK #c :Cannot", localop, ":hub.example.net 404 localop #c :Cannot\r\n"},
        // Dropped: no target, an unknown one, this server, a name without ":".
        {"AF 401", nullptr, ""},
        {"AF 401 ABZZZ x", nullptr, ""},
        {"AF 401 AB x", nullptr, ""},
        {"AF 401 alice x", nullptr, ""},
    };
    const auto stats = commandstats;
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.line);
        clearsent();
        parseline(hub, c.line);
        // Each case drains all four connections, so exactly the target may hold a line.
        for (tuser* u : {alice, other, localop, hub}) EXPECT_EQ(sent(u), u == c.to ? c.expected : "");
    }
    // Relayed numerics are not counted per command.
    for (int r = 0; r < cmdcount; ++r) EXPECT_EQ(commandstats[r].lines, stats[r].lines);
    parseline(hub, "AF 001 ABAAB :x");
    EXPECT_EQ(curcmd, 1101);
    sent(alice);

    // Under HeadInSand a local client without mode o sees this server send.
    HeadInSand = true;
    parseline(hub, "AF 001 ABAAB :Welcome");
    EXPECT_EQ(sent(alice), ":irc.example.net 101 alice :Welcome\r\n");
    parseline(hub, "AF 404 ABAAK #c :Cannot");
    EXPECT_EQ(sent(localop), ":irc.example.net 404 localop #c :Cannot\r\n");
    parseline(hub, "AF 404 ABAAJ #c :Cannot");
    // Only mode o keeps the real server name: localop, with mode O, sees this server. A line
    // passed on to another server keeps its original prefix.
    EXPECT_EQ(sent(oper), ":hub.example.net 404 oper #c :Cannot\r\n");
    parseline(hub, "AF 402 AHAAD x :y");
    EXPECT_EQ(sent(other), "AF 402 AHAAD x :y\n");
}

}  // namespace
