/*
 * Checks cmdoper: global and local accounts, moving between them, repeated OPER, hashed passwords,
 * failures and commands from a server. The Oper fixture adds a Y: line for class 5, a global O:
 * line "boss" in class 5 and a local o: line "helper" in class 0. It places alice in class 1 with
 * limits that can be watched for change. oper sends OPER as alice from her own connection. The
 * config lines are freed in TearDown.
 */
#include "commands/server/v_oper.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfline.h"
#include "core/vpasshash.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Oper : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // These settings and counters are globals, so each one is reset so that no earlier test
        // leaks into this one.
        GlobalOperFailed = false;
        SnoDefaultOper = 1919;
        classcount.fill(0);
        opercount = 0;
        curcmd = 29;
        // The Y: line for class 5 that the tests read back: pingfreq 45 and maxsendq 222222.
        addconfline(conflines, 'Y', "5", "45", "0", "0", "222222");
        add('O', "*@alice.host", "gpw", "boss", 5);
        add('o', "*@alice.host", "lpw", "helper", 0);
        alice = local("alice");
        alice->ip = tbinip{};
        // alice starts counted in class 1, with limits that a class 0 account must leave as they
        // are.
        row(alice).classnum = 1;
        row(alice).maxsendq = 1000;
        row(alice).pingfreq = 90;
        classcount[1] = 1;
        hub = link("hub.test.net", 2, 1);
        drain();
    }

    void TearDown() override
    {
        freeconflist(conflines);
        ChannelFixture::TearDown();
    }

    void add(char kind, const std::string& mask, const std::string& password, const std::string& name, int cls)
    {
        tconfline* line = addconfline(conflines, kind, mask, password, name, "", std::to_string(cls));
        // Fills the line's parsed mask, so that host matching against *@alice.host works.
        parsebanmask(line->mask, mask);
    }

    static tconnection& row(const tuser* u) { return conntable[static_cast<std::size_t>(u->connindex)]; }

    void oper(const std::string& name, const std::string& password)
    {
        tparams p;
        p[0] = alice->name;
        p[1] = name;
        p[2] = password;
        cmdoper(alice, alice, 3, p);
    }

    tuser* alice = nullptr;
    tuser* hub = nullptr;
};

TEST_F(Oper, AGlobalAccountSetsModesClassAndTellsTheServers)
{
    // "BOSS" still finds the line named "boss", so the name is matched without case.
    oper("BOSS", "gpw");
    EXPECT_EQ(alice->modes, umodeo | umodew | umodes | umodeg);
    EXPECT_EQ(alice->snomask, 1919u);
    EXPECT_EQ(opercount, 1);
    EXPECT_EQ(lines(hub), (strings{"ABAAB M alice :+owsg"}));
    // The class of the account, with its Y: line's limits.
    EXPECT_EQ(row(alice).classnum, 5);
    EXPECT_EQ(row(alice).maxsendq, 222222);
    EXPECT_EQ(row(alice).pingfreq, 45);
    // The class count moves from class 1 to class 5.
    EXPECT_EQ(classcount[1], 0);
    EXPECT_EQ(classcount[5], 1);
}

TEST_F(Oper, ALocalAccountIsNeverToldToTheNetwork)
{
    oper("helper", "lpw");
    EXPECT_EQ(alice->modes, umodeO | umodew | umodes | umodeg);
    EXPECT_EQ(opercount, 0);
    // A local account still sends +wsg to the network but never O, and opercount stays 0.
    EXPECT_EQ(lines(hub), (strings{"ABAAB M alice :+wsg"}));
    // Class 0: no Y: line, the limits stay.
    EXPECT_EQ(row(alice).classnum, 0);
    EXPECT_EQ(row(alice).maxsendq, 1000);
    EXPECT_EQ(classcount[1], 0);
    drain();

    // From there to a global account and back.
    oper("boss", "gpw");
    // Moving to a global account shows the user -O+o, while the hub hears only +o. Going back
    // reverses this, and opercount follows.
    EXPECT_EQ(lines(alice).front(), ":alice!alice@alice.host MODE alice :-O+o");
    EXPECT_EQ(lines(hub), (strings{"ABAAB M alice :+o"}));
    EXPECT_EQ(opercount, 1);
    oper("helper", "lpw");
    EXPECT_EQ(lines(alice).front(), ":alice!alice@alice.host MODE alice :-o+O");
    EXPECT_EQ(lines(hub), (strings{"ABAAB M alice :-o"}));
    EXPECT_EQ(opercount, 0);
}

TEST_F(Oper, ARepeatedOperWithNothingNewSendsNoModeLine)
{
    oper("boss", "gpw");
    drain();
    oper("boss", "gpw");
    // A repeat still sends the notice and 381, but sends no MODE, and the operator and class
    // counts do not go up a second time.
    EXPECT_EQ(lines(alice),
              (strings{":irc.test.net NOTICE * :*** Notice -- alice (alice@alice.host) is now operator (O)",
                       ":irc.test.net 381 alice :You are now an IRC Operator"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_EQ(opercount, 1);
    EXPECT_EQ(classcount[5], 1);
}

TEST_F(Oper, TokenPasswordsAreCheckedAndTheTokenItselfIsNoPassword)
{
    // The line stores the hash. Sending the hash itself is refused with 464, and only the plain
    // password that hashes to it is accepted.
    const std::string token = passhash("s3cret", 0xBEEF);
    add('O', "*@alice.host", token, "tok", 0);
    oper("tok", token);
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 464 alice :Password incorrect"}));
    oper("tok", "s3cret");
    EXPECT_TRUE(isglobaloper(alice));
}

TEST_F(Oper, FailuresLeaveTheUserAsItWas)
{
    // Here the password is right but the host does not match, which draws the same 491 as an
    // unknown account name.
    add('O', "*@elsewhere", "epw", "far", 0);
    for (const auto& [name, password, reply] :
         {std::tuple<std::string, std::string, std::string>{"boss", "bad", "464 alice :Password incorrect"},
          {"far", "epw", "491 alice :No O-lines for your host"},
          {"nobody", "gpw", "491 alice :No O-lines for your host"}}) {
        oper(name, password);
        EXPECT_EQ(lines(alice), (strings{":irc.test.net " + reply})) << name;
    }
    // After the three failures, alice has no modes, is still in class 1 and nothing reached the
    // hub.
    EXPECT_EQ(alice->modes, 0u);
    EXPECT_EQ(row(alice).classnum, 1);
    EXPECT_TRUE(lines(hub).empty());
}

TEST_F(Oper, FromAServerNothingHappens)
{
    tparams p;
    p[0] = "AC";
    p[1] = "boss";
    p[2] = "gpw";
    // OPER arriving over a server link is ignored: nothing is sent and no operator is counted.
    cmdoper(hub, hub, 3, p);
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_EQ(opercount, 0);
}

}  // namespace
