/*
 * Tests CONNECT and autoconnect against a loopback listener that stands for the peer. SetUp binds
 * a socket to a kernel-chosen port and writes that port into the C: line for peer.test.net, while
 * never.test.net carries port 0. Each test reads boss's notices and finds pending attempts in
 * conntable through attempt. TearDown destroys the outgoing rows and runs the loop so their
 * sockets are released before the next test.
 */
#include "commands/server/v_connect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfline.h"
#include "core/vircdunit.h"
#include "eventloop/qivet.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Connect : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        Hub = true;
        unixtime = 1700000000;
        tickcount = 0;
        // The address is zero-initialised, so binding with port 0 lets the kernel pick a free
        // port, which getsockname then reads back for the C: line and the expected notices.
        listenfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listenfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listenfd, 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(listenfd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Class 3 dials every 5 seconds, which is every 8 ticks.
        addconfline(conflines, 'Y', "3", "90", "5", "0", "1000000");
        addconfline(conflines, 'C', "127.0.0.1", "pw", "never.test.net", "0", "3");
        addconfline(conflines, 'C', "127.0.0.1", "pw", "peer.test.net", std::to_string(port), "3");
        boss = local("boss");
        boss->modes = umodeo;
        watcher = local("watcher");
        setsnomask(watcher, snoconnect);
        curcmd = 30;
        drain();
    }

    void TearDown() override
    {
        // Destroys every outgoing row a test left pending, so no attempt's user is carried into
        // the next test.
        for (std::int32_t i = 0; i < conntablelen; ++i) {
            tconnection& row = conntable[static_cast<std::size_t>(i)];
            if (row.inuse && row.user && isoutgoing(row.user)) destroyuser(row.user);
        }
        // The queued releases hand the sockets to the loop, which frees them.
        stoploop();
        runloop();
        freeconflist(conflines);
        ::close(listenfd);
        ChannelFixture::TearDown();
    }

    void run(tuser* link, tuser* source, std::initializer_list<std::string> words)
    {
        tparams p;
        // The prefix is the source's numeric when the call comes over a server link and its name
        // when it comes from a client.
        p[0] = isserver(link) ? source->numeric : source->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdconnect(link, source, count, p);
    }

    // The row of the pending attempt to name, or null.
    static tconnection* attempt(const std::string& name)
    {
        for (std::int32_t i = 0; i < conntablelen; ++i) {
            tconnection& row = conntable[static_cast<std::size_t>(i)];
            // A row counts only while in use and held by an outgoing user, so an attempt that has
            // ended returns null.
            if (row.inuse && row.user && isoutgoing(row.user) && row.linkname == name) return &row;
        }
        return nullptr;
    }

    static std::string reply(const std::string& text) { return ":irc.test.net NOTICE boss :*** " + text; }

    // Where the attempts to peer.test.net dial.
    std::string peeraddress() const { return "127.0.0.1:" + std::to_string(port); }

    int listenfd = -1;
    int port = 0;
    tuser* boss = nullptr;
    tuser* watcher = nullptr;
};

TEST_F(Connect, AnOperatorsConnectStartsAnAttemptAndRefusesASecond)
{
    // PEER.* matches peer.test.net regardless of case. The row records who asked, the C: line's
    // password and the no-penalty flag, and a second request for the same server is refused while
    // the first is pending.
    run(boss, boss, {"PEER.*"});
    EXPECT_EQ(lines(boss), (strings{reply("Connecting to peer.test.net (" + peeraddress() + ")")}));
    tconnection* row = attempt("peer.test.net");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->socket->targetview().port, std::to_string(port));
    EXPECT_EQ(row->linkby, "boss!boss@boss.host");
    EXPECT_EQ(row->requester, boss);
    EXPECT_EQ(row->user->password, "pw");
    EXPECT_TRUE(row->user->flags & ufnopenalty);

    run(boss, boss, {"peer.test.net"});
    EXPECT_EQ(lines(boss), (strings{reply("connect attempt already exists: peer.test.net")}));
    run(boss, boss, {"nowhere.*"});
    EXPECT_EQ(lines(boss), (strings{reply("Server not listed in configuration: nowhere.*")}));
    // Port 0 everywhere gives the default port, and the notice shows it.
    run(boss, boss, {"never.test.net"});
    EXPECT_EQ(lines(boss), (strings{reply("Connecting to never.test.net (127.0.0.1:4400)")}));
    ASSERT_NE(attempt("never.test.net"), nullptr);
    EXPECT_EQ(attempt("never.test.net")->socket->targetview().port, "4400");
}

TEST_F(Connect, AnAttemptThatNeverCompletesEndsAfterTheRegistrationLimit)
{
    run(boss, boss, {"peer.test.net"});
    drain();
    tconnection* row = attempt("peer.test.net");
    ASSERT_NE(row, nullptr);
    // The attempt lasts exactly registrationtimeout seconds: with pingtimer run for each argument
    // 0 to 7 at that moment the row stays, one second later it is gone, and boss hears the Ping
    // Timeout with the address dialled.
    unixtime += registrationtimeout;
    for (std::int32_t t = 0; t < 8; ++t) pingtimer(t);
    EXPECT_NE(attempt("peer.test.net"), nullptr);
    unixtime += 1;
    for (std::int32_t t = 0; t < 8; ++t) pingtimer(t);
    EXPECT_EQ(attempt("peer.test.net"), nullptr);
    EXPECT_EQ(lines(boss), (strings{reply("Connection failed: Ping Timeout (" + peeraddress() + ")")}));
}

// A connect that raises is announced first, with what it tried to dial.
TEST_F(Connect, AnAttemptThatCannotStartIsReportedWithItsAddress)
{
    addconfline(conflines, 'C', "::1", "pw", "six.test.net", "0", "3");
    // The port 99999 given in the command replaces the C: line's 0; dialling fails at once, so
    // boss gets the connecting notice and then the failure, and no row is left.
    run(boss, boss, {"six.test.net", "99999"});
    EXPECT_EQ(lines(boss), (strings{reply("Connecting to six.test.net ([0::1]:99999)"),
                                    reply("Connection failed: socket error while connecting: invalid port: 99999 "
                                          "([0::1]:99999)")}));
    EXPECT_EQ(attempt("six.test.net"), nullptr);
}

TEST_F(Connect, RefusalsOfConnectserver)
{
    tuser* hub = link("hub.test.net", 2, 1);
    drain();
    // The refusals in the order tested: a linked server with no C: line, a linked server that has
    // one, and then any server once Hub is false.
    run(boss, boss, {"hub.test.net"});  // no C: line of that name
    EXPECT_EQ(lines(boss), (strings{reply("Server not listed in configuration: hub.test.net")}));
    addconfline(conflines, 'C', "127.0.0.1", "pw", "hub.test.net", "1", "3");
    run(boss, boss, {"hub.test.net"});
    EXPECT_EQ(lines(boss), (strings{reply("Server already exists: hub.test.net")}));
    Hub = false;
    run(boss, boss, {"peer.test.net"});
    EXPECT_EQ(lines(boss), (strings{reply("I am not configured to be hub")}));
    EXPECT_EQ(attempt("peer.test.net"), nullptr);
    (void)hub;
}

TEST_F(Connect, PrivilegesAndTheRemoteForm)
{
    tuser* hub = link("hub.test.net", 2, 1);
    drain();
    // A local operator (umodeO) may not use the remote form. With umodeo an unknown target gives
    // 402, and a known one is sent a CO line to hub instead of dialling here.
    boss->modes = umodeO;
    run(boss, boss, {"peer.test.net", "1", "hub.test.net"});
    EXPECT_EQ(lines(boss), (strings{":irc.test.net 481 boss :Permission Denied: Insufficient privileges"}));
    boss->modes = umodeo;
    run(boss, boss, {"peer.test.net", "1", "nowhere.net"});
    EXPECT_EQ(lines(boss), (strings{":irc.test.net 402 boss nowhere.net :No such server"}));
    run(boss, boss, {"peer.test.net", "1", "hub.test.net"});
    EXPECT_EQ(lines(hub), (strings{"ABAAB CO peer.test.net 1 :AC"}));
    EXPECT_EQ(attempt("peer.test.net"), nullptr);

    // The CO line from a server: the network hears of it as a wallops, and
    // the remote operator is answered over the link.
    tuser* remo = remote("remo", hub, 1);
    remo->modes = umodeo;
    // The CO line from hub names AB, this server, so the attempt starts here; port 0 in it leaves
    // the C: line's port in use.
    run(hub, remo, {"peer.test.net", "0", "AB"});
    ASSERT_NE(attempt("peer.test.net"), nullptr);
    // The wallops of a remote CONNECT goes to every link (WALLOPS is built).
    EXPECT_EQ(lines(hub), (strings{"AB WA :Remote CONNECT peer.test.net 0 from remo",
                                   "AB O ACAAB :*** Connecting to peer.test.net (" + peeraddress() + ")"}));

    // Its failure goes back the same way.
    unixtime += registrationtimeout + 1;
    for (std::int32_t t = 0; t < 8; ++t) pingtimer(t);
    EXPECT_EQ(attempt("peer.test.net"), nullptr);
    EXPECT_EQ(lines(hub), (strings{"AB O ACAAB :*** Connection failed: Ping Timeout (" + peeraddress() + ")"}));
    // The failure of a remote request goes back to remo over hub, and watcher, though subscribed
    // to connect notices, sees nothing of it.
    EXPECT_TRUE(lines(watcher).empty());
}

TEST_F(Connect, AutoConnectFollowsTheClassPeriodAndSkipsPortZero)
{
    // Class 3 dials every 8 ticks, so tick 4 starts nothing and tick 8 starts peer.test.net and
    // announces it to watcher; never.test.net has port 0 and is skipped.
    tickcount = 4;
    autoconnect();
    EXPECT_EQ(attempt("peer.test.net"), nullptr);
    tickcount = 8;
    autoconnect();
    EXPECT_EQ(lines(watcher), (strings{":irc.test.net NOTICE * :*** Notice -- Connection to peer.test.net (" +
                                       peeraddress() + ") activated"}));
    ASSERT_NE(attempt("peer.test.net"), nullptr);
    EXPECT_EQ(attempt("peer.test.net")->linkby, "AutoConn.!*@irc.test.net");
    EXPECT_EQ(attempt("never.test.net"), nullptr);
    // The pending attempt is not doubled.
    tickcount = 16;
    autoconnect();
    EXPECT_TRUE(lines(watcher).empty());
}

}  // namespace
