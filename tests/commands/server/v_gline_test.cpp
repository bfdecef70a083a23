// The G-line store, the GL line and GLINE against the channel fixture: local
// clients and operators, two server links (one U-lined) with a client each.
#include "commands/server/v_gline.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;
// Expected expiry times are this plus the duration, so 3600 seconds gives 1700003600.
constexpr std::int64_t now = 1700000000;

class GlineTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // glineinit empties the G-line store, which is global and shared by all tests; TearDown
        // calls it again.
        glineinit();
        // OperGline 2 lets operators make network-wide changes (the tests show 1 allowing local
        // changes only and 0 disabling GLINE), and HeadInSandGline hides the reason from the user
        // who is G-lined.
        OperGline = 2;
        HeadInSandGline = true;
        oper = local("oper");  // ABAAB
        oper->modes = umodeo;
        alice = local("alice");  // ABAAC
        alice->ip.family = 2;
        alice->ip.ip6[0] = 192, alice->ip.ip6[1] = 0, alice->ip.ip6[2] = 2, alice->ip.ip6[3] = 1;
        watcher = local("watcher");
        setsnomask(watcher, snogline);
        hub = link("hub.test.net", 2, 1);            // AC
        services = link("services.test.net", 3, 2);  // AD
        // services is U-lined, so the unversioned GL lines it sends are taken; the same lines from
        // hub are not.
        services->server->flags |= sfuline;
        bob = remote("bob", hub, 1);  // ACAAB
        bob->modes = umodeo;
        drain();
    }
    void TearDown() override
    {
        glineinit();
        ChannelFixture::TearDown();
    }

    void run(void (*handler)(tuser*, tuser*, int, const tparams&), tuser* link, tuser* source,
             std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = isserver(link) ? source->numeric : source->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        curcmd = 43;  // GLINE
        handler(link, source, count, p);
    }
    // gline is the operator's own command on this server; gl is a GL line arriving over link from
    // source, whose first word is the target server or *.
    void gline(std::initializer_list<std::string> words) { run(cmdgline, oper, oper, words); }
    void gl(tuser* link, tuser* source, std::initializer_list<std::string> words)
    {
        run(cmdglineserver, link, source, words);
    }

    std::string notice(const std::string& text) { return ":irc.test.net NOTICE * :*** Notice -- " + text; }
    strings listing()
    {
        run(cmdgline, oper, oper, {"*"});
        strings got = lines(oper);
        got.pop_back();  // 281
        return got;
    }
    std::size_t entries()
    {
        std::size_t n = 0;
        for (tgline* g = glinelist; g; g = nextgline(g)) ++n;
        return n;
    }

    tuser* oper = nullptr;
    tuser* alice = nullptr;
    tuser* watcher = nullptr;
    tuser* hub = nullptr;
    tuser* services = nullptr;
    tuser* bob = nullptr;
};

TEST_F(GlineTest, LocalOperatorsDurationsOutsideOneDayAreRefusedWith515)
{
    // (mask, seconds given, added, seconds the 515 shows): a duration past
    // the 32-bit clock reads as its end.
    struct {
        std::string mask, seconds;
        bool added;
        std::string shown;
    } cases[] = {
        {"+*@a.example", "0", false, "0"},
        {"+*@b.example", "-5", false, "-5"},
        {"+*@c.example", "86401", false, "86401"},
        {"+*@d.example", "86400", true, ""},
        {"!+*@e.example", "172800", true, ""},
        {"+*@f.example", "-4294967296", false, "-2147483648"},
        {"+*@g.example", "99999999999999999999", false, "2147483647"},
        {"+*@h.example", "soon", false, "0"},
        {"!+*@i.example", "99999999999999999999", true, ""},
    };
    // Without "!" a duration must lie in 1..86400; the 515 shows it clamped to 32 bits, so
    // -4294967296 reads -2147483648, the twenty-digit value 2147483647 and soon 0. With "!" a
    // longer duration is taken and the entry is forced, and i.example never expires. A refusal
    // reaches neither watcher nor hub.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        gline({c.mask, "*", c.seconds, "reason"});
        // The lookup key drops the leading + or !+ of the mask.
        const tgline* entry = findgline(c.mask.substr(c.mask.find('*')));
        EXPECT_EQ(entry != nullptr, c.added);
        if (!c.added) {
            EXPECT_EQ(lines(oper), (strings{":irc.test.net 515 oper " + c.shown + " :Bad expire time"}));
            EXPECT_TRUE(lines(watcher).empty());
            EXPECT_TRUE(lines(hub).empty());
        }
        drain();
    }
    EXPECT_EQ(findgline("*@e.example")->flags, gfactive | gfforced);
    EXPECT_EQ(findgline("*@i.example")->expire, glinenever);

    // Without the privilege "!" is ignored, and the one-day limit holds.
    oper->modes = umodeO;
    // As a local operator with OperGline 1, the "!" is ignored and 172800 is past one day.
    OperGline = 1;
    drain();
    gline({"!+*@g.example", "172800", "reason"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 515 oper 172800 :Bad expire time"}));
}

TEST_F(GlineTest, AnOperatorsGlobalAddIsAnnouncedPropagatedAndApplied)
{
    // The add is announced to watcher, then sent to both links as GL with oper's numeric, duration
    // 3600 and version 1700000000; alice matches and is quit with the bare G-lined reason, which
    // both links also see.
    gline({"+192.0.2.1", "*", "3600", "go away"});
    EXPECT_EQ(lines(watcher), (strings{notice("oper adding GLINE for *@192.0.2.1, expiring at 1700003600: go away"),
                                       notice("G-line active for alice[alice@alice.host]")}));
    const strings sent{"ABAAB GL * +*@192.0.2.1 3600 1700000000 :go away", "ABAAC Q :G-lined"};
    EXPECT_EQ(lines(hub), sent);
    EXPECT_EQ(lines(services), sent);
    EXPECT_EQ(finduser("alice"), nullptr);
    EXPECT_EQ(listing(), (strings{":irc.test.net 247 oper G *@192.0.2.1 1700003600 +o :go away"}));
}

TEST_F(GlineTest, TheGlinedUsersQuitShowsTheReasonOnlyWithoutHeadInSandGline)
{
    HeadInSandGline = false;
    // alice's socket is fetched first, since the G-line destroys her; her 465 and quit reason then
    // carry spam.
    auto* socket = static_cast<capturesocket*>(conntable[static_cast<std::size_t>(alice->connindex)].socket);
    gline({"+alice@*", "3600", "spam"});
    EXPECT_NE(socket->out.find(":irc.test.net 465 alice :*** spam.\r\n"), std::string::npos);
    EXPECT_NE(socket->out.find("G-lined (spam)"), std::string::npos);
    EXPECT_EQ(finduser("alice"), nullptr);
    EXPECT_NE(finduser("bob"), nullptr);  // remote users are their servers' business
}

TEST_F(GlineTest, ALocalAddStaysOnThisServer)
{
    OperGline = 1;
    // With OperGline 1 the form without a target adds here only: the notice says local, nothing
    // reaches hub, and the listing shows +ol.
    gline({"+*@192.0.2.9", "3600", "here only"});
    EXPECT_EQ(lines(watcher),
              (strings{notice("oper adding local GLINE for *@192.0.2.9, expiring at 1700003600: here only")}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_EQ(listing(), (strings{":irc.test.net 247 oper G *@192.0.2.9 1700003600 +ol :here only"}));
    // Network-wide changes need OperGline 2.
    gline({"+*@192.0.2.10", "*", "3600", "everywhere"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 517 oper GLINE :Command disabled."}));
}

TEST_F(GlineTest, CoveredMasksAreNeitherAnnouncedNorStored)
{
    // *@198.51.100.* covers .7, which would expire sooner, and .8, which would expire at the same
    // time, so both requests are dropped without a notice.
    gline({"+*@198.51.100.*", "*", "7200", "all"});
    drain();
    gline({"+*@198.51.100.7", "*", "3600", "part"});
    gline({"+*@198.51.100.8", "*", "7200", "part"});
    EXPECT_TRUE(lines(watcher).empty());
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_EQ(findgline("*@198.51.100.7"), nullptr);
    EXPECT_EQ(findgline("*@198.51.100.8"), nullptr);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(GlineTest, AWiderMaskWithALaterExpiryReplacesTheNarrowerOnesSilently)
{
    gline({"+*@203.0.113.1", "*", "3600", "one"});
    gline({"+*@203.0.113.2", "*", "9000", "two"});
    drain();
    gline({"+*@203.0.113.*", "*", "7200", "net"});
    EXPECT_EQ(lines(watcher), (strings{notice("oper adding GLINE for *@203.0.113.*, expiring at 1700007200: net")}));
    EXPECT_EQ(findgline("*@203.0.113.1"), nullptr);
    EXPECT_NE(findgline("*@203.0.113.2"), nullptr);  // expires later
    EXPECT_EQ(entries(), 2u);
}

TEST_F(GlineTest, ListingsFilterByMaskAndChannelMasksAreBadChannels)
{
    gline({"+#spam*", "*", "3600", "no spam"});
    gline({"+*@192.0.2.5", "*", "3600", "x"});
    drain();
    // The listing is newest first. A listing filtered by #spam* returns only the 281 end line,
    // while isbadchannel matches the channel mask regardless of case.
    EXPECT_EQ(listing(), (strings{":irc.test.net 247 oper G *@192.0.2.5 1700003600 +o :x",
                                  ":irc.test.net 247 oper G #spam* 1700003600 +o :no spam"}));
    run(cmdgline, oper, oper, {"#spam*"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 281 oper :End of G-line List"}));
    EXPECT_TRUE(isbadchannel("#SPAMMERS"));
    EXPECT_FALSE(isbadchannel("#ham"));
}

TEST_F(GlineTest, ABadChannelKicksTheLocalMembersOfEveryMatchingChannel)
{
    tuser* carol = local("carol");  // ABAAE
    channel("#spam", {{carol, mfop}, {watcher, 0}});
    tchannel* mixed = channel("#SPAMMERS", {{carol, 0}, {bob, 0}});
    channel("&spamlocal", {{carol, 0}});
    channel("#ham", {{carol, 0}});
    drain();
    // #spam loses both its local members and is gone, #SPAMMERS keeps bob, and &spamlocal and #ham
    // do not match. hub gets the GL and then one K line for each local member kicked.
    gline({"+#spam*", "*", "3600", "no spam"});
    EXPECT_EQ(findchannel("#spam"), nullptr);
    ASSERT_EQ(findchannel("#spammers"), mixed);  // bob is still there
    EXPECT_TRUE(ismember(bob, mixed));
    EXPECT_FALSE(ismember(carol, mixed));
    EXPECT_NE(findchannel("#ham"), nullptr);
    EXPECT_NE(findchannel("&spamlocal"), nullptr);  // "&" does not match "#spam*"
    // Newest channel first, and in each the local members newest first.
    EXPECT_EQ(lines(carol), (strings{":irc.test.net KICK #SPAMMERS carol :Bad channel (no spam)",
                                     ":irc.test.net KICK #spam carol :Bad channel (no spam)"}));
    EXPECT_EQ(lines(hub),
              (strings{"ABAAB GL * +#spam* 3600 1700000000 :no spam", "AB K #SPAMMERS ABAAE :Bad channel (no spam)",
                       "AB K #spam ABAAD :Bad channel (no spam)", "AB K #spam ABAAE :Bad channel (no spam)"}));
    EXPECT_EQ(lines(watcher).back(), ":irc.test.net KICK #spam watcher :Bad channel (no spam)");
}

TEST_F(GlineTest, DeactivatingVersionedEntriesKeepsThemUnversionedOnesGo)
{
    // The services entry carries no version; the forced entry does and lasts 172800 seconds.
    gl(services, services, {"*", "+*@192.0.2.7", "3600", "svc"});  // unversioned
    gline({"!+*@192.0.2.8", "*", "172800", "x"});
    drain();

    // Removing an unversioned entry deletes it, and the notice shows the stored reason and expiry,
    // not those of the request.
    gline({"-*@192.0.2.7", "*", "0", "unset"});
    EXPECT_EQ(findgline("*@192.0.2.7"), nullptr);
    EXPECT_EQ(lines(watcher), (strings{notice("oper removing GLINE for *@192.0.2.7, expiring at 1700003600: svc")}));

    irctime = now + 10;
    // Deactivating a versioned entry keeps it: at now+10 its expiry becomes now+10+86400
    // (1700086410) and its lastmod becomes the time of the change.
    gline({"-*@192.0.2.8", "*", "0", "unset"});
    const tgline* kept = findgline("*@192.0.2.8");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->expire, now + 10 + 86400);
    EXPECT_EQ(kept->lastmod, now + 10);
    EXPECT_EQ(lines(watcher), (strings{notice("oper deactivating GLINE for *@192.0.2.8, expiring at 1700086410: x")}));
    // Each change goes on with its own "!" (none here).
    EXPECT_EQ(lines(services),
              (strings{"ABAAB GL * -*@192.0.2.7 3600 1700000000 :svc", "ABAAB GL * -*@192.0.2.8 86400 1700000010 :x"}));
    EXPECT_EQ(glinenextcheck, now + 11);  // the sweep is rescheduled
}

TEST_F(GlineTest, AnOperatorsRemovalOfAServicesEntryReachesTheOtherServers)
{
    // As another server receives what the last test sent: the version is
    // the time of the change, so the line is not dropped.
    gl(services, services, {"*", "+*@192.0.2.7", "3600", "svc"});
    drain();
    gl(hub, bob, {"*", "-*@192.0.2.7", "3600", "1700000000", "svc"});
    EXPECT_EQ(findgline("*@192.0.2.7"), nullptr);
    EXPECT_EQ(lines(services), (strings{"ACAAB GL * -*@192.0.2.7 3600 1700000000 :svc"}));
}

TEST_F(GlineTest, ALocalDeactivationSwitchesTheEntryOffHereOnly)
{
    // A versioned entry from hub kills alice; alice2 at the same address is then used to test
    // switching the entry off here.
    gl(hub, hub, {"*", "+*@192.0.2.1", "3600", "5", "net"});
    ASSERT_EQ(finduser("alice"), nullptr);
    alice = local("alice2");
    alice->ip.family = 2;
    alice->ip.ip6[0] = 192, alice->ip.ip6[1] = 0, alice->ip.ip6[2] = 2, alice->ip.ip6[3] = 1;
    OperGline = 1;
    drain();
    // With OperGline 1 the "-" form turns the entry off here only (=o): nothing goes to hub and
    // checkglines no longer matches alice2. The "+" form turns it back on, kills alice2 and sends
    // only her quit.
    gline({"-*@192.0.2.1", "0", "off here"});
    EXPECT_EQ(glinestatusletters(*findgline("*@192.0.2.1")), "=o");
    EXPECT_TRUE(lines(hub).empty());
    std::string reason;
    EXPECT_FALSE(checkglines(alice, reason));
    EXPECT_NE(finduser("alice2"), nullptr);

    gline({"+*@192.0.2.1", "3600", "on again"});
    EXPECT_EQ(glinestatusletters(*findgline("*@192.0.2.1")), "+o");
    EXPECT_EQ(finduser("alice2"), nullptr);
    EXPECT_EQ(lines(hub), (strings{"ABAAE Q :G-lined"}));  // no GL line
}

TEST_F(GlineTest, ActivationFromAnOperatorChangesNothingFromAServerItRefreshes)
{
    gl(hub, hub, {"*", "+*@203.0.113.1", "3600", "5", "x"});
    drain();
    // An operator re-adding an active network entry with a later expiry changes nothing and
    // announces nothing.
    gline({"+*@203.0.113.1", "*", "9000", "again"});
    EXPECT_TRUE(lines(watcher).empty());
    EXPECT_TRUE(lines(services).empty());

    // The server's version 7, newer than 5, moves the expiry to 9000 seconds and is relayed to
    // services with the stored reason x, but not back to hub.
    gl(hub, hub, {"*", "+*@203.0.113.1", "9000", "7", "longer"});
    EXPECT_EQ(lines(watcher),
              (strings{notice("hub.test.net resetting expiration time on GLINE for *@203.0.113.1, expiring at "
                              "1700009000: longer")}));
    EXPECT_EQ(findgline("*@203.0.113.1")->lastmod, 7);
    EXPECT_EQ(lines(services), (strings{"AC GL * +*@203.0.113.1 9000 7 :x"}));
    EXPECT_TRUE(lines(hub).empty());
}

TEST_F(GlineTest, ServerLinesOfTheWrongShapeAreDropped)
{
    const std::vector<std::vector<std::string>> dropped = {
        {"*"},
        {"*", "*@192.0.2.1", "3600", "5", "no sign"},
        {"*", "+", "3600", "5", "empty"},
        {"*", "+*@192.0.2.1"},
        {"*", "+*@192.0.2.1", "3600"},
        {"*", "+*@192.0.2.1", "3600", "x"},          // unversioned from a server without a U: line
        {"*", "+*@192.0.2.1", "3600", "0", "x"},     // lastmod 0
        {"*", "+*@192.0.2.1", "3600", "soon", "x"},  // lastmod not a number
        {"*", "+*@192.0.2.1", "3600", "-5", "x"},
        {"*", "+*@192.0.2.1", "3600", "2147483648", "x"},  // past the 32-bit clock
        {"nowhere.test", "+*@192.0.2.1", "3600", "5", "x"},
        {"*", "+*@192.0.2.1", "-9999999999", "5", "x"},  // expiry before the epoch
        {"*", "+*@192.0.2.1", "-99999999999999999999", "5", "x"},
    };
    // Each line is built by hand with hub's numeric AC as prefix, and each must leave the store
    // empty.
    for (const auto& words : dropped) {
        tparams p;
        p[0] = "AC";
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdglineserver(hub, hub, count, p);
        EXPECT_EQ(glinelist, nullptr) << words.size() << " words, " << (words.size() > 1 ? words[1] : "");
    }
    EXPECT_TRUE(lines(watcher).empty());
    EXPECT_TRUE(lines(services).empty());
}

TEST_F(GlineTest, ServerLinesAreVersionedAndCutToTheirMask)
{
    gl(hub, hub, {"*", "+*!*@192.0.2.1", "3600", "5", "x"});
    const tgline* entry = findgline("*@192.0.2.1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->flags, gfactive);
    drain();

    // A change with the same version 5 is ignored; version 6 deactivates the entry and is relayed
    // with the stored reason.
    gl(hub, hub, {"*", "-*@192.0.2.1", "3600", "5", "same version"});
    EXPECT_TRUE(entry->isactive());
    gl(hub, hub, {"*", "-*@192.0.2.1", "3600", "6", "newer"});
    EXPECT_FALSE(entry->isactive());
    EXPECT_EQ(entry->lastmod, 6);
    EXPECT_EQ(lines(services), (strings{"AC GL * -*@192.0.2.1 3600 6 :x"}));
}

TEST_F(GlineTest, ServerDurationsPastTheClockReadAsItsEnd)
{
    struct {
        std::vector<std::string> words;
        std::int64_t expire, lastmod;
        std::string relayed;
    } cases[] = {
        {{"*", "+*@h1", "99999999999999999999", "5", "x"}, glinenever, 5, "AC GL * +*@h1 447483647 5 :x"},
        {{"*", "+*@h2", "2147483648", "5", "x"}, glinenever, 5, "AC GL * +*@h2 447483647 5 :x"},
    };
    // Both durations read as the clock's end: the expiry is glinenever and the relayed duration is
    // 447483647, which is 2147483647 minus 1700000000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1]);
        tparams p;
        p[0] = "AC";
        int count = 1;
        for (const std::string& w : c.words) p[static_cast<std::size_t>(count++)] = w;
        cmdglineserver(hub, hub, count, p);
        const tgline* entry = findgline(c.words[1].substr(1));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->expire, c.expire);
        EXPECT_EQ(entry->lastmod, c.lastmod);
        EXPECT_EQ(lines(services), (strings{c.relayed}));
    }
}

TEST_F(GlineTest, AServersChangeIsRelayedWithTheForceItCameWith)
{
    // (words from hub, the line services gets); two days need no "!" from a server.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"*", "+*!*@127.0.0.10", "3600", "5", "x"}, "AC GL * +*@127.0.0.10 3600 5 :x"},
        {{"*", "+*@127.0.0.10", "3600", "6", "x"}, "AC GL * +*@127.0.0.10 3600 6 :x"},
        {{"*", "!+*@127.0.0.10", "3600", "7", "x"}, "AC GL * !+*@127.0.0.10 3600 7 :x"},
        {{"*", "+*@127.0.0.10", "3600", "8", "x"}, "AC GL * +*@127.0.0.10 3600 8 :x"},
        {{"*", "!-*@127.0.0.10", "3600", "9", "x"}, "AC GL * !-*@127.0.0.10 3600 9 :x"},
        {{"*", "+*@127.0.0.10", "3600", "10", "x"}, "AC GL * +*@127.0.0.10 3600 10 :x"},
        {{"*", "+*@127.0.0.11", "172800", "5", "two days"}, "AC GL * +*@127.0.0.11 172800 5 :two days"},
    };
    // Each line carries a newer version; the relayed line loses *! from the mask and keeps the !
    // only when it came with one.
    for (const auto& [words, relayed] : cases) {
        SCOPED_TRACE(words[1] + " " + words[3]);
        tparams p;
        p[0] = "AC";
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdglineserver(hub, hub, count, p);
        EXPECT_EQ(lines(services), (strings{relayed}));
    }
    // From a server two days need no !, and the entry is active but not forced.
    EXPECT_EQ(findgline("*@127.0.0.11")->expire, now + 172800);
    EXPECT_EQ(findgline("*@127.0.0.11")->flags, gfactive);
}

TEST_F(GlineTest, UnversionedFormsFromServicesAreTakenAndRelayed)
{
    // From the U-lined server, removing an unknown mask is relayed without being stored, and an
    // unversioned add and removal are taken and relayed as they came; hub has no U: line, so its
    // unversioned removal goes nowhere.
    gl(services, services, {"*", "-*@192.0.2.99"});  // unknown: relayed only
    EXPECT_EQ(lines(hub), (strings{"AD GL * -*@192.0.2.99"}));
    EXPECT_EQ(glinelist, nullptr);

    gl(services, services, {"*", "+*@192.0.2.99", "600", "svc"});
    EXPECT_EQ(lines(hub), (strings{"AD GL * +*@192.0.2.99 600 :svc"}));
    gl(services, services, {"*", "-*@192.0.2.99"});
    EXPECT_EQ(lines(hub), (strings{"AD GL * -*@192.0.2.99"}));
    EXPECT_EQ(glinelist, nullptr);

    gl(hub, hub, {"*", "-*@192.0.2.98"});  // not U-lined
    EXPECT_TRUE(lines(services).empty());
}

TEST_F(GlineTest, RemoteRequestsCarryTheOperatorAndItsLimitsHoldAtTheTarget)
{
    // An operator's request for hub.test.net goes there as GL AC with a version and is not applied
    // here.
    gline({"+*@192.0.2.3", "hub.test.net", "3600", "there"});
    EXPECT_EQ(lines(hub), (strings{"ABAAB GL AC +*@192.0.2.3 3600 1700000000 :there"}));
    EXPECT_EQ(glinelist, nullptr);

    // The same request arriving here from bob, an operator on hub.
    gl(hub, bob, {"AB", "+*@192.0.2.3", "100000", "1700000000", "here"});
    // A remote operator's request aimed at this server is held to local limits: 100000 is past one
    // day, so a 515 goes back to bob's numeric over hub; 3600 is stored as a local entry that
    // names bob and is not relayed.
    EXPECT_EQ(lines(hub), (strings{"AB 515 ACAAB 100000 :Bad expire time"}));
    EXPECT_EQ(glinelist, nullptr);
    gl(hub, bob, {"AB", "+*@192.0.2.3", "3600", "1700000000", "here"});
    EXPECT_EQ(lines(watcher),
              (strings{notice("bob adding local GLINE for *@192.0.2.3, expiring at 1700003600: here")}));
    EXPECT_EQ(glinestatusletters(*findgline("*@192.0.2.3")), "+ol");
    EXPECT_TRUE(lines(hub).empty());

    // A request for another server passes through unchanged.
    gl(services, services, {"AC", "+*@192.0.2.4", "60", "svc"});
    EXPECT_EQ(lines(hub), (strings{"AD GL AC +*@192.0.2.4 60 :svc"}));
}

TEST_F(GlineTest, GlineNeedsItsPrivilegesAndParameters)
{
    // As a local operator the network form is refused with 481; an unknown server gives 402, and
    // two words or fewer give 461.
    oper->modes = umodeO;  // a local operator
    struct {
        std::vector<std::string> words;
        std::string reply;
    } cases[] = {
        {{}, "461 oper GLINE :Not enough parameters"},
        {{"+*@x", "3600"}, "461 oper GLINE :Not enough parameters"},
        {{"+*@x", "*", "3600", "r"}, "481 oper :Permission Denied: Insufficient privileges"},
        {{"+*@x", "nosuch.server", "3600", "r"}, "402 oper nosuch.server :No such server"},
    };
    for (const auto& c : cases) {
        tparams p;
        p[0] = "oper";
        int count = 1;
        for (const std::string& w : c.words) p[static_cast<std::size_t>(count++)] = w;
        curcmd = 43;
        cmdgline(oper, oper, count, p);
        EXPECT_EQ(lines(oper), (strings{":irc.test.net " + c.reply}));
    }
    // OperGline 0 disables even the form without a target.
    OperGline = 0;
    gline({"+*@x", "3600", "r"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 517 oper GLINE :Command disabled."}));
    EXPECT_EQ(glinelist, nullptr);
}

TEST_F(GlineTest, TheSweepRemovesExpiredEntriesOnceItsTimeHasCome)
{
    // Removing .51 while it is unknown is dropped; the later add with version 6 stores it.
    gl(hub, hub, {"*", "+*@192.0.2.50", "10", "5", "short"});
    gl(hub, hub, {"*", "-*@192.0.2.51", "20", "5", "unknown: nothing"});
    gl(hub, hub, {"*", "+*@192.0.2.51", "20", "6", "edge"});
    gl(hub, hub, {"*", "+*@192.0.2.52", "100", "5", "long"});
    drain();
    // At now+20, .50 (expired at now+10) and .51 (expiring exactly now) both go, newest first. The
    // next check is set to now+100, when .52 expires, and no server is told.
    irctime = now + 20;
    expireglines();
    EXPECT_EQ(lines(watcher), (strings{notice("GLINE for *@192.0.2.51 expired (edge)"),
                                       notice("GLINE for *@192.0.2.50 expired (short)")}));
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(glinenextcheck, now + 100);
    EXPECT_TRUE(lines(hub).empty());  // each server expires its own copy

    irctime = now + 99;
    findgline("*@192.0.2.52")->expire = now + 50;  // not seen before the sweep is due
    expireglines();
    EXPECT_EQ(entries(), 1u);
}

TEST_F(GlineTest, ExpiryTimesAreComputedIn64Bits)
{
    // 2147483647 seconds maps to glinenever and -3000000000 gives 0, which needs 64-bit
    // arithmetic; 60 seconds gives now+60.
    EXPECT_EQ(glineexpiretime(2147483647), glinenever);
    EXPECT_EQ(glineexpiretime(-3000000000LL), 0);
    EXPECT_EQ(glineexpiretime(60), now + 60);
}

TEST_F(GlineTest, TheConnectionCheckConsultsOnlyAddressMasksForAnyUser)
{
    tuser* conn = connection("", 0);  // still registering: never applied to
    conn->ip = alice->ip;
    conn->host = "192.0.2.1";
    gl(hub, hub, {"*", "+*@192.0.2.1*", "3600", "5", "by name"});
    gl(hub, hub, {"*", "+nobody@192.0.2.1", "3600", "5", "by user"});
    std::string reason;
    EXPECT_FALSE(checkglines(conn, reason));
    gl(hub, hub, {"*", "+*@192.0.2.0/24", "3600", "5", "by net"});
    EXPECT_TRUE(checkglines(conn, reason));
    EXPECT_EQ(reason, "by net");
    // Turning the entry off here stops the match.
    gline({"-*@192.0.2.0/24", "0", "off here"});
    EXPECT_FALSE(checkglines(conn, reason));

    tbanmask target;
    makebantarget(target, "someone", "host.example", tbinip());
    EXPECT_FALSE(glinecovers(target, reason));
    makebantarget(target, "someone", "192.0.2.1.example", tbinip());
    EXPECT_TRUE(glinecovers(target, reason));
    EXPECT_EQ(reason, "by name");
}

TEST_F(GlineTest, TheBurstSendsVersionedGlobalEntriesOnly)
{
    gl(hub, hub, {"*", "+*@192.0.2.60", "3600", "5", "net"});
    gl(services, services, {"*", "+*@192.0.2.61", "3600", "svc"});
    OperGline = 2;
    gline({"+*@192.0.2.62", "3600", "local"});
    gl(hub, hub, {"*", "-*@192.0.2.63", "3600", "5", "unknown, ignored"});
    gl(hub, hub, {"*", "+*@192.0.2.64", "3600", "5", "off here"});
    gline({"-*@192.0.2.64", "0", "x"});
    irctime = now + 100;
    drain();
    // Only versioned network entries are sent: the services entry, the local one and the unknown
    // removal are not, while .64, switched off here only, still goes out as +. Durations are the
    // time left, 3600 minus 100 gives 3500, newest first.
    burstglines(services);
    EXPECT_EQ(lines(services),
              (strings{"AB GL * +*@192.0.2.64 3500 5 :off here", "AB GL * +*@192.0.2.60 3500 5 :net"}));
}

}  // namespace
