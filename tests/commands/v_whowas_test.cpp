// WHOWAS: the ring of departed identities (what it records, how it wraps),
// the exit hook that feeds it, and what operators see.
#include "commands/client/v_whowas.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vhooks.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// The ring is global, so it is cleared before and after each test; irctime is fixed so recorded
// times are known, and TearDown removes the exit hook one test installs.
class Whowas : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        clearwhowas();
        HeadInSandName = "hidden.example.net";
        irctime = 1700000000;
        alice = local("alice");
        hub = link("hub.test.net", 2, 1);
    }

    void TearDown() override
    {
        ChannelFixture::TearDown();
        hooks.addwhowas = nullptr;
        HeadInSand = false;
        clearwhowas();
    }

    strings whowas(tuser* asker, std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = asker->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdwhowas(asker, asker, count, p);
        return lines(asker);
    }

    tuser* alice = nullptr;
    tuser* hub = nullptr;
};

TEST_F(Whowas, RecordsTheShownAndTheRealIdentity)
{
    tuser* rob = remote("Rob", hub, 1);
    rob->virthost = "cloak.example";
    rob->virtuser = "vuser";
    rob->realname = "Robert";
    addwhowas(rob);
    // addwhowas wrote slot 0 and moved whowaspos to 1.
    const Twhowas& e = whowasring[0];
    EXPECT_EQ(e.nick, "Rob");
    EXPECT_EQ(e.shownuser, "vuser");
    EXPECT_EQ(e.shownhost, "cloak.example");
    // The real fields keep rob's nick as user and his .remote host, while the shown ones take the
    // virtual user and host.
    EXPECT_EQ(e.realuser, "Rob");
    EXPECT_EQ(e.realhost, "Rob.remote");
    EXPECT_EQ(e.realname, "Robert");
    EXPECT_EQ(e.servername, "hub.test.net");
    EXPECT_EQ(e.time, 1700000000);
    EXPECT_EQ(whowaspos, 1u);

    const std::string when = timestr(1700000000);
    // The lower-case rob finds Rob; an ordinary asker gets the shown user and host, and 312
    // carries the server and the departure time.
    EXPECT_EQ(whowas(alice, {"rob"}), (strings{":irc.test.net 314 alice Rob vuser cloak.example * :Robert",
                                               ":irc.test.net 312 alice Rob hub.test.net :" + when,
                                               ":irc.test.net 369 alice rob :End of WHOWAS"}));
    tuser* oper = local("oper");
    oper->modes |= umodeO;
    HeadInSand = true;
    EXPECT_EQ(whowas(alice, {"rob"})[1], ":irc.test.net 312 alice Rob hidden.example.net :" + when);
    // An operator with umodeO sees the real user and host and the real server despite HeadInSand.
    EXPECT_EQ(whowas(oper, {"rob"}), (strings{":irc.test.net 314 oper Rob Rob Rob.remote * :Robert",
                                              ":irc.test.net 312 oper Rob hub.test.net :" + when,
                                              ":irc.test.net 369 oper rob :End of WHOWAS"}));
}

TEST_F(Whowas, TheRingKeepsTheLast256NewestFirst)
{
    // first takes slot 0 and the loop slots 1 to 255, alternating names with even i as even: 128
    // even entries, 127 odd.
    tuser* u = remote("first", hub, 1);
    addwhowas(u);
    for (int i = 0; i < 255; ++i) {
        irctime = 1700000001 + i;
        u->setnick(i % 2 ? "odd" : "even");
        addwhowas(u);
    }
    EXPECT_EQ(whowaspos, 0u);  // full: the next write takes the oldest slot
    EXPECT_EQ(whowas(alice, {"first"}).size(), 3u);
    u->setnick("last");
    // Overwrites slot 0, so first is gone.
    addwhowas(u);  // the 257th
    EXPECT_EQ(whowas(alice, {"first"}), (strings{":irc.test.net 406 alice first :There was no such nickname",
                                                 ":irc.test.net 369 alice first :End of WHOWAS"}));
    // Newest first, and the count limit.
    const strings two = whowas(alice, {"even", "2"});
    // With a count of 2 the two newest even entries, i = 254 and 252, give a 314 and a 312 each,
    // then the 369.
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(two[1], ":irc.test.net 312 alice even hub.test.net :" + timestr(1700000001 + 254));
    EXPECT_EQ(two[3], ":irc.test.net 312 alice even hub.test.net :" + timestr(1700000001 + 252));
    // Without a count 10 entries are shown, 10 × 2 + 1 = 21 lines; -1 shows all 127, 255 lines.
    EXPECT_EQ(whowas(alice, {"odd"}).size(), 21u);         // 10 entries
    EXPECT_EQ(whowas(alice, {"odd", "-1"}).size(), 255u);  // all 127
}

TEST_F(Whowas, TheExitHookRecordsDepartingClientsOnly)
{
    installhooks();
    tuser* bob = local("bob");
    bob->quitreason = "bye";
    destroyuser(bob);
    // A connection that has not registered leaves no record.
    tuser* pending = connection("pending", 0);
    pending->quitreason = "bye";
    destroyuser(pending);
    EXPECT_EQ(whowaspos, 1u);
    EXPECT_EQ(whowasring[0].nick, "bob");
    EXPECT_EQ(whowasring[0].servername, "irc.test.net");
}

}  // namespace
