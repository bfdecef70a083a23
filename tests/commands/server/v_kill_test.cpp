/*
 * Checks how cmdkill handles operator kills of local and remote users, kills relayed by servers,
 * name hiding under HeadInSand, refusals, cutting an overlong D line, channels emptied during a
 * burst, and how parsekillpath splits a path. The Kill fixture builds one local operator, two
 * plain local users, two server links and one remote user, then drains the setup output. Each test
 * calls cmdkill through run and reads what every user or link was sent through lines. The victim's
 * socket is fetched with socketof before the kill, because the victim may be freed by it.
 */
#include "commands/server/v_kill.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Kill : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        HeadInSandKillWho = false;
        HeadInSandName = "hidden.example.net";
        curcmd = idxkill;
        alice = local("alice");  // ABAAB, the operator
        alice->modes = umodeo;
        bob = local("bob");  // ABAAC
        watcher = local("watcher");
        // watcher subscribes to both server and operator kill notices, so every kill below must
        // show up in its output.
        setsnomask(watcher, snoservkill | snoopkill);
        hub = link("hub.test.net", 2, 1);    // AC
        leaf = link("leaf.test.net", 3, 2);  // AD
        remo = remote("remo", hub, 1);       // ACAAB
        // Drops whatever the connects and links queued, so each test sees only the traffic of its
        // own kill.
        drain();
    }

    void run(tuser* link, tuser* source, std::initializer_list<std::string> words)
    {
        tparams p;
        // The prefix holds the source's numeric when the command comes over a server link and its
        // nick when it comes from a client.
        p[0] = isserver(link) ? source->numeric : source->name;
        // The count includes the prefix slot: {"bob", "go away"} fills p[1] and p[2] and passes
        // count 3.
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdkill(link, source, count, p);
    }

    // What bob's socket got (bob may be freed by then).
    capturesocket* socketof(const tuser* u)
    {
        return static_cast<capturesocket*>(conntable[static_cast<std::size_t>(u->connindex)].socket);
    }

    static std::string notice(const std::string& text) { return ":irc.test.net NOTICE * :*** Notice -- " + text; }

    tuser* alice = nullptr;
    tuser* bob = nullptr;
    tuser* watcher = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* remo = nullptr;
};

TEST_F(Kill, AnOperatorKillingALocalUserSendsNoDLine)
{
    // Taken before the kill, since bob's tuser is freed by it.
    capturesocket* victim = socketof(bob);
    run(alice, alice, {"bob", "go away"});
    EXPECT_EQ(victim->out,
              ":alice!alice@alice.host KILL bob :alice (go away)\r\n"
              "ERROR :Closing Link: bob[bob@bob.host] by alice (Killed (alice (go away)))\r\n");
    EXPECT_EQ(finduser("bob"), nullptr);
    EXPECT_EQ(
        lines(watcher),
        (strings{notice("Received KILL message for bob[bob@bob.host]. From alice Path: alice.host!alice (go away)")}));
    // The network hears of it as the victim's QUIT.
    EXPECT_EQ(lines(hub), (strings{"ABAAC Q :Killed (alice (go away))"}));
    EXPECT_EQ(lines(leaf), (strings{"ABAAC Q :Killed (alice (go away))"}));
    // A successful kill sends the operator no reply of its own.
    EXPECT_TRUE(lines(alice).empty());
}

TEST_F(Kill, AnOperatorKillingARemoteUserSendsTheDLineEverywhere)
{
    run(alice, alice, {"remo", "bye"});
    // The path is the killer's host, "!", its nick, then the reason in parentheses, and it goes
    // out with alice's numeric as source and the victim's numeric as target.
    EXPECT_EQ(lines(hub), (strings{"ABAAB D ACAAB :alice.host!alice (bye)"}));
    EXPECT_EQ(lines(leaf), (strings{"ABAAB D ACAAB :alice.host!alice (bye)"}));
    EXPECT_EQ(finduser("remo"), nullptr);
    // The remote user's slot (client 1) in the hub's client table is emptied as well.
    EXPECT_EQ(hub->server->clients.find(1), nullptr);
}

TEST_F(Kill, AServerKillGetsTheLinkNamePrependedAndIsNeverEchoed)
{
    capturesocket* victim = socketof(bob);
    // No " (" in the text: the source's name and parentheses go around it.
    run(hub, hub, {"ABAAC", "spam"});
    // The path is the link's name, "!", the source's name, then the reason in parentheses.
    const std::string path = "hub.test.net!hub.test.net (spam)";
    EXPECT_EQ(lines(leaf), (strings{"AC D ABAAC :" + path}));
    EXPECT_TRUE(lines(hub).empty());  // the sender has already dropped the numeric
    // Only the first line is compared; cutting at '\n' leaves the '\r' on it.
    EXPECT_EQ(victim->out.substr(0, victim->out.find('\n')), ":hub.test.net KILL bob :hub.test.net (spam)\r");
    EXPECT_EQ(lines(watcher),
              (strings{notice("Received KILL message for bob[bob@bob.host]. From hub.test.net Path: " + path)}));

    // A path with a reason is kept and lengthened by the link's name.
    tuser* carol = local("carol");  // ABAAE
    drain();
    // remo sends through hub a path that already ends in a reason, so only "hub.test.net!" is put
    // before it and the prefix stays remo's numeric ACAAB.
    run(hub, remo, {"ABAAE", "far.test.net!remo (flood)"});
    EXPECT_EQ(lines(leaf), (strings{"ACAAB D ABAAE :hub.test.net!far.test.net!remo (flood)"}));
    EXPECT_TRUE(lines(hub).empty());
    (void)carol;
}

TEST_F(Kill, UnderHeadInSandAServerKillShowsTheHiddenName)
{
    // With HeadInSand, the victim sees this server as the source and the hidden name in place of
    // the killing server.
    HeadInSand = true;
    capturesocket* victim = socketof(bob);
    run(hub, hub, {"ABAAC", "spam"});
    EXPECT_EQ(victim->out.substr(0, victim->out.find('\n')), ":irc.test.net KILL bob :hidden.example.net (spam)\r");
    EXPECT_NE(victim->out.find("(Killed (hidden.example.net (spam)))"), std::string::npos);
}

TEST_F(Kill, WithHeadInSandKillWhoOperatorsAreHiddenToo)
{
    // HeadInSandKillWho also hides an operator, so the victim sees the hidden name instead of
    // alice.
    HeadInSandKillWho = true;
    capturesocket* victim = socketof(bob);
    run(alice, alice, {"bob", "out"});
    EXPECT_EQ(victim->out.substr(0, victim->out.find('\n')), ":irc.test.net KILL bob :hidden.example.net (out)\r");
}

TEST_F(Kill, OperatorRefusals)
{
    // A remote user with mode k stands in as a channel service, which draws the 484 refusal.
    tuser* service = remote("X", hub, 2);
    service->modes = umodek;
    // Each case must give alice exactly one numeric. An empty reason counts as a missing
    // parameter.
    const struct {
        std::initializer_list<std::string> words;
        std::string reply;
    } cases[] = {
        {{"bob"}, "461 alice KILL :Not enough parameters"},
        {{"bob", ""}, "461 alice KILL :Not enough parameters"},
        {{"nobody", "x"}, "401 alice nobody :No such nick"},
        {{"hub.test.net", "x"}, "483 alice :You cant kill a server!"},
        {{"x", "x"}, "484 alice KILL x :Cannot kill, kick or deop channel service"},
    };
    for (const auto& c : cases) {
        run(alice, alice, c.words);
        EXPECT_EQ(lines(alice), (strings{":irc.test.net " + c.reply})) << c.reply;
    }
    // No refusal is relayed to the network.
    EXPECT_TRUE(lines(hub).empty());

    // A local operator may kill here only.
    alice->modes = umodeO;
    run(alice, alice, {"remo", "x"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 481 alice :Permission Denied: Insufficient privileges"}));
    EXPECT_NE(finduser("remo"), nullptr);
    run(alice, alice, {"bob", "x"});
    EXPECT_EQ(finduser("bob"), nullptr);
    drain();

    // A server's kill of a service is carried out; its unknown numerics are dropped.
    run(hub, hub, {"ABAAZ", "x"});
    run(hub, hub, {"AD", "x"});
    EXPECT_TRUE(lines(hub).empty());
    // The mode k that blocks operators does not stop a kill from a server.
    run(leaf, leaf, {service->numeric, "services restart"});
    EXPECT_EQ(finduser("x"), nullptr);
}

TEST_F(Kill, TheDLineIsCutToFitALine)
{
    // A 600-character reason cannot fit, so the D line must be cut to exactly maxlinelength and
    // still end in ')'.
    const std::string reason(600, 'r');
    run(alice, alice, {"remo", reason});
    const strings got = lines(hub);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), static_cast<std::size_t>(maxlinelength));
    EXPECT_EQ(got[0].substr(0, 36), "ABAAB D ACAAB :alice.host!alice (rrr");
    EXPECT_EQ(got[0].back(), ')');

    // A long path from a server: cut again after this server's name.
    tuser* carol = local("carol");
    tuser* remy = remote("remy", hub, 3);
    drain();
    // Two 200-character hops plus a 90-character reason, with "hub.test.net!" put in front, go
    // past the limit. The relayed line must be cut and still start with remy's and carol's
    // numerics.
    const std::string longpath =
        std::string(200, 'a') + "!" + std::string(200, 'b') + "!remo (" + std::string(90, 'c') + ")";
    run(hub, remy, {carol->numeric, longpath});
    const strings relayed = lines(leaf);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_LE(relayed[0].size(), static_cast<std::size_t>(maxlinelength));
    EXPECT_EQ(relayed[0].substr(0, 28), "ACAAD D ABAAE :hub.test.net!");
}

TEST_F(Kill, AKillByAServerDuringABurstKeepsTheEmptiedChannel)
{
    channel("#kept", {{bob, 0}});
    channel("#gone", {{remo, 0}});
    // While a server is bursting, a server kill that empties #kept must leave the channel in
    // place. Once the counter is back to 0, emptying #gone removes it.
    burstingservers = 1;
    run(hub, hub, {"ABAAC", "x"});
    EXPECT_NE(findchannel("#kept"), nullptr);
    burstingservers = 0;
    run(alice, alice, {"remo", "x"});
    EXPECT_EQ(findchannel("#gone"), nullptr);
}

TEST(KillPath, KillerAndReason)
{
    // The cases show the rules. The killer is the last '!'-separated name before the first " (".
    // The reason runs to the last ')' or to the end of the text, and it is empty when there are no
    // parentheses.
    const struct {
        const char* path;
        const char* killer;
        const char* reason;
    } cases[] = {
        {"a.net!b.net!oper (too much)", "oper", "too much"},
        {"a.net!oper (one (two) three)", "oper", "one (two) three"},
        {"a.net!oper (no end", "oper", "no end"},
        {"oper", "oper", ""},
        {"a.net!b!c (x) y!z", "c", "x"},
    };
    for (const auto& c : cases) {
        const tkillpath p = parsekillpath(c.path);
        EXPECT_EQ(p.killer, c.killer) << c.path;
        EXPECT_EQ(p.reason, c.reason) << c.path;
    }
}

}  // namespace
