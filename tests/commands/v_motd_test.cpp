// MOTD against the channel fixture: the file a client gets by the T: lines
// (the one nearest the end of the configuration file wins), the full and
// the short form, the missing file, and the remote form.
#include "commands/client/v_motd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utime.h>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfline.h"
#include "core/vmotdcache.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

constexpr std::time_t filetime = 1089749100;  // 2004-07-13 20:05 UTC
// Expected 375, 376 and 422 replies to alice, shared by the tests below.
const std::string motdhead = ":irc.test.net 375 alice :- irc.test.net Message of the day";
const std::string motdend = ":irc.test.net 376 alice :End of /MOTD command.";
const std::string missing = ":irc.test.net 422 alice :MOTD File is missing";

}  // namespace

class MotdTest : public ChannelFixture {
protected:
    // TZ is fixed before calctimezone so the file date renders the same on any host. The file
    // cache, T: lines and short-MOTD settings are cleared so a previous test cannot pick a
    // different file or form.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        setenv("TZ", "UTC0", 1);
        calctimezone();
        scratch.emplace("vmotd", true);
        clearfilecache();
        freeconflist(conflines);
        ShortMotd = false;
        ShortMotdStr.clear();
        alice = local("alice");
        strtobinip("10.1.2.3", alice->ip);
        alice->host = "alice.example.org";
        hub = link("hub.test", 2, 1);
        carol = remote("carol", hub, 1);
        strtobinip("192.168.0.9", carol->ip);
        drain();
    }
    // Undoes SetUp's global changes, with scratch released last, after the fixture.
    void TearDown() override
    {
        freeconflist(conflines);
        clearfilecache();
        ShortMotd = false;
        ShortMotdStr.clear();
        ChannelFixture::TearDown();
        scratch.reset();
    }

    // Both file times are set to filetime so the date line in the expected replies stays fixed.
    static void write(const std::string& name, const std::string& content)
    {
        std::ofstream(name, std::ios::binary) << content;
        utimbuf times{filetime, filetime};
        ASSERT_EQ(utime(name.c_str(), &times), 0);
    }
    // T: lines in file order.
    static void tlines(const std::vector<std::pair<std::string, std::string>>& lines)
    {
        // The list is freed first, so each call replaces the T: lines instead of adding to them.
        freeconflist(conflines);
        for (const auto& [mask, file] : lines) {
            tconfline* l = addconfline(conflines, 'T', mask, file, "", "", "");
            parsebanmask(l->mask, l->field1);
        }
    }

    // Returns what l was sent, so for a remote asker it is the hub's lines that are checked.
    lines_t motd(tuser* l, tuser* source, const std::vector<std::string>& words)
    {
        runcommand(cmdmotd, idxmotd, l, source, words);
        return lines(l);
    }

    std::optional<tscratchdir> scratch;
    tuser* alice = nullptr;
    tuser* hub = nullptr;
    tuser* carol = nullptr;
};

TEST_F(MotdTest, TheMatchingTLineNearestTheEndOfTheFileWins)
{
    struct tcase {
        std::vector<std::pair<std::string, std::string>> tlines;
        std::string alicefile;
        std::string carolfile;
    };
    const std::vector<tcase> cases = {
        {{}, "ircd.motd", "ircd.motd"},
        {{{"10.*", "ten.motd"}}, "ten.motd", "ircd.motd"},
        {{{"*", "all.motd"}, {"10.*", "ten.motd"}}, "ten.motd", "all.motd"},
        {{{"10.*", "ten.motd"}, {"*", "all.motd"}}, "all.motd", "all.motd"},
        {{{"*.example.org", "org.motd"}, {"192.168.0.0/16", "lan.motd"}}, "org.motd", "lan.motd"},
        // The user name plays no part: the target has an empty one.
        {{{"alice@*", "user.motd"}}, "ircd.motd", "ircd.motd"},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.alicefile + " " + t.carolfile);
        tlines(t.tlines);
        EXPECT_EQ(pickmotdfile(alice), t.alicefile);
        EXPECT_EQ(pickmotdfile(carol), t.carolfile);
    }
}

TEST_F(MotdTest, FullTextShortFormAndMissingFile)
{
    // With no file, MOTD and both connect forms answer 422 alone.
    EXPECT_EQ(motd(alice, alice, {}), lines_t{missing});
    sendmotdonconnect(alice);
    ShortMotd = true;
    sendmotdonconnect(alice);
    EXPECT_EQ(lines(alice), (lines_t{missing, missing}));
    ShortMotd = false;

    write("ircd.motd", "Welcome\nrules apply\n\n");
    // Without clearing, the earlier lookup from when the file was missing could be reused.
    clearfilecache();
    // Date line, then each file line after "- "; the trailing "\n\n" gives one blank "- " line.
    const lines_t full = {motdhead,
                          ":irc.test.net 372 alice :- 2004-7-13 20:05",
                          ":irc.test.net 372 alice :- Welcome",
                          ":irc.test.net 372 alice :- rules apply",
                          ":irc.test.net 372 alice :- ",
                          motdend};
    EXPECT_EQ(motd(alice, alice, {}), full);
    EXPECT_EQ(motd(alice, alice, {""}), full);
    sendmotdonconnect(alice);
    EXPECT_EQ(lines(alice), full);

    const std::string hint =
        ":irc.test.net 372 alice :\2Type /MOTD to read the AUP before continuing using this service.";
    const std::string changed = ":irc.test.net 372 alice :The message of the day was last changed: 2004-7-13 20:05";
    // The short form sends the header, an optional ShortMotdStr line, the hint, the change date
    // and the end line.
    ShortMotd = true;
    sendmotdonconnect(alice);
    EXPECT_EQ(lines(alice), (lines_t{motdhead, hint, changed, motdend}));
    ShortMotdStr = "Welcome to the test net";
    sendmotdonconnect(alice);
    EXPECT_EQ(lines(alice),
              (lines_t{motdhead, ":irc.test.net 372 alice :Welcome to the test net", hint, changed, motdend}));
    // MOTD itself always sends the full text.
    EXPECT_EQ(motd(alice, alice, {}), full);
}

TEST_F(MotdTest, RemoteForm)
{
    write("ircd.motd", "hi\n");
    struct tcase {
        bool headinsand;
        std::uint32_t modes;
        std::string server;
        lines_t toalice;
        lines_t tohub;
    };
    // With HeadInSand on, a non-oper may name no server, not even this one, while umodeO lifts
    // that. Server masks and nicks resolve to a server and are forwarded as "MO". This server's
    // own name is answered at once.
    const std::vector<tcase> cases = {
        {false, 0, "hub.test", {}, {"ABAAB MO AC"}},
        {false, 0, "hub.*", {}, {"ABAAB MO AC"}},
        {false, 0, "carol", {}, {"ABAAB MO AC"}},  // a nick stands for its server
        {false, 0, "nowhere.test", {":irc.test.net 402 alice nowhere.test :No such server"}, {}},
        {true, 0, "hub.test", {":irc.test.net 481 alice :Permission Denied: Insufficient privileges"}, {}},
        {true, 0, "irc.test.net", {":irc.test.net 481 alice :Permission Denied: Insufficient privileges"}, {}},
        {true, umodeO, "hub.test", {}, {"ABAAB MO AC"}},
        {false,
         0,
         "irc.test.net",
         {motdhead, ":irc.test.net 372 alice :- 2004-7-13 20:05", ":irc.test.net 372 alice :- hi", motdend},
         {}},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.server);
        HeadInSand = t.headinsand;
        alice->modes = t.modes;
        EXPECT_EQ(motd(alice, alice, {t.server}), t.toalice);
        EXPECT_EQ(lines(hub), t.tohub);
    }
    // Shows that a remote asker is answered even with HeadInSand on. The flag is global, so it is
    // reset afterward.
    HeadInSand = true;
    // A remote client's MOTD aimed here is answered through its server.
    EXPECT_EQ(motd(hub, carol, {"AB"}),
              (lines_t{"AB 375 ACAAB :- irc.test.net Message of the day", "AB 372 ACAAB :- 2004-7-13 20:05",
                       "AB 372 ACAAB :- hi", "AB 376 ACAAB :End of /MOTD command."}));
    HeadInSand = false;
}
