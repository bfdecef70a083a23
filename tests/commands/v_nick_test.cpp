// NICK from registered clients and from server links, and the decisions of
// nick collisions. Connections capture what is queued for them; the kills of
// collisions are seen as the D lines they send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/client/v_nick.h"
#include "commands/client/v_whowas.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vtime.h"
#include "tests/core/chantestfixture.h"

namespace {

// A fixed clock value that SetUp copies into unixtime and irctime, so every timestamp in an
// expected line can be written as an offset from it.
constexpr std::int64_t now = 1700000000;

// The nicks NICK itself put into the WHOWAS history, oldest first.
std::vector<std::string> renamed()
{
    // Reads only the slots below whowaspos, in slot order. Because hooks.addwhowas is left empty,
    // the only entries are the ones written by renames.
    std::vector<std::string> nicks;
    for (std::uint32_t i = 0; i < whowaspos; ++i) nicks.push_back(whowasring[i].nick);
    return nicks;
}

class Nick : public ChannelFixture {
protected:
    // Puts back every global that NICK reads before each test. MaxNick is 9, SetHost and
    // ReliableClock are off, and VHostStyle is 0. The ipcheck table, the command hash and the
    // WHOWAS history are rebuilt, so no test sees what an earlier one left behind.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        unixtime = now;
        irctime = now;
        MaxNick = 9;
        SetHost = false;
        VHostStyle = 0;
        ReliableClock = false;
        ipcheckclear();
        buildcmdhash();
        clearwhowas();
        // Resets hooks to the default so that no hook set by another test runs during a rename or
        // an exit.
        hooks = thooks{};
        // hooks.addwhowas stays empty: exits stay out of the history.
        globalusercount = opercount = invisiblecount = 0;
        maxglobalusers = 0;

        // Two links are needed to show relaying: a line that comes in from the hub must reach the
        // leaf and must not go back to the hub.
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
    }

    void TearDown() override
    {
        // Clears hooks again before the fixture's own teardown, so that destroying users runs no
        // hook set by a test.
        hooks = thooks{};
        ChannelFixture::TearDown();
    }

    // Runs handler for a NICK line "<prefix> NICK words...".
    static void run(tcmdhandler handler, tuser* link, tuser* source, const std::string& prefix,
                    const std::vector<std::string>& words)
    {
        // Index 0 holds the prefix and the words follow from index 1, so count is the number of
        // words plus one. For example, {"zed"} gives count 2. curcmd is set so the handler sees
        // NICK as the current command.
        tparams p;
        p[0] = prefix;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        curcmd = idxnick;
        handler(link, source, count, p);
    }

    // The client is both the link and the source, and its current nick is the prefix, as on a line
    // read from its own connection.
    static void clientnick(tuser* u, const std::string& newnick) { run(cmdnick, u, u, u->name, {newnick}); }

    static void servernick(tuser* link, tuser* source, const std::vector<std::string>& words)
    {
        // Server-to-server lines carry the source's numeric as the prefix, where a client line
        // would carry the name.
        run(cmdnickserver, link, source, source->numeric, words);
    }

    // The kill this server sends for a collision loser.
    static std::string dline(const std::string& numeric, const std::string& path)
    {
        // "AB" is this server's numeric as it appears in every expected server line. The D line
        // names the victim's numeric and the kill path.
        return "AB D " + numeric + " :" + path;
    }

    tuser* hub = nullptr;   // slot 1, numeric AC
    tuser* leaf = nullptr;  // slot 2, numeric AD
};

// ---- Renames by a registered client -----------------------------------------

TEST_F(Nick, RenameGoesToServersUserAndSharedChannelsOnce)
{
    // carol shares no channel with alice, so she must get nothing. bob shares both #one and #two
    // with alice, and must still get the NICK line only once.
    tuser* alice = local("alice");
    tuser* bob = local("bob");
    tuser* carol = local("carol");
    channel("#one", {{alice, 0}, {bob, 0}});
    channel("#two", {{alice, 0}, {bob, 0}});
    alice->nickts = now - 500;
    // Throws away what the joins queued, so that only the output of the rename is compared.
    drain();

    clientnick(alice, "zed");

    const std::string line = ":alice!alice@alice.host NICK :zed";
    EXPECT_EQ(lines(alice), std::vector<std::string>{line});
    EXPECT_EQ(lines(bob), std::vector<std::string>{line});
    EXPECT_TRUE(lines(carol).empty());
    // Servers get "<numeric> N <nick> <ts>", carrying the new stamp rather than the old now - 500.
    const std::string nline = alice->numeric + " N zed " + inttostr(now);
    EXPECT_EQ(lines(hub), std::vector<std::string>{nline});
    EXPECT_EQ(lines(leaf), std::vector<std::string>{nline});
    EXPECT_EQ(alice->nickts, now);
    EXPECT_EQ(finduser("ZED"), alice);
    EXPECT_EQ(finduser("alice"), nullptr);
    // The old nick goes into the history, while finduser now answers to the new nick in any case.
    EXPECT_EQ(renamed(), std::vector<std::string>{"alice"});
}

TEST_F(Nick, CaseChangeKeepsTheTimestampAndSameNickDoesNothing)
{
    tuser* alice = local("alice");
    tuser* other = local("other");
    alice->nickts = now - 500;
    drain();

    // Asking for exactly the same nick sends nothing to anyone and leaves nickclock at 0, so it is
    // not charged as a change.
    clientnick(alice, "alice");
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_EQ(alice->nickclock, 0);

    // The case change of one's own nick is no clash with oneself; the nick
    // of another user in other case is.
    clientnick(alice, "ALICE");
    EXPECT_EQ(lines(alice), std::vector<std::string>{":alice!alice@alice.host NICK :ALICE"});
    // A change of case keeps nickts at now - 500 and sends that old stamp to servers.
    EXPECT_EQ(lines(hub), std::vector<std::string>{alice->numeric + " N ALICE " + inttostr(now - 500)});
    EXPECT_EQ(alice->nickts, now - 500);
    // One second on, the next attempt is not made in the same second as the case change. The reply
    // expected is the 433 for the other user's nick.
    unixtime += 1;
    clientnick(alice, "OTHER");
    EXPECT_EQ(lines(alice), std::vector<std::string>{":irc.test.net 433 ALICE OTHER :Nickname is already in use"});
    EXPECT_EQ(finduser("other"), other);
}

TEST_F(Nick, NickChangeClock)
{
    tuser* u = local("u0");
    struct step {
        std::int64_t at;     // seconds after now
        std::int64_t wait;   // the 438 wait, -1 when the change goes through
        std::int64_t clock;  // afterwards, seconds after now
    };
    // The rows trace one rule. A change passes when the clock is less than 30 seconds ahead of
    // unixtime, and the clock then moves 30 on. A refusal reports clock minus time minus 30 and
    // moves the clock 2 on. For example, at 6 the clock is 64, so the wait is 64 - 6 - 30 = 28 and
    // the clock becomes 66. At 200 the clock of 66 is behind, so the count starts again from 200
    // and the clock becomes 230.
    const step steps[] = {
        {0, -1, 30},                  // a fresh clock
        {0, 0, 32},                   // the same second: refused, and 2 seconds on
        {1, 1, 34},  {5, -1, 64},     // 34 < 5 + 30
        {6, 28, 66}, {200, -1, 230},  // an idle clock starts again from now
    };
    int n = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(s.at);
        // Each step sets an absolute time, so the steps do not depend on one another's timing.
        unixtime = now + s.at;
        drain();
        // The full name is taken before the call because an accepted change is shown with the old
        // nick!user@host as its prefix.
        const std::string before = getfullname(u);
        const std::string oldnick = u->name;
        // Every step asks for a different nick (u1, u2, ...), so no step hits the same-nick no-op
        // that costs nothing.
        const std::string newnick = "u" + inttostr(++n);
        clientnick(u, newnick);
        const std::string expected = s.wait < 0
                                         ? ":" + before + " NICK :" + newnick
                                         : ":irc.test.net 438 " + oldnick + " " + newnick +
                                               " :Nick change too fast. Please wait " + inttostr(s.wait) + " seconds.";
        EXPECT_EQ(lines(u), std::vector<std::string>{expected});
        EXPECT_EQ(u->nickclock, now + s.clock);
    }
}

TEST_F(Nick, RefusedNicks)
{
    // MaxNick is raised to 12 so that the 12-character holder fits and the cutting of a
    // 14-character nick can be shown.
    MaxNick = 12;
    tuser* u = local("alice");
    // The a{b} row expects a 433 against this holder, so braces and brackets compare as one case
    // pair.
    local("A[B]");
    local("abcdefghijkl");
    struct row {
        const char* nick;
        const char* reply;
    };
    const row rows[] = {
        {"", "461 alice NICK :Not enough parameters"},
        {"9lives", "432 alice 9lives :Erroneus nickname"},
        {"-dash", "432 alice -dash :Erroneus nickname"},
        {"ab.cd", "432 alice ab.cd :Erroneus nickname"},
        {"a{b}", "433 alice a{b} :Nickname is already in use"},
        // Cut to MaxNick before the checks: what remains is taken.
        {"abcdefghijklmn", "433 alice abcdefghijkl :Nickname is already in use"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.nick);
        drain();
        clientnick(u, r.nick);
        // Every refusal is a numeric from this server, addressed to the unchanged nick alice.
        EXPECT_EQ(lines(u), std::vector<std::string>{std::string(":irc.test.net ") + r.reply});
        EXPECT_EQ(u->name, "alice");
        EXPECT_EQ(u->nickclock, 0);  // refusals before the clock cost nothing
    }
    // Once the nick is cut to 12 characters it matches no holder, so the change goes through with
    // the shortened nick.
    clientnick(u, "a{b}xyzxyzxyzx");  // 14 bytes, cut to 12: free
    EXPECT_EQ(u->name, "a{b}xyzxyzxy");
}

TEST_F(Nick, BannedWithoutVoiceOrOpsCannotChange)
{
    // With HalfOp on, a half-op mark counts as an exemption as well.
    HalfOp = true;
    tuser* u = local("alice");
    tchannel* open = channel("#open", {{u, 0}});
    tchannel* voiced = channel("#voiced", {{u, mfvoice}});
    tchannel* first = channel("#first", {{u, 0}});
    tchannel* second = channel("#second", {{u, 0}});
    (void)open;
    // The ban on #voiced matches the current nick, but the user's voice there keeps it from
    // counting.
    addban(me, voiced, "alice!*@*", false);
    // This ban matches the host, so it applies whatever the nick is.
    addban(me, first, "*!*@alice.host", false);
    addban(me, second, "alice!*@*", false);
    drain();

    // The user's list is newest first: #second is met before #first.
    clientnick(u, "bob");
    EXPECT_EQ(lines(u), std::vector<std::string>{
                            ":irc.test.net 437 alice #second :Cannot change nickname while banned on channel"});
    EXPECT_EQ(u->name, "alice");

    // Ops or voice (and half-ops) exempt; removing the others lets it pass.
    finduserchan(u, second)->flags |= mfop;
    finduserchan(u, first)->flags |= mfhalfop;
    drain();
    clientnick(u, "bob");
    EXPECT_EQ(u->name, "bob");
}

TEST_F(Nick, BanCacheIsDroppedByTheRename)
{
    tuser* u = local("alice");
    tchannel* c = channel("#c", {{u, 0}});
    addban(me, c, "bob!*@*", false);
    // This check is made while the nick is still alice, so it stores a not-banned result for the
    // membership.
    EXPECT_FALSE(isbanned(u, c, finduserchan(u, c)));  // cached: not banned

    clientnick(u, "bob");
    ASSERT_EQ(u->name, "bob");
    unixtime += 1;
    drain();
    // Had the not-banned result survived the rename, this change would go through. The 437 shows
    // that the ban on bob!*@* is now seen.
    clientnick(u, "carol");
    EXPECT_EQ(lines(u),
              std::vector<std::string>{":irc.test.net 437 bob #c :Cannot change nickname while banned on channel"});
}

// ---- Remote renames ---------------------------------------------------------

TEST_F(Nick, RemoteRenameIsRelayedAndShown)
{
    // A remote user behind the hub. Only watcher shares a channel with it, so only watcher should
    // see the rename.
    tuser* r = remote("remo", hub, 7);
    r->nickts = now - 900;
    tuser* watcher = local("watcher");
    tuser* bystander = local("bystander");
    channel("#c", {{r, 0}, {watcher, 0}});
    drain();

    // The line carries the new nick and its timestamp, now - 10, which replaces nickts.
    servernick(hub, r, {"Remy", inttostr(now - 10)});
    EXPECT_EQ(lines(watcher), std::vector<std::string>{":remo!remo@remo.remote NICK :Remy"});
    EXPECT_TRUE(lines(bystander).empty());
    EXPECT_TRUE(lines(hub).empty());  // not back to where it came from
    // The leaf gets the N line with the stamp taken from the line, not with unixtime.
    EXPECT_EQ(lines(leaf), std::vector<std::string>{r->numeric + " N Remy " + inttostr(now - 10)});
    EXPECT_EQ(r->nickts, now - 10);
    EXPECT_EQ(finduser("remy"), r);
    // A remote rename is recorded in the history just as a local one is.
    EXPECT_EQ(renamed(), std::vector<std::string>{"remo"});

    // A change of case keeps the old timestamp whatever the line says.
    servernick(hub, r, {"REMY", inttostr(now)});
    EXPECT_EQ(r->nickts, now - 10);
    EXPECT_EQ(lines(leaf), std::vector<std::string>{r->numeric + " N REMY " + inttostr(now - 10)});
}

TEST_F(Nick, RemoteRenameThatLosesACollisionStops)
{
    tuser* holder = local("taken");
    // The holder is older and has a different username, so the incoming change at now - 5 is the
    // newer one and loses as "older nick overruled".
    holder->nickts = now - 1000;
    holder->username = "x";
    tuser* r = remote("remo", hub, 7);
    drain();

    // The numeric is copied before the call because the killed user goes away with the kill.
    const std::string numeric = r->numeric;
    servernick(hub, r, {"taken", inttostr(now - 5)});
    const std::string kill = dline(numeric, "irc.test.net!irc.test.net <- hub.test.net (older nick overruled)");
    EXPECT_EQ(lines(hub), std::vector<std::string>{kill});
    EXPECT_EQ(finduser("taken"), holder);
    EXPECT_EQ(finduser("remo"), nullptr);
    // The leaf gets the same kill and never sees an N line for the lost rename.
    EXPECT_EQ(lines(leaf), std::vector<std::string>{kill});  // the kill, no rename
}

// ---- Introductions ----------------------------------------------------------

TEST_F(Nick, IntroductionMakesARegisteredRemoteClient)
{
    // After nick, hops, ts, user and host come the modes, then the account (which follows this
    // mode string, containing r), the base64 address, the numeric and the real name.
    servernick(hub, hub,
               {"Newbie", "2", inttostr(now - 60), "nu", "new.example.com", "+iwor", "acct", "B]AAAB", "ACAAH",
                "real name here"});

    tuser* u = finduser("newbie");
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(isclient(u));
    EXPECT_EQ(u->server, hub->server);
    EXPECT_EQ(u->route, hub);
    EXPECT_EQ(u->hops, 2);
    EXPECT_EQ(u->nickts, now - 60);
    EXPECT_EQ(u->username, "nu");
    EXPECT_EQ(u->host, "new.example.com");
    EXPECT_EQ(u->modes, umodei | umodew | umodeo);
    EXPECT_EQ(u->account, "acct");
    EXPECT_EQ(u->numeric, "ACAAH");
    EXPECT_EQ(u->index, 7);
    EXPECT_EQ(hub->server->clients.find(7), u);
    EXPECT_EQ(hub->server->clientcount, 1);
    EXPECT_EQ(findbynumeric("ACAAH"), u);
    EXPECT_EQ(u->realname, "real name here");
    EXPECT_EQ(u->ip.family, 2);
    EXPECT_EQ(binipstr(u->ip), "127.0.0.1");
    // Each counter is 1: i counts the user as invisible and o counts it as an operator.
    EXPECT_EQ(globalusercount, 1);
    EXPECT_EQ(invisiblecount, 1);
    EXPECT_EQ(opercount, 1);
    ASSERT_NE(u->ipcheck, nullptr);
    EXPECT_EQ(u->ipcheck->clients, 1);

    // Relayed with one more hop to the other links only.
    EXPECT_TRUE(lines(hub).empty());
    // The relay adds one hop (2 becomes 3) and writes the modes in its own order, +iowr.
    EXPECT_EQ(lines(leaf), std::vector<std::string>{"AC N Newbie 3 " + inttostr(now - 60) +
                                                    " nu new.example.com +iowr acct B]AAAB ACAAH :real name here"});
}

TEST_F(Nick, IntroductionFields)
{
    struct row {
        const char* what;
        std::vector<std::string> words;  // after nick, hops, ts, user, host
        const char* numeric;
        const char* address;
        std::uint32_t modes;
    };
    // Each row's words are appended after the five fixed words: nick, hops, ts, user and host.
    const row rows[] = {
        {"short numeric, no modes", {"B]AAAB", "CAB", "x"}, "ACAAB", "127.0.0.1", 0},
        {"one-character server part", {"AAAAAA", "DAAc", "x"}, "ADAAc", "0.0.0.0", 0},
        {"IPv6 address", {"AAAAAAAAAAAAAAAAAAAAAAAB", "ACAAC", "x"}, "ACAAC", "::1", 0},
        {"all ten modes",
         {"+ioOwskdRxg", "B]AAAB", "ACAAD", "x"},
         "ACAAD",
         "127.0.0.1",
         umodei | umodeo | umodeO | umodew | umodes | umodek | umoded | umodeR | umodex | umodeg},
        {"h ignored without SetHost", {"+ih", "some@host", "B]AAAB", "ACAAE", "x"}, "ACAAE", "127.0.0.1", umodei},
        // Anything but 6 or 24 base64 characters is no address at all.
        {"bytes outside the alphabet", {"B]A*AB", "ACAAF", "x"}, "ACAAF", "", 0},
        {"five characters", {"B]AAA", "ACAAG", "x"}, "ACAAG", "", 0},
        {"seven characters", {"B]AAABB", "ACAAH", "x"}, "ACAAH", "", 0},
        {"23 characters", {"AAAAAAAAAAAAAAAAAAAAAAB", "ACAAI", "x"}, "ACAAI", "", 0},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string nick = "n" + inttostr(++n);
        // The source is chosen by the numeric's first two characters, so that the client's server
        // part matches the link that sends it. AD rows come from the leaf and the others from the
        // hub.
        tuser* source = std::string(r.numeric).substr(0, 2) == "AD" ? leaf : hub;
        std::vector<std::string> words = {nick, "1", inttostr(now), "u", "h.example"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        servernick(source, source, words);
        tuser* u = finduser(nick);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->numeric, r.numeric);
        EXPECT_EQ(binipstr(u->ip), r.address);
        // Family 10 is expected when the address contains ':', 2 for other addresses, and 0 when
        // there is no address.
        EXPECT_EQ(u->ip.family, *r.address ? (std::string(r.address).find(':') != std::string::npos ? 10 : 2) : 0);
        EXPECT_EQ(u->modes, r.modes);
        EXPECT_FALSE(u->modes & umodeh);
        EXPECT_TRUE(u->virthost.empty());  // VHostStyle 0: no host for x
    }
    // Across all rows only the ten-modes row has a lowercase o, so opercount ends at 1.
    EXPECT_EQ(opercount, 1);  // O alone does not count
}

TEST_F(Nick, IntroductionHopCountsAndTimestampsAreBoundedAndRelayedSo)
{
    struct row {
        const char* hops;
        const char* ts;
        std::int32_t storedhops;
        std::int64_t storedts;
    };
    // Going by the rows, hops are kept between 1 and 4096, and a timestamp that is out of range or
    // unreadable becomes 0. The relayed line carries stored hops plus one, so 4096 is sent on as
    // 4097.
    const row rows[] = {
        {"2147483647", "2147483647", 4096, 2147483647},
        {"-2147483648", "-2147483648", 1, 0},
        {"-1", "-1", 1, 0},
        {"0", "0", 1, 0},
        {"99999999999999999999", "99999999999999999999", 4096, 0},
        {"-99999999999999999999", "-99999999999999999999", 1, 0},
        {"two", "soon", 1, 0},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.hops);
        const std::string nick = "hopper" + inttostr(++n);
        // Each row takes the next base64 character for its numeric, giving every introduction a
        // distinct client slot under AC.
        const std::string numeric = "ACAA" + std::string(1, base64alphabet[n]);
        servernick(hub, hub, {nick, r.hops, r.ts, "u", "h.fuzz", "AAAAAA", numeric, "x"});
        tuser* u = finduser(nick);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->hops, r.storedhops);
        EXPECT_EQ(u->nickts, r.storedts);
        EXPECT_EQ(lines(leaf), std::vector<std::string>{"AC N " + nick + " " + inttostr(r.storedhops + 1) + " " +
                                                        inttostr(r.storedts) + " u h.fuzz AAAAAA " + numeric + " :x"});
    }
}

TEST_F(Nick, IntroductionWithSetHostUsesTheHostAfterTheAccount)
{
    SetHost = true;
    // With SetHost on, the user@host word after the account is split into virtuser and virthost,
    // and h stays in the modes.
    servernick(hub, hub,
               {"hosted", "1", inttostr(now), "u", "h.example", "+rh", "acct", "vu@set.host", "B]AAAB", "ACAAB", "x"});
    tuser* u = finduser("hosted");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->virtuser, "vu");
    EXPECT_EQ(u->virthost, "set.host");
    EXPECT_EQ(u->account, "acct");
    EXPECT_TRUE(u->modes & umodeh);
}

TEST_F(Nick, MalformedLinesCloseTheLink)
{
    struct row {
        std::vector<std::string> words;  // "L" stands for the link's numeric
        std::string reason;
    };
    const row rows[] = {
        {{}, "Not enough params in NICK"},
        {{""}, "Not enough params in NICK"},
        {{"bad.nick", "1", "0", "u", "h", "B]AAAB", "LAAB", "x"}, "Invalid nick: bad.nick"},
        {{"9bad", "1", "0", "u", "h", "B]AAAB", "LAAB", "x"}, "Invalid nick: 9bad"},
        {{"short", "1", "0", "u", "h", "LAAB", "x"}, "Not enough params in NICK"},
        {{"num", "1", "0", "u", "h", "B]AAAB", "ABCDEF", "x"}, "Error in NICK: bogus numeric: ABCDEF"},
        {{"num", "1", "0", "u", "h", "B]AAAB", "LA*B", "x"}, "Error in NICK: bogus numeric: LA*B"},
        {{"num", "1", "0", "u", "h", "B]AAAB", "ACAAB", "x"},
         "Error in NICK: server numeric and client numeric don't match: L ACAAB"},
        {{"num", "1", "0", "u", "h", "B]AAAB", "LAAJ", "x"}, "Error in NICK: numeric collision: LAAJ holder num"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.reason);
        // Each row gets a new link in slot 5, because the previous row's link was closed.
        // sockets.back() is the socket created for it.
        tuser* l = link("l.test.net", 42, 5);
        const std::string numeric = l->numeric;
        capturesocket* socket = sockets.back().get();
        // holder occupies a client slot on the link, which the last row's numeric collides with.
        // It also shows that the link's users go when the link closes.
        remote("holder", l, 9);
        // Replaces a leading L in a word with the link's real numeric, which is only known once
        // the link exists.
        const auto fill = [&numeric](std::string text) {
            if (!text.empty() && text[0] == 'L') text.replace(0, 1, numeric);
            return text;
        };
        std::vector<std::string> words;
        for (const std::string& w : r.words) words.push_back(fill(w));
        std::string reason = r.reason;
        // Puts the link numeric into the reasons that quote it after ": ".
        if (const std::size_t at = reason.find(": L"); at != std::string::npos) reason.replace(at + 2, 1, numeric);

        servernick(l, l, words);

        EXPECT_EQ(linkslots[5], nullptr) << "the link is still up";
        // The first line written to the closing link is an SQ naming this server and the reason.
        EXPECT_EQ(socket->out.substr(0, socket->out.find('\n')), "AB SQ irc.test.net 0 :" + reason);
        EXPECT_EQ(finduser("holder"), nullptr);  // its server went with the link
        EXPECT_EQ(finduser("num"), nullptr);
    }
}

// ---- Collisions -------------------------------------------------------------

TEST_F(Nick, CollisionDecisions)
{
    struct row {
        bool sameuserhost;
        std::int64_t existingts;
        std::int64_t incomingts;
        bool existingkilled;
        bool incomingkilled;
        const char* reason;
    };
    // Going by the rows: with the same user@host the older record is killed, and with a different
    // user@host the newer one is killed. Equal stamps kill both, whatever the user@host.
    const row rows[] = {
        {true, 100, 200, true, false, "nick collision from same user@host"},
        {true, 200, 100, false, true, "nick collision from same user@host"},
        {false, 200, 100, true, false, "older nick overruled"},
        {false, 100, 200, false, true, "older nick overruled"},
        {true, 150, 150, true, true, "Nick collision"},
        {false, 150, 150, true, true, "Nick collision"},
        // Signed 32-bit comparison: a negative stamp is the older one.
        {false, -5, 100, false, true, "older nick overruled"},
    };
    tuser* watcher = local("watcher");
    // The +s mode and the servkill mask let watcher receive the collision notice checked below.
    watcher->modes |= umodes;
    setsnomask(watcher, snoservkill);
    for (bool headinsand : {false, true}) {
        HeadInSand = headinsand;
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(headinsand ? "HeadInSand " : "") + r.reason + " " + inttostr(r.existingts) + "/" +
                         inttostr(r.incomingts));
            tuser* existing = local("dup");
            existing->nickts = r.existingts;
            // Both users get the same address, so the username alone makes a row count as the same
            // or a different user@host.
            strtobinip("192.0.2.7", existing->ip);
            tuser* incoming = remote("dup", hub, 20);
            incoming->nickts = r.incomingts;
            incoming->username = r.sameuserhost ? "dup" : "other";
            strtobinip("192.0.2.7", incoming->ip);
            const std::string existingnumeric = existing->numeric;
            const std::string incomingnumeric = incoming->numeric;
            drain();

            // The return value tells whether the incoming user was killed. The existing user's
            // fate shows only in the D lines and in finduser.
            EXPECT_EQ(nickcollision(existing, incoming, "DUP"), r.incomingkilled);

            // The kill path is this server's; under HeadInSand the reason
            // alone gets this server's name put around it.
            const std::string path = headinsand
                                         ? "irc.test.net!irc.test.net (" + std::string(r.reason) + ")"
                                         : "irc.test.net!irc.test.net <- hub.test.net (" + std::string(r.reason) + ")";
            std::vector<std::string> expected;
            if (r.existingkilled) expected.push_back(dline(existingnumeric, path));
            if (r.incomingkilled) expected.push_back(dline(incomingnumeric, path));
            EXPECT_EQ(lines(hub), expected);
            // When both are killed, no one holds the nick. Otherwise the survivor is found under
            // it.
            EXPECT_EQ(finduser("dup"), r.existingkilled ? (r.incomingkilled ? nullptr : incoming) : existing);
            // No "Received KILL message" notice: the collision gives its own.
            EXPECT_EQ(lines(watcher),
                      std::vector<std::string>{":irc.test.net NOTICE * :*** Notice -- Nick collision on dup (DUP " +
                                               inttostr(r.existingts) + " <- hub.test.net " + inttostr(r.incomingts) +
                                               (r.sameuserhost ? " (Same user@host))" : " (Different user@host))")});
            // Survivors are removed so the next row can create "dup" afresh on both sides.
            if (!r.existingkilled) destroyuser(existing);
            if (!r.incomingkilled) destroyuser(incoming);
        }
    }
}

TEST_F(Nick, CollisionOrderAndTheSameRecord)
{
    tuser* a = local("a");
    tuser* b = remote("b", hub, 3);
    a->nickts = b->nickts = 10;
    const std::string anumeric = a->numeric;
    const std::string bnumeric = b->numeric;
    // With equal stamps both are killed, the existing user first and the incoming one second.
    EXPECT_TRUE(nickcollision(a, b, "a"));
    const std::string path = "irc.test.net!irc.test.net <- hub.test.net (Nick collision)";
    EXPECT_EQ(lines(hub), (std::vector<std::string>{dline(anumeric, path), dline(bnumeric, path)}));

    // One record on both sides is killed once.
    a = local("a");
    a->nickts = 10;
    drain();
    const std::string again = a->numeric;
    // When one record is passed as both sides, it is killed once and the call reports no incoming
    // kill. The path then names this server on both ends.
    EXPECT_FALSE(nickcollision(a, a, "a"));
    EXPECT_EQ(lines(hub),
              std::vector<std::string>{dline(again, "irc.test.net!irc.test.net <- irc.test.net (Nick collision)")});
    EXPECT_EQ(finduser("a"), nullptr);
}

TEST_F(Nick, IntroductionCollidingWithEqualStampsKillsBoth)
{
    tuser* holder = local("dup");
    holder->nickts = now - 100;
    const std::string holdernumeric = holder->numeric;
    drain();
    // The incoming stamp equals the holder's now - 100, so neither side is older.
    servernick(hub, hub, {"DUP", "1", inttostr(now - 100), "u", "h", "B]AAAB", "ACAAB", "x"});

    // The new user's kill goes back to the link it came from as well.
    const std::string path = "irc.test.net!irc.test.net <- hub.test.net (Nick collision)";
    const std::vector<std::string> kills{dline(holdernumeric, path), dline("ACAAB", path)};
    EXPECT_EQ(lines(hub), kills);
    EXPECT_EQ(finduser("dup"), nullptr);
    // Slot 1 of the hub's client table is empty, so the losing numeric ACAAB was not kept.
    EXPECT_EQ(hub->server->clients.find(1), nullptr);
    EXPECT_EQ(lines(leaf), kills);  // no introduction relayed
}

TEST_F(Nick, IntroductionThatWinsReplacesTheHolder)
{
    tuser* holder = local("dup");
    holder->nickts = now;  // newer, different user@host: the holder loses
    const std::string holdernumeric = holder->numeric;
    // The socket is taken before the call because the holder's connection goes with the kill.
    auto* holdersocket = static_cast<capturesocket*>(conntable[static_cast<std::size_t>(holder->connindex)].socket);
    drain();
    servernick(hub, hub, {"dup", "1", inttostr(now - 100), "u", "h", "B]AAAB", "ACAAB", "x"});
    const std::string kill = dline(holdernumeric, "irc.test.net!irc.test.net <- hub.test.net (older nick overruled)");
    EXPECT_EQ(lines(hub), std::vector<std::string>{kill});
    // The local loser is sent a KILL and then an ERROR line closing its link.
    EXPECT_EQ(
        holdersocket->out,
        ":irc.test.net KILL dup :irc.test.net (older nick overruled)\r\n"
        "ERROR :Closing Link: dup[dup@dup.host] by irc.test.net (Killed (irc.test.net (older nick overruled)))\r\n");
    tuser* u = finduser("dup");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->numeric, "ACAAB");
    const std::vector<std::string> toleaf = lines(leaf);
    // The leaf gets the kill first and the introduction of the winner after it.
    ASSERT_EQ(toleaf.size(), 2u);
    EXPECT_EQ(toleaf[0], kill);
    EXPECT_EQ(toleaf[1].substr(0, 9), "AC N dup ");
}

}  // namespace
