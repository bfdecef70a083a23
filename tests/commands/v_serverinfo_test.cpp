// ADMIN, TIME, VERSION, INFO and HELP against the channel fixture: the
// local answers, ADMIN before registration, the remote form with its
// refusals, and HELP's order.
#include "commands/client/v_serverinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfline.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

// HELP's row in the command table, passed with cmdhelp where the other commands use their idx
// constants.
constexpr std::int32_t rowhelp = 35;
// The single 481 line expected whenever a remote query by alice is refused.
const std::string denied = ":irc.test.net 481 alice :Permission Denied: Insufficient privileges";

// Returns the n-th space-separated word, counting from zero, by calling nexttoken n + 1 times and
// keeping the last result; for example word(":irc.test.net 005 alice ...", 1) gives "005".
std::string word(const std::string& line, int n)
{
    std::size_t pos = 0;
    std::string w;
    for (int i = 0; i <= n; ++i) w = nexttoken(line, ' ', pos);
    return w;
}

}  // namespace

class ServerInfoTest : public ChannelFixture {
protected:
    // UTC with calctimezone makes TIME's text end in +00:00, three empty admin lines start ADMIN
    // with no info, and Send005 is on so VERSION can be followed by 005 lines. drain discards what
    // the setup queued so each test reads only its own output.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        setenv("TZ", "UTC0", 1);
        calctimezone();
        adminlines = {"", "", ""};
        Send005 = true;
        alice = local("alice");
        hub = link("hub.test", 2, 1);
        carol = remote("carol", hub, 1);
        drain();
    }
    // Restores the globals that the tests change, before the base fixture tears down.
    void TearDown() override
    {
        adminlines = {"", "", ""};
        clockoffset = 0;
        MaxTotalSendq = 30000000;
        ChannelFixture::TearDown();
    }

    // Runs the handler as if words arrived on connection l from source, then returns what was
    // queued for l, so a server-sent query is checked by reading the link's queue.
    lines_t run(tcmdhandler handler, std::int32_t row, tuser* l, tuser* source, const std::vector<std::string>& words)
    {
        runcommand(handler, row, l, source, words);
        return lines(l);
    }
    // The usual case: a client sending on its own connection.
    lines_t run(tcmdhandler handler, std::int32_t row, tuser* u, const std::vector<std::string>& words)
    {
        return run(handler, row, u, u, words);
    }

    tuser* alice = nullptr;
    tuser* hub = nullptr;
    tuser* carol = nullptr;
};

TEST_F(ServerInfoTest, AdminLinesAndBeforeRegistration)
{
    // With all three admin lines empty, ADMIN answers with 423 alone.
    EXPECT_EQ(run(cmdadmin, idxadmin, alice, {}),
              lines_t{":irc.test.net 423 alice irc.test.net :No administrative info available"});
    // One non-empty line is enough for the full 256 to 259 reply, and the empty lines are still
    // sent as empty trailing texts.
    adminlines = {"Test server", "", ""};
    const lines_t answer = {":irc.test.net 256 alice irc.test.net :Administrative info",
                            ":irc.test.net 257 alice :Test server",
                            ":irc.test.net 258 alice :", ":irc.test.net 259 alice :"};
    EXPECT_EQ(run(cmdadmin, idxadmin, alice, {}), answer);
    adminlines = {"a", "b", "c d"};
    // Naming this server gives the local answer, and a line with a space ("c d") is kept whole.
    EXPECT_EQ(run(cmdadmin, idxadmin, alice, {"irc.test.net"}),
              (lines_t{answer[0], ":irc.test.net 257 alice :a", ":irc.test.net 258 alice :b",
                       ":irc.test.net 259 alice :c d"}));

    tuser* pending = connection("newbie", 0);
    // Without a target, an unregistered connection still gets the four-line answer.
    EXPECT_EQ(run(cmdadmin, idxadmin, pending, {}).size(), 4u);
    // Aimed at a server before registration: nothing at all.
    EXPECT_EQ(run(cmdadmin, idxadmin, pending, {"hub.test"}), lines_t{});
    EXPECT_EQ(run(cmdadmin, idxadmin, pending, {"irc.test.net"}), lines_t{});
    // Neither form was forwarded to hub.
    EXPECT_EQ(lines(hub), lines_t{});
}

TEST_F(ServerInfoTest, TimeShowsTheNetworkClock)
{
    // The offset shows up as the fourth field of 391, while the readable time is rendered in the
    // UTC zone set up above.
    clockoffset = -25;
    EXPECT_EQ(
        run(cmdtime, idxtime, alice, {}),
        lines_t{":irc.test.net 391 alice irc.test.net 1700000000 -25 :Tuesday November 14 2023 -- 22:13:20 +00:00"});
}

TEST_F(ServerInfoTest, VersionThenTheIsupportLines)
{
    // The 351 flag word begins with B followed by MaxTotalSendq in whole millions: 2500000 gives
    // "B2" and 30000000 gives "B30".
    MaxTotalSendq = 2500000;
    const lines_t got = run(cmdversion, idxversion, alice, {});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], ":irc.test.net 351 alice varnok1.5.7 irc.test.net :B2EFfIKMpStUvW");
    // Only the numeric of the two ISUPPORT lines is checked, not their contents.
    EXPECT_EQ(word(got[1], 1), "005");
    EXPECT_EQ(word(got[2], 1), "005");
    MaxTotalSendq = 30000000;
    EXPECT_EQ(run(cmdversion, idxversion, alice, {}).at(0),
              ":irc.test.net 351 alice varnok1.5.7 irc.test.net :B30EFfIKMpStUvW");
}

TEST_F(ServerInfoTest, InfoIsSixLinesAndTheEnd)
{
    const lines_t got = run(cmdinfo, idxinfo, alice, {});
    ASSERT_EQ(got.size(), 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].rfind(":irc.test.net 371 alice :", 0), 0u);
    EXPECT_EQ(got[6], ":irc.test.net 374 alice :End of /INFO list.");
}

TEST_F(ServerInfoTest, RemoteFormOfEveryQuery)
{
    // Each query, paired with its row and the token expected on the line forwarded to a server.
    struct tcommand {
        tcmdhandler handler;
        std::int32_t row;
        std::string token;
    };
    const std::vector<tcommand> commands = {
        {cmdadmin, idxadmin, "AD"}, {cmdtime, idxtime, "TI"}, {cmdversion, idxversion, "V"}, {cmdinfo, idxinfo, "F"}};
    for (const tcommand& c : commands) {
        SCOPED_TRACE(c.token);
        // Reset at the top of every pass, because the previous pass leaves HeadInSand on and alice
        // as an operator.
        HeadInSand = false;
        alice->modes = 0;
        EXPECT_EQ(run(c.handler, c.row, alice, {"hub.test"}), lines_t{});
        // A known server gets one line with the sender's numeric, the token and the target
        // server's numeric, and alice gets no reply.
        EXPECT_EQ(lines(hub), lines_t{"ABAAB " + c.token + " AC"});
        EXPECT_EQ(run(c.handler, c.row, alice, {"no.such"}),
                  lines_t{":irc.test.net 402 alice no.such :No such server"});
        // With HeadInSand on, a non-operator's remote form is refused with 481, even when it names
        // this server, and nothing is forwarded.
        HeadInSand = true;
        EXPECT_EQ(run(c.handler, c.row, alice, {"hub.test"}), lines_t{denied});
        EXPECT_EQ(run(c.handler, c.row, alice, {"irc.test.net"}), lines_t{denied});
        EXPECT_EQ(lines(hub), lines_t{});
        // Local answers stay open to everyone.
        EXPECT_FALSE(run(c.handler, c.row, alice, {}).empty());
        // As an operator (umodeO), alice gets the remote form past HeadInSand.
        alice->modes = umodeO;
        EXPECT_EQ(run(c.handler, c.row, alice, {"hub.test"}), lines_t{});
        EXPECT_EQ(lines(hub), lines_t{"ABAAB " + c.token + " AC"});
        // From a server the target is a numeric; the answer goes back there.
        const lines_t back = run(c.handler, c.row, hub, carol, {"AB"});
        ASSERT_FALSE(back.empty());
        // The reply is queued for hub with this server's numeric as the prefix, and its third word
        // is carol's numeric.
        EXPECT_EQ(back[0].rfind("AB ", 0), 0u);
        EXPECT_EQ(word(back[0], 2), "ACAAB");
    }
    // Reset here because TearDown does not restore HeadInSand.
    HeadInSand = false;
}

TEST_F(ServerInfoTest, HelpListsEnabledCommandsInNameOrder)
{
    buildcmdhash();  // clears the sorted order
    // The table changes are undone right after HELP runs and before any ASSERT, so a failing check
    // cannot leave SETHOST disabled or the alias renamed for later tests.
    cmdtable[static_cast<std::size_t>(idxsethost)].flags |= cmdflagdisabled;
    const std::string savedalias = cmdtable[static_cast<std::size_t>(idxalias1)].name;
    cmdtable[static_cast<std::size_t>(idxalias1)].name = "NICKSERV";
    buildcmdhash();
    const lines_t got = run(cmdhelp, rowhelp, alice, {});
    cmdtable[static_cast<std::size_t>(idxsethost)].flags &= ~cmdflagdisabled;
    cmdtable[static_cast<std::size_t>(idxalias1)].name = savedalias;
    buildcmdhash();

    std::vector<std::string> names;
    for (const std::string& l : got) {
        // Every HELP line is a NOTICE whose text is one command name.
        ASSERT_EQ(l.rfind(":irc.test.net NOTICE alice :", 0), 0u);
        names.push_back(l.substr(l.find(" :") + 2));
    }
    // One name fewer than the table rows: only the disabled SETHOST is missing.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(cmdcount - 1));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    const auto at = [&names](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // Plain string order, so WALLCHOPS comes before WALLOPS ('C' before 'O') and a prefix such as
    // WHO comes before WHOIS.
    EXPECT_LT(at("WALLCHOPS"), at("WALLOPS"));
    EXPECT_LT(at("WHO"), at("WHOIS"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "SETHOST"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "NICKSERV"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "X"), 5);  // the alias slots still unnamed
    EXPECT_EQ(names.front(), "ACCOUNT");
}
