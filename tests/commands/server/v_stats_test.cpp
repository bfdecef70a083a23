// STATS against the channel fixture and a configuration built in memory.
#include "commands/server/v_stats.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "commands/server/v_gline.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vircdunit.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vtraffic.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;
// Restored in SetUp and TearDown, because a test clears SecretStats. With it set, "k" needs the
// privilege and "u" does not.
const char* const defaultsecret = "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTUvVwWxXyYzZ";

class StatsTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        SecretStats = defaultsecret;
        // A fixed clock started 100 seconds ago, which the first test sees as uptime 0:01:40.
        // starttime is the value the V row shows for this server.
        unixtime = 1700000000;
        startunixtime = unixtime - 100;
        starttime = 1699999900;
        maxconnections = 0;  // as at the start; a test may have raised them
        maxlocalusers = 0;
        user = local("user");
        oper = local("oper");
        // umodeO, a local operator, is enough for the secret letters.
        oper->modes = umodeO;
        hub = link("hub.test.net", 2, 1);
        drain();
    }
    void TearDown() override
    {
        freeconflist(conflines);
        freeconflist(klines);
        SecretStats = defaultsecret;
        ChannelFixture::TearDown();
    }

    strings stats(tuser* who, std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = who->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        curcmd = 32;
        // A server asks as itself and a user through its route, and the reply is read from that
        // same connection.
        cmdstats(isserver(who) ? who : who->route, who, count, p);
        return lines(isserver(who) ? who : who->route);
    }
    // The lines before the end line, prefix and target cut off.
    strings body(std::initializer_list<std::string> words)
    {
        strings got = stats(oper, words);
        EXPECT_FALSE(got.empty());
        if (!got.empty()) got.pop_back();
        // Strips ":irc.test.net " so rows compare as numeric, target and text.
        for (std::string& l : got) l = l.substr(std::string(":irc.test.net ").size());
        return got;
    }

    tuser* user = nullptr;
    tuser* oper = nullptr;
    tuser* hub = nullptr;
};

TEST_F(StatsTest, SecretLettersNeedAnOperatorAndTheRestEndWith219)
{
    EXPECT_EQ(stats(user, {"k"}), (strings{":irc.test.net 481 user :Permission Denied: Insufficient privileges"}));
    EXPECT_EQ(stats(user, {"u"}), (strings{":irc.test.net 242 user :Server Up 0 days, 0:01:40",
                                           ":irc.test.net 250 user :Highest connection count: 0 (0 clients)",
                                           ":irc.test.net 219 user u :End of /STATS report"}));
    // More than one letter is treated as unknown: only the end line comes back, as for "x".
    EXPECT_EQ(stats(user, {"kk"}), (strings{":irc.test.net 219 user kk :End of /STATS report"}));
    EXPECT_EQ(stats(oper, {"x"}), (strings{":irc.test.net 219 oper x :End of /STATS report"}));
    EXPECT_EQ(stats(user, {}), (strings{":irc.test.net 461 user STATS :Not enough parameters"}));

    // With SecretStats empty, a user may ask for "k"; with no K lines the reply is the end line
    // alone.
    SecretStats.clear();
    EXPECT_EQ(stats(user, {"k"}), (strings{":irc.test.net 219 user k :End of /STATS report"}));
    // d always needs the privilege: the end line alone.
    EXPECT_EQ(stats(user, {"d"}), (strings{":irc.test.net 219 user d :End of /STATS report"}));
    EXPECT_EQ(stats(oper, {"d"}).size(), 3u);
}

TEST_F(StatsTest, NoPasswordIsEverShown)
{
    // Every password in these lines must come out as "*", never as the text added.
    addconfline(conflines, 'C', "10.0.0.1", "linkpw", "hub.test.net", "4400", "2");
    addconfline(conflines, 'N', "10.0.0.2", "otherpw", "leaf.test.net", "", "2");
    addconfline(conflines, 'O', "127.0.0.1", "operpw", "boss", "", "3");
    addconfline(conflines, 'o', "me@127.0.0.1", "locpw", "local", "", "1");
    for (const char* f2 : {"", "5", "3/24", "secret", "100"}) addconfline(conflines, 'I', "*@*", f2, "*@*", "", "1");
    const strings got = body({"c"});
    // Newest first; both the host and the password show as "*".
    EXPECT_EQ(got, (strings{"213 oper N * * leaf.test.net 0 2", "213 oper C * * hub.test.net 4400 2"}));
    // O hosts keep a given user part, and one without gets "*@" in front.
    EXPECT_EQ(body({"O"}), (strings{"243 oper o me@127.0.0.1 * local 0 1", "243 oper O *@127.0.0.1 * boss 0 3"}));
    // Newest first: "100" and "secret" show as "*", "3/24" and "5" as given, and the empty field
    // as 0.
    EXPECT_EQ(body({"I"}),
              (strings{"215 oper I *@* * *@* 0 1", "215 oper I *@* * *@* 0 1", "215 oper I *@* 3/24 *@* 0 1",
                       "215 oper I *@* 5 *@* 0 1", "215 oper I *@* 0 *@* 0 1"}));
}

TEST_F(StatsTest, KLinesAreFilteredAndTheirReasonsMadeOneWord)
{
    addconfline(klines, 'K', "*.spam.example", "no spam here", "*", "", "");
    addconfline(klines, 'K', "10.0.0.*", "", "bad", "", "");
    // Spaces in a reason become underscores, and an empty reason shows as "*". With a server and a
    // user@host mask, "k" lists only the match.
    EXPECT_EQ(body({"K"}), (strings{"216 oper K 10.0.0.* * bad 0 0", "216 oper K *.spam.example no_spam_here * 0 0"}));
    EXPECT_EQ(body({"k", "irc.test.net", "bad@10.0.0.*"}), (strings{"216 oper K 10.0.0.* * bad 0 0"}));
}

TEST_F(StatsTest, UptimeCountsDaysAndAClock)
{
    // 86400 + 3600 + 60 + 1 seconds reads as 1 day and 1:01:01.
    startunixtime = unixtime - (86400 + 3600 + 60 + 1);
    maxconnections = 7;
    maxlocalusers = 5;
    EXPECT_EQ(body({"u"}),
              (strings{"242 oper :Server Up 1 days, 1:01:01", "250 oper :Highest connection count: 7 (5 clients)"}));
}

TEST_F(StatsTest, TrafficRatesHaveOneOrTwoDecimals)
{
    trafficout = tkbcount{0, 150};  // 150 K in 100 s
    trafficin = tkbcount{0, 25};
    // 25 K over 100 s is 0.25 and keeps two decimals; 1.5 keeps one.
    EXPECT_EQ(body({"t"}), (strings{"200 oper :Sent:     000000150.000 K  (1.5 K/s)",
                                    "200 oper :Received: 000000025.000 K  (0.25 K/s)"}));
    trafficout = tkbcount{};
    trafficin = tkbcount{};
    EXPECT_EQ(body({"t"})[0], "200 oper :Sent:     000000000.000 K  (0.0 K/s)");
}

TEST_F(StatsTest, TheServerListShowsThisServersStartTimestampWithoutStoringIt)
{
    // The V row shows starttime 1699999900, not linkts 1234, and linkts stays untouched.
    me->server->linkts = 1234;
    me->realname = "Test server";
    hub->server->linkts = 1700000001;
    hub->server->flags = sfhub;
    hub->hops = 1;
    hub->realname = "The hub";
    const strings got = body({"V"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "326 oper hub.test.net irc.test.net -AH- 1 AC 2 * * * * 0 4095 P10 1700000001 :The hub");
    EXPECT_EQ(got[2], "326 oper irc.test.net irc.test.net -A-- 0 AB 1 * * * * 2 511 P10 1699999900 :Test server");
    EXPECT_EQ(me->server->linkts, 1234);
}

TEST_F(StatsTest, TheLengthHistogramHas32RowsOf16Counts)
{
    linestats.fill(0);
    // Index 0 is the total in the header, so rows start at length 1 and step by 16. Length 510
    // lands in the last row, 497, at column 510 - 497 = 13.
    linestats[0] = 3;
    linestats[1] = 2;
    linestats[510] = 1;
    const strings got = body({"J"});
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(got[0], "249 oper :Histogram of message lengths (3 messages)");
    EXPECT_EQ(got[1], "249 oper :  1: 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
    EXPECT_EQ(got[32], "249 oper :497: 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0");
    // linestats is shared, so it is zeroed again for later tests.
    linestats.fill(0);
}

TEST_F(StatsTest, HiddenPortsAreShownOnlyToOperators)
{
    // The "H" port is hidden from a user. An empty host shows as "*", and ports are listed newest
    // first.
    addconfline(conflines, 'P', "", "", "H", "7000", "");
    addconfline(conflines, 'P', "10.*", "", "CS", "7001", "");
    SecretStats.clear();
    EXPECT_EQ(stats(user, {"P"}),
              (strings{":irc.test.net 217 user P 7001 10.* -1 :CS", ":irc.test.net 219 user P :End of /STATS report"}));
    EXPECT_EQ(body({"p"}), (strings{"217 oper P 7001 10.* -1 :CS", "217 oper P 7000 * -1 :H"}));
}

TEST_F(StatsTest, RequestsForAnotherServerTravelThere)
{
    // A request naming the hub is forwarded as R from the operator's numeric and answered nowhere
    // locally.
    EXPECT_TRUE(stats(oper, {"k", "hub.test.net", "*@x"}).empty());
    EXPECT_EQ(lines(hub), (strings{"ABAAC R k AC"}));
    EXPECT_EQ(stats(oper, {"k", "nosuch.net"}), (strings{":irc.test.net 402 oper nosuch.net :No such server"}));
    // HeadInSand refuses a user's request aimed at another server.
    HeadInSand = true;
    EXPECT_EQ(stats(user, {"u", "hub.test.net"}),
              (strings{":irc.test.net 481 user :Permission Denied: Insufficient privileges"}));
    // A request from the hub for this server is answered to its source.
    tuser* far = remote("far", hub, 1);
    tparams p;
    p[0] = far->numeric;
    p[1] = "u";
    p[2] = "AB";
    // p[2] is this server's numeric; the reply goes down the hub link, addressed to far's numeric.
    cmdstats(hub, far, 3, p);
    EXPECT_EQ(lines(hub).back(), "AB 219 ACAAB u :End of /STATS report");
}

TEST_F(StatsTest, ConnectionsClassesAndGlinesAreListed)
{
    // A connection still registering is listed as "*" with the sendq limit it has by default.
    connection("", 0);  // still registering
    for (tuser* u : {user, oper, hub}) {
        tconnection& row = conntable[static_cast<std::size_t>(u->connindex)];
        row.classnum = u == hub ? 2 : 1;
        row.maxsendq = 80000;
        row.pingfreq = 90;
    }
    // The asker's own queue already holds the header line.
    EXPECT_EQ(body({"L"}), (strings{"211 oper :name class sendQ MaxSendQ Pingfreq", "211 oper :user 1 0 80000 90",
                                    "211 oper :oper 1 103 80000 90", "211 oper :hub.test.net 2 0 80000 90",
                                    "211 oper :* 0 0 1000000 0"}));

    // Y lines are listed newest first, with the class's current count appended, here 2 for class
    // 1.
    addconfline(conflines, 'Y', "1", "90", "0", "500", "80000");
    addconfline(conflines, 'Y', "250", "60", "10", "5", "1000");
    classcount[1] = 2;
    EXPECT_EQ(body({"y"}), (strings{"218 oper Y 250 60 10 5 1000 0", "218 oper Y 1 90 0 500 80000 2"}));
    classcount[1] = 0;

    for (const char* mask : {"*@192.0.2.1", "*@198.51.100.1", "#bad"}) {
        auto* g = new tgline;
        g->mask = mask;
        // A "#" mask is a bad-channel entry and gets no parsed ban mask.
        g->flags = gfactive | (mask[0] == '#' ? gfbadchan : 0);
        g->expire = 1700000100;
        if (mask[0] != '#') parsebanmask(g->parsedmask, mask);
        linklistadd(glinelist, g);
    }
    // With a server and a mask, only the G-line matching *@192.0.2.* is listed; the "+" and empty
    // text follow its expiry.
    EXPECT_EQ(body({"G", "irc.test.net", "*@192.0.2.*"}), (strings{"247 oper G *@192.0.2.1 1700000100 + :"}));
    EXPECT_EQ(body({"g"}).size(), 3u);
    glineinit();
}

TEST_F(StatsTest, CommandCountsListOnlyUsedRows)
{
    commandstats.fill(tcommandstat{});
    // Rows with a zero count are left out, so only these two appear.
    commandstats[0] = tcommandstat{4, 120};  // PRIVMSG
    commandstats[43] = tcommandstat{1, 30};  // GLINE
    EXPECT_EQ(body({"m"}), (strings{"212 oper :PRIVMSG 4 120", "212 oper :GLINE 1 30"}));
    commandstats.fill(tcommandstat{});
}

}  // namespace
