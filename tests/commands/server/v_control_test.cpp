// RESTART, DIE, CLOSE and GET against the channel fixture (REHASH, which
// reads the files, is driven through the daemon by the protocol tests).
#include "commands/server/v_control.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vircdunit.h"
#include "eventloop/qivet.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class ControlTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // The switches and shutdown fields are globals, so each test starts with both commands
        // enabled and no reason or restart request left over.
        NoRestart = false;
        NoDie = false;
        shutdownreason.clear();
        restartrequested = false;
        oper = local("oper");
        oper->modes = umodeo;
        oper->username = "realuser";
        oper->virthost = "shown.example";
        locop = local("locop");
        locop->modes = umodeO;
        hub = link("hub.test.net", 2, 1);
        drain();
    }
    void TearDown() override
    {
        // RESTART and DIE set exitloop, so it and the switches are cleared for the tests that
        // follow.
        exitloop = false;
        NoRestart = false;
        NoDie = false;
        ChannelFixture::TearDown();
    }

    strings run(void (*handler)(tuser*, tuser*, int, const tparams&), tuser* link, tuser* source,
                std::initializer_list<std::string> words)
    {
        tparams p;
        // The prefix is the numeric for a server link and the name for a client; the lines
        // returned are those the handler sent to link.
        p[0] = isserver(link) ? source->numeric : source->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        handler(link, source, count, p);
        return lines(link);
    }

    tuser* oper = nullptr;
    tuser* locop = nullptr;
    tuser* hub = nullptr;
};

TEST_F(ControlTest, RestartAndDieCheckTheirSwitchFirstThenThePrivilege)
{
    struct {
        void (*handler)(tuser*, tuser*, int, const tparams&);
        bool* off;
        const char* name;
    } commands[] = {{cmdrestart, &NoRestart, "RESTART"}, {cmddie, &NoDie, "DIE"}};
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        *c.off = true;
        EXPECT_EQ(run(c.handler, locop, locop, {}),
                  (strings{":irc.test.net 517 locop " + std::string(c.name) + " :Command disabled."}));
        *c.off = false;
        EXPECT_EQ(run(c.handler, locop, locop, {}),
                  (strings{":irc.test.net 481 locop :Permission Denied: Insufficient privileges"}));
        EXPECT_FALSE(exitloop);
    }
}

TEST_F(ControlTest, RestartAndDieEndTheLoopNamingTheOperatorsRealHost)
{
    // The reason names the username and the host oper.host, not the virthost shown.example set in
    // SetUp; RESTART sets restartrequested while DIE leaves it false.
    run(cmdrestart, oper, oper, {});
    EXPECT_TRUE(exitloop);
    EXPECT_EQ(shutdownreason, "Received restart from oper!realuser@oper.host");
    EXPECT_TRUE(restartrequested);
    exitloop = false;
    run(cmddie, oper, oper, {});
    EXPECT_TRUE(exitloop);
    EXPECT_EQ(shutdownreason, "Terminated by oper!realuser@oper.host");
    EXPECT_FALSE(restartrequested);
}

TEST_F(ControlTest, CloseEndsRegisteringConnectionsButNotOutgoingLinks)
{
    std::vector<std::int32_t> slots;
    // Three registering connections and one outgoing dial: CLOSE frees and counts only the three,
    // and a second CLOSE finds none.
    for (int i = 0; i < 3; ++i) slots.push_back(connection("", 0)->connindex);
    tuser* dialling = connection("", ufoutgoing);
    EXPECT_EQ(run(cmdclose, oper, oper, {}), (strings{":irc.test.net NOTICE oper :closed 3 connections"}));
    for (std::int32_t slot : slots) EXPECT_FALSE(conntable[static_cast<std::size_t>(slot)].inuse);
    EXPECT_TRUE(conntable[static_cast<std::size_t>(dialling->connindex)].inuse);
    EXPECT_EQ(run(cmdclose, oper, oper, {}), (strings{":irc.test.net NOTICE oper :closed 0 connections"}));
}

TEST_F(ControlTest, GetListsMatchingSettingsInTableOrderAndHidesSecrets)
{
    // Matching ignores case and lines come in table order. A pattern of 0 yields one line per
    // option, and RandSeed and VHostCryptStr are shown only as *.
    EXPECT_EQ(run(cmdget, oper, oper, {"max*"}),
              (strings{
                  ":irc.test.net NOTICE oper :GET: MaxBans=45",
                  ":irc.test.net NOTICE oper :GET: MaxClients=10",
                  ":irc.test.net NOTICE oper :GET: MaxJoins=" + std::to_string(MaxJoins),
                  ":irc.test.net NOTICE oper :GET: MaxNick=" + std::to_string(MaxNick),
                  ":irc.test.net NOTICE oper :GET: MaxTopic=" + std::to_string(MaxTopic),
                  ":irc.test.net NOTICE oper :GET: MaxTotalSendq=30000000",
              }));
    EXPECT_EQ(run(cmdget, oper, oper, {"0"}).size(), static_cast<std::size_t>(optioncount));
    EXPECT_EQ(run(cmdget, oper, oper, {"randseed"}), (strings{":irc.test.net NOTICE oper :GET: RandSeed=*"}));
    EXPECT_EQ(run(cmdget, oper, oper, {"VHOSTCRYPT*"}), (strings{":irc.test.net NOTICE oper :GET: VHostCryptStr=*"}));
    EXPECT_EQ(run(cmdget, oper, oper, {"nosuch"}),
              (strings{":irc.test.net NOTICE oper :option not found. use GET * to see all."}));
    EXPECT_EQ(run(cmdget, oper, oper, {}), (strings{":irc.test.net 461 oper GET :Not enough parameters"}));
}

TEST_F(ControlTest, GetForAnotherServerIsAnsweredThere)
{
    // hub* picks hub.test.net, so the request goes there as GET AC and nothing is answered here.
    // An unknown server gives 402. A GET from far naming AB is answered here and the reply goes
    // back over hub as an O line to far's numeric.
    EXPECT_TRUE(run(cmdget, oper, oper, {"hub*", "max*"}).empty());
    EXPECT_EQ(lines(hub), (strings{"ABAAB GET AC max*"}));
    EXPECT_EQ(run(cmdget, oper, oper, {"nowhere*", "max*"}),
              (strings{":irc.test.net 402 oper nowhere* :No such server"}));
    tuser* far = remote("far", hub, 1);
    EXPECT_EQ(run(cmdget, hub, far, {"AB", "nobody*"}),
              (strings{"AB O ACAAB :option not found. use GET * to see all."}));
}

}  // namespace
