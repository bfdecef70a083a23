// TRACE against the channel fixture: local clients, operators, a connection
// still registering and two server links, one with a server behind it.
#include "commands/server/v_trace.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vconfig.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class TraceTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        user = local("user");
        // +x with a hidden host, to tell apart who sees the real host and who sees the hidden one.
        user->modes = umodex;
        user->virthost = "hidden.example";
        setflags(user->flags, ufhosthidden);
        oper = local("oper");
        oper->modes = umodeo;
        registering = connection("", 0);
        registering->ip.family = 2;
        registering->ip.ip6[0] = 198, registering->ip.ip6[1] = 51, registering->ip.ip6[2] = 100,
        registering->ip.ip6[3] = 7;
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
        // far.test.net behind the hub with carol on it, so the hub link counts two servers and two
        // clients.
        behind = tuser::create();
        behind->setnick("far.test.net");
        newserver(behind, 4, 63, hub->server);
        behind->route = hub;
        bob = remote("bob", hub, 1);
        remote("carol", behind, 1);
        for (tuser* u : {user, oper, registering, hub, leaf}) {
            tconnection& row = conntable[static_cast<std::size_t>(u->connindex)];
            row.classnum = 1;
            // The last line was 5 seconds ago, which every row shows as ":5".
            row.lastlinetime = irctime - 5;
        }
        // The hub shows who linked it, and the leaf, with none set, shows "*".
        conntable[static_cast<std::size_t>(hub->connindex)].linkby = "*!*@hub.test.net";
        drain();
    }

    strings trace(tuser* link, tuser* source, std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = isserver(link) ? source->numeric : source->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdtrace(link, source, count, p);
        return lines(link);
    }

    tuser* user = nullptr;
    tuser* oper = nullptr;
    tuser* registering = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* behind = nullptr;
    tuser* bob = nullptr;
};

TEST_F(TraceTest, ThisServerListsLinksOperatorsAndRegisteringConnections)
{
    // Links come first with the servers and clients behind each: hub has 2S 2C (itself and far;
    // bob and carol). Then operators, then registering connections; plain users are left out of a
    // bare TRACE.
    EXPECT_EQ(trace(oper, oper, {}), (strings{
                                         ":irc.test.net 206 oper Serv 1 2S 2C hub.test.net *!*@hub.test.net :5",
                                         ":irc.test.net 206 oper Serv 1 1S 0C leaf.test.net * :5",
                                         ":irc.test.net 204 oper Oper 1 oper[oper.host] :5",
                                         ":irc.test.net 203 oper ???? 1 198.51.100.7 :5",
                                     }));
}

TEST_F(TraceTest, HostsAreShownAsWhoisShowsThem)
{
    // A user sees the hidden host and no registering address; operators the real ones.
    EXPECT_EQ(trace(user, user, {"oper"}), (strings{":irc.test.net 204 user Oper 1 oper[oper.host] :5"}));
    EXPECT_EQ(trace(oper, oper, {"user"}), (strings{":irc.test.net 205 oper User 1 user[user.host] :5"}));
    EXPECT_EQ(trace(user, user, {"user"}), (strings{":irc.test.net 205 user User 1 user[user.host] :5"}));
    tuser* other = local("other");
    conntable[static_cast<std::size_t>(other->connindex)].lastlinetime = irctime;
    drain();
    // A non-operator sees the hidden host and "*" for a registering address.
    EXPECT_EQ(trace(other, other, {"user"}), (strings{":irc.test.net 205 other User 1 user[hidden.example] :5"}));
    EXPECT_EQ(trace(other, other, {})[3], ":irc.test.net 203 other ???? 1 * :5");
}

TEST_F(TraceTest, RemoteTargetsAreForwardedTowardThem)
{
    // A remote target gets a local 200 reply, and TR goes to the hub with the target's server
    // numeric.
    EXPECT_EQ(trace(oper, oper, {"bob"}), (strings{":irc.test.net 200 oper Link varnok1.5.7 bob :hub.test.net"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAC TR bob AC"}));
    // The mask matches the server far, so the TR carries its numeric AE.
    EXPECT_EQ(trace(oper, oper, {"far*"}), (strings{":irc.test.net 200 oper Link varnok1.5.7 far* :hub.test.net"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAC TR far* AE"}));
    EXPECT_EQ(trace(oper, oper, {"nobody"}), (strings{":irc.test.net 401 oper nobody :No such nick"}));

    // From the hub, aimed at this server: answered to the asker over the link.
    EXPECT_EQ(trace(hub, bob, {"user", "AB"}), (strings{"AB 205 ACAAB User 1 user[hidden.example] :5"}));
}

TEST_F(TraceTest, HeadInSandKeepsTracesToOperators)
{
    // With HeadInSand a user's TRACE is refused, while an operator still gets a reply.
    HeadInSand = true;
    EXPECT_EQ(trace(user, user, {}), (strings{":irc.test.net 481 user :Permission Denied: Insufficient privileges"}));
    EXPECT_EQ(trace(oper, oper, {"user"}).size(), 1u);
}

}  // namespace
