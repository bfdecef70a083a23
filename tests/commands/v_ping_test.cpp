// PING and PONG between servers and from operators, and what a PONG does to
// the pending keep-alive PING. Connections capture what is queued for them.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "commands/client/v_ping.h"
#include "core/vcommand.h"
#include "core/vtime.h"
#include "tests/core/chantestfixture.h"

namespace {

// Command rows that run stores in curcmd. Server and operator PING use pingrow, and PONG uses
// pongrow.
constexpr std::int32_t pingrow = 11;
constexpr std::int32_t pongrow = 12;

class Ping : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // A fixed clock for the keep-alive checks, which compare lastactive with unixtime.
        unixtime = 1700000000;
        buildcmdhash();
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
        remoteuser = remote("remo", hub, 5);
        // far.test.net, AE, behind the hub.
        tuser* far = tuser::create();
        far->setnick("far.test.net");
        far->route = hub;
        newserver(far, 4, 4095, hub->server);
    }

    // Runs handler for a line "<prefix> <command> words..." with command row cmd.
    static void run(tcmdhandler handler, std::int32_t cmd, tuser* link, tuser* source, const std::string& prefix,
                    const std::vector<std::string>& words)
    {
        // Index 0 holds the prefix and the words follow from index 1, so count is the number of
        // words plus one.
        tparams p;
        p[0] = prefix;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        curcmd = cmd;
        handler(link, source, count, p);
    }

    static void serverping(tuser* link, tuser* source, const std::vector<std::string>& words)
    {
        run(cmdpingserver, pingrow, link, source, source->numeric, words);
    }

    // Gives the connection table row of a user, where the test reads and sets lastactive.
    static tconnection& rowof(const tuser* u) { return conntable[static_cast<std::size_t>(u->connindex)]; }

    tuser* hub = nullptr;   // AC, slot 1
    tuser* leaf = nullptr;  // AD, slot 2
    tuser* remoteuser = nullptr;
};

using lineset = std::vector<std::string>;

// ---- G from servers ---------------------------------------------------------

TEST_F(Ping, TimedFormReportsTheRoundTrip)
{
    // Taken before the call, this gives a lower bound for the stamp in the reply. The upper bound
    // is taken after it.
    const double before = unixtimefloat();
    // Four words select the timed form: the sender AC, one word that plays no part, the sent time
    // and a last word. The reply is "Z AB AC <sent> <milliseconds> <stamp>".
    serverping(hub, hub, {"AC", "ignored", "1700000000.250000", "x"});
    const lineset got = lines(hub);
    ASSERT_EQ(got.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, std::regex(R"(AB Z AB AC 1700000000\.250000 (-?\d+) (\d+\.\d{6}))")))
        << got[0];
    const double stamp = std::stod(m[2]);
    EXPECT_GE(stamp, before - 0.000001);
    EXPECT_LE(stamp, unixtimefloat());
    // Whole milliseconds from the sent time to the stamp (which is rounded
    // to microseconds), toward zero.
    EXPECT_NEAR(static_cast<double>(std::stoll(m[1])), std::trunc((stamp - 1700000000.25) * 1000), 1.0);
}

TEST_F(Ping, TimedFormWithoutAReadableTimeIsDropped)
{
    // None of these is read as a time: exponents, commas, signs, leading spaces and words such as
    // inf and nan are all refused, and no Z is sent.
    for (const char* sent : {"abc", "1e9", "1.5x", "1,5", "inf", "nan", " 12", "+3", "--1"}) {
        SCOPED_TRACE(sent);
        serverping(hub, hub, {"AC", "x", sent, "y"});
        EXPECT_TRUE(lines(hub).empty());
    }
}

TEST_F(Ping, TimedFormWithAFarTimeStaysInRange)
{
    // A round trip beyond 64 bits of milliseconds is reported at the limit.
    serverping(hub, hub, {"AC", "x", "-1" + std::string(30, '0') + ".5", "y"});
    const lineset got = lines(hub);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" 9223372036854775807 "), std::string::npos) << got[0];
    // A sent time of 1 followed by 30 zeros gives the most negative round trip, which is clamped
    // to the 64-bit minimum.
    serverping(hub, hub, {"AC", "x", "1" + std::string(30, '0'), "y"});
    const lineset back = lines(hub);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0].find(" -9223372036854775808 "), std::string::npos) << back[0];
    // Negative round trips (a clock ahead of ours) are written as they are.
    serverping(hub, hub, {"AC", "x", "1800000000.0", "y"});
    const lineset ahead = lines(hub);
    ASSERT_EQ(ahead.size(), 1u);
    EXPECT_TRUE(std::regex_search(ahead[0], std::regex(R"( 1800000000\.0 -\d+ \d+\.\d{6}$)"))) << ahead[0];
}

TEST_F(Ping, AddressedAndPlainForms)
{
    struct row {
        std::vector<std::string> words;
        lineset tohub;
        lineset toleaf;
    };
    // One word is answered here with a Z. A second word naming this server (in any case) or left
    // empty does the same. Naming the leaf forwards a G. Naming a user gives a 402. Unknown
    // servers, and servers back through the hub, are answered here. An empty first word, or no
    // words at all, gets no reply.
    const row rows[] = {
        {{"remo"}, {"AB Z AB :remo"}, {}},
        {{"remo", "irc.test.net"}, {"AB Z AB :remo"}, {}},
        {{"remo", "IRC.test.net"}, {"AB Z AB :remo"}, {}},  // this server in other case
        {{"remo", ""}, {"AB Z AB :remo"}, {}},
        {{"remo", "leaf.test.net"}, {}, {"AC G remo :leaf.test.net"}},
        {{"remo", "remo"}, {"AB 402 AC :No such server"}, {}},
        // Unknown, or back where it came from: answered here.
        {{"remo", "nowhere.test.net"}, {"AB Z AB :remo"}, {}},
        {{"remo", "hub.test.net"}, {"AB Z AB :remo"}, {}},
        {{"remo", "far.test.net"}, {"AB Z AB :remo"}, {}},
        {{""}, {}, {}},
        {{}, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.words.empty() ? std::string("none") : r.words[0] + " " + (r.words.size() > 1 ? r.words[1] : ""));
        serverping(hub, hub, r.words);
        EXPECT_EQ(lines(hub), r.tohub);
        EXPECT_EQ(lines(leaf), r.toleaf);
    }
}

TEST_F(Ping, AddressedFormFromARemoteUserSpeaksForIt)
{
    // The forwarded G carries the remote user's numeric as its prefix, not the hub's.
    serverping(hub, remoteuser, {"remo", "leaf.test.net"});
    EXPECT_EQ(lines(leaf), lineset{remoteuser->numeric + " G remo :leaf.test.net"});
    serverping(hub, remoteuser, {"remo"});
    EXPECT_EQ(lines(hub), lineset{"AB Z AB :remo"});
}

// ---- PING from operators ----------------------------------------------------

TEST_F(Ping, OperatorPings)
{
    tuser* oper = local("boss");
    oper->modes |= umodeo;
    struct row {
        std::vector<std::string> words;
        lineset tooper;
        lineset toleaf;
    };
    // Unlike a server PING, an unknown target or a user's name gets a 402 back to the operator,
    // and an empty word gets a 461.
    const row rows[] = {
        {{"hello"}, {":irc.test.net PONG irc.test.net :hello"}, {}},
        {{"hello", "irc.test.net"}, {":irc.test.net PONG irc.test.net :hello"}, {}},
        {{"hello", "IRC.TEST.NET"}, {":irc.test.net PONG irc.test.net :hello"}, {}},
        {{"hello", "leaf.test.net"}, {}, {oper->numeric + " G boss :leaf.test.net"}},
        {{"hello", "nowhere.test.net"}, {":irc.test.net 402 boss nowhere.test.net :No such server"}, {}},
        {{"hello", "remo"}, {":irc.test.net 402 boss remo :No such server"}, {}},
        {{""}, {":irc.test.net 461 boss PING :Not enough parameters"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.words[0] + " " + (r.words.size() > 1 ? r.words[1] : ""));
        run(cmdpingoper, pingrow, oper, oper, oper->name, r.words);
        EXPECT_EQ(lines(oper), r.tooper);
        EXPECT_EQ(lines(leaf), r.toleaf);
    }
}

// ---- PONG and the pending PING ----------------------------------------------

TEST_F(Ping, PongClearsThePendingPing)
{
    tuser* client = local("alice");
    struct row {
        tuser* who;
        std::vector<std::string> words;
        bool clears;
    };
    const row rows[] = {
        {client, {"irc.test.net"}, true},
        {client, {"IRC.Test.NET"}, true},
        {client, {"hub.test.net"}, false},
        {client, {"alice", "irc.test.net"}, false},   // only the first parameter counts
        {hub, {"leaf.test.net", "somewhere"}, true},  // any Z from a link
        {hub, {}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.who->name + " " + (r.words.empty() ? "" : r.words[0]));
        // Each row sets ufpingsent and moves lastactive 100 seconds back, so that both the
        // clearing and the refresh can be seen.
        setflags(r.who->flags, ufpingsent);
        rowof(r.who).lastactive = unixtime - 100;
        drain();
        run(cmdpong, pongrow, r.who, r.who, r.who->name, r.words);
        // For a client, only a first word naming this server (in any case) clears the flag. A link
        // clears it with any Z.
        EXPECT_EQ((r.who->flags & ufpingsent) == 0, r.clears);
        // A clearing PONG also sets lastactive to unixtime. A PONG that is not accepted leaves it
        // 100 seconds back.
        EXPECT_EQ(rowof(r.who).lastactive, r.clears ? unixtime : unixtime - 100);
        EXPECT_TRUE(lines(r.who).empty());
        EXPECT_TRUE(lines(leaf).empty());  // a Z is never relayed
    }
    // A PONG from a client with no words gets a 461 instead of touching the pending PING.
    run(cmdpong, pongrow, client, client, client->name, {});
    EXPECT_EQ(lines(client), lineset{":irc.test.net 461 alice PONG :Not enough parameters"});
}

}  // namespace
