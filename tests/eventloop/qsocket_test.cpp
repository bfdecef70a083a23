/*
 * Exercises TQsocket over loopback. The sockettest fixture owns every socket it makes, so
 * callbacks can create server sockets on accept, and all of them die before the loop fixture tears
 * down. run() drives the loop under a failsafe timeout and can be called again within one test.
 * familytest repeats most cases for IPv4 and IPv6. The cases cover TCP connect, accept and
 * transfer, TCP_NODELAY, when a listener is watched again, bind, connect and accept failures, UDP
 * datagrams, SIGPIPE, address reporting, and the port parsing in getaddress.
 */
#include "eventloop/qsocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/eventloop/descriptorfill.h"
#include "tests/eventloop/looptestfixture.h"

namespace {

int openfds()
{
    int n = 0;
    // The iterator's own descriptor is counted too, but it is counted the same way before and
    // after, so comparisons still hold.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Run in a child: with SIGPIPE unblocked at its default action, a TQsocket
// writes to a TCP peer that has closed until the write fails. Returns 0 when
// the socket closed with EPIPE or ECONNRESET; a SIGPIPE ends the child instead.
int writetogonepeer()
{
    sigset_t none;
    sigemptyset(&none);
    // Unblocks every signal and restores SIGPIPE's default action, so that a SIGPIPE would end the
    // child and the parent would see WIFSIGNALED.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    alarm(5);  // bounds the child however it goes

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    tsockaddrin rec;
    // Port "0" asks for an ephemeral port; getsockname below reads back the port the kernel
    // picked.
    socklen_t len = TQsocket::getaddress("127.0.0.1", "0", rec);
    // The setup failures return 10 to 13, apart from the 0 and 1 of the write check, so the
    // parent's exit status shows which step failed.
    if (::bind(listener, &rec.sa, len) != 0 || ::listen(listener, 1) != 0) return 10;
    len = sizeof rec;
    if (::getsockname(listener, &rec.sa, &len) != 0) return 11;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, &rec.sa, len) != 0) return 12;
    // The accepted end is closed at once, so every write below goes to a peer that has gone.
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return 13;
    ::close(peer);
    ::close(listener);

    TQsocket s;
    s.attachfd(fd);
    int closeerror = -1;
    s.onsessionclosed = [&](tqasio*, uint16_t e) { closeerror = e; };
    // The first write after the peer's close may still be taken; the reset
    // it brings back fails a later one.
    for (int i = 0; i < 100 && s.state == wsConnected; ++i) {
        s.queuedata("x", 1);
        s.writtensinceselect = false;
        // Drives one write pass by hand instead of through the loop.
        s.handlefdtrigger(false, true);
        usleep(10000);
    }
    // A close with any other error returns 1. So does running out of the 100 tries while still
    // connected, because closeerror then stays -1.
    return closeerror == EPIPE || closeerror == ECONNRESET ? 0 : 1;
}

// The TCP_NODELAY setting of a descriptor: 1 on, 0 off, -1 when unreadable.
int nodelay(int fd)
{
    int on = -1;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
    // Any nonzero option value counts as on.
    return on != 0 ? 1 : 0;
}

class sockettest : public looptestfixture {
protected:
    void TearDown() override
    {
        // The sockets are destroyed first, while the loop fixture they belong to still exists.
        sockets.clear();
        looptestfixture::TearDown();
    }

    TQsocket& make()
    {
        // Each socket sits behind a unique_ptr, so references handed to callbacks stay valid when
        // the vector grows.
        sockets.push_back(std::make_unique<TQsocket>());
        return *sockets.back();
    }

    // A listener on an ephemeral port of address.
    TQsocket& listener(const std::string& proto, const std::string& address)
    {
        TQsocket& l = make();
        l.target().proto = proto;
        l.target().addr = address;
        // Port "0" gives an ephemeral port; callers read it back through getlocalport.
        l.target().port = "0";
        l.listen();
        return l;
    }

    // Runs the loop until something calls stoploop or ms pass; true when it
    // was stopped before the time ran out.
    bool run(int ms)
    {
        failsafe(ms);
        runloop();
        // Clears exitloop so a later run() is not ended at once by the previous stop.
        exitloop = false;
        return !timedout;
    }

    std::vector<std::unique_ptr<TQsocket>> sockets;
};

class familytest : public sockettest, public ::testing::WithParamInterface<const char*> {};

// Names the instances ipv4 and ipv6 by parameter index.
INSTANTIATE_TEST_SUITE_P(loopback, familytest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "ipv4" : "ipv6"); });

TEST_P(familytest, TcpListenAcceptConnectSendAndReceive)
{
    const std::string address = GetParam();
    TQsocket& l = listener("tcp", address);
    EXPECT_EQ(l.state, wsListening);
    // A listener made without a queue length uses SOMAXCONN.
    EXPECT_EQ(l.listenqueue, SOMAXCONN);
    EXPECT_EQ(l.targetview().addr, address);
    const std::string port = l.getlocalport();
    ASSERT_NE(port, "0");

    // Two hundred thousand bytes of shifting values span many writes, so a lost, duplicated or
    // reordered block would show in the comparison.
    std::string payload(200000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 1000);

    TQsocket* server = nullptr;
    std::string atserver, atclient;
    l.onsessionavailable = [&](tqasio*, uint16_t) {
        TQsocket& s = make();
        s.attachfd(l.accept());
        s.ondataavailable = [&](tqasio* me, uint16_t) {
            atserver += me->receivestr();
            // The server answers only once it holds every byte sent.
            if (atserver.size() == payload.size()) me->sendstr("done\n");
        };
        server = &s;
    };

    TQsocket& c = make();
    // The protocol is given in upper case here, in lower case in listener(), and not at all in
    // later tests.
    c.target().proto = "TCP";
    c.target().addr = address;
    c.target().port = port;
    int connecterror = -1;
    c.onsessionconnected = [&](tqasio*, uint16_t e) { connecterror = e; };
    c.ondataavailable = [&](tqasio* me, uint16_t) {
        atclient += me->receivestr();
        if (atclient == "done\n") stoploop();
    };
    c.connect();
    EXPECT_EQ(c.state, wsConnecting);
    // Queued while connecting, written once the connect completes.
    c.sendstr(payload);

    ASSERT_TRUE(run(5000));
    EXPECT_EQ(connecterror, 0);
    EXPECT_EQ(c.state, wsConnected);
    EXPECT_TRUE(atserver == payload) << atserver.size() << " of " << payload.size() << " bytes arrived";
    EXPECT_EQ(atclient, "done\n");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->getpeeraddr(), address);
    EXPECT_EQ(server->getlocaladdr(), address);
    EXPECT_EQ(server->getlocalport(), port);
    // Each side's view of the connection must mirror the other's: the server's peer port is the
    // client's local port.
    EXPECT_EQ(server->getpeerport(), c.getlocalport());
    EXPECT_EQ(c.getpeeraddr(), address);
    EXPECT_EQ(c.getpeerport(), port);
    // 10 and 2 are AF_INET6 and AF_INET on Linux.
    EXPECT_EQ(c.getpeeraddrbin().family, address == "::1" ? 10 : 2);
}

// A line goes out at once, not after the peer's delayed acknowledgement of
// the previous one; the socket's own option set stays untouched.
TEST_P(familytest, AcceptedAndConnectingSocketsSendWithoutNagleDelay)
{
    TQsocket& l = listener("tcp", GetParam());
    TQsocket* server = nullptr;
    int accepted = -1;
    l.onsessionavailable = [&](tqasio*, uint16_t) {
        server = &make();
        server->attachfd(l.accept());
        // The option is read straight after accept, before any data moves.
        accepted = nodelay(server->fdhandlein);
        stoploop();
    };
    TQsocket& c = make();
    c.target().addr = GetParam();
    c.target().port = l.getlocalport();
    c.connect();
    // The client's option is already on when connect returns, before the connection completes.
    EXPECT_EQ(nodelay(c.fdhandleout), 1);
    ASSERT_TRUE(run(5000));
    EXPECT_EQ(accepted, 1);
    ASSERT_NE(server, nullptr);
    // Turning the delay off is not recorded in the options field.
    EXPECT_EQ(server->options, 0u);
    EXPECT_EQ(c.options, 0u);
    EXPECT_EQ(l.options, 0u);

    // A plain socket starts with the delay on, so the check above sees a change.
    const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(nodelay(plain), 0);
    ::close(plain);
}

TEST_P(familytest, AListenerIsWatchedAgainOnlyOnceItAccepts)
{
    TQsocket& l = listener("tcp", GetParam());
    int events = 0;
    l.onsessionavailable = [&](tqasio*, uint16_t) { ++events; };
    // Two clients connect, so two connections wait on the listener.
    for (int i = 0; i < 2; ++i) {
        TQsocket& c = make();
        c.target().addr = GetParam();
        c.target().port = l.getlocalport();
        c.connect();
    }
    run(300);
    // Only one event fires, because the listener is not watched again until something accepts.
    EXPECT_EQ(events, 1);

    ::close(l.accept());
    run(300);
    EXPECT_EQ(events, 2);
}

TEST_P(familytest, AListenerWhoseAcceptFailsStaysUnwatchedUntilItsOwnerWatchesIt)
{
    if (sanitizerneedsdescriptors) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
    TQsocket& l = listener("tcp", GetParam());
    int events = 0;
    int accepted = -1;
    std::string failure;
    l.onsessionavailable = [&](tqasio*, uint16_t) {
        ++events;
        try {
            accepted = l.accept();
        } catch (const ESocketException& e) {
            failure = e.what();
        }
    };
    run(50);  // the loop's wake-up pipe is made before the descriptors run out
    TQsocket& c = make();
    c.target().addr = GetParam();
    c.target().port = l.getlocalport();
    c.connect();

    // The fill holds descriptors so that the accept inside the callback fails with EMFILE.
    tdescriptorfill fill;
    run(300);
    EXPECT_EQ(events, 1);  // not again at every pass
    // 24 is EMFILE's number on Linux.
    EXPECT_EQ(failure, "error 24 while accepting");
    EXPECT_EQ(l.lasterror, EMFILE);
    EXPECT_EQ(accepted, -1);

    fill.release();
    run(300);
    // Freeing descriptors alone does not rearm a listener whose accept failed.
    EXPECT_EQ(events, 1);
    // Watching it again by hand brings the pending connection back as an event, and this time the
    // accept succeeds.
    l.watchread(true);
    run(300);
    EXPECT_EQ(events, 2);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
}

TEST_P(familytest, ConnectToAClosedPortReportsTheRefusalThenTheClose)
{
    // A bound socket that does not listen holds the port and refuses connects.
    const bool v6 = std::string(GetParam()) == "::1";
    const int holder = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    tsockaddrin rec;
    socklen_t len = TQsocket::getaddress(GetParam(), "0", rec);
    ASSERT_EQ(::bind(holder, &rec.sa, len), 0);
    len = sizeof rec;
    ASSERT_EQ(::getsockname(holder, &rec.sa, &len), 0);

    TQsocket& c = make();
    c.target().addr = GetParam();
    // The port is read through in4 for both families; the port field sits at the same offset in
    // sockaddr_in and sockaddr_in6.
    c.target().port = std::to_string(ntohs(rec.in4.sin_port));
    std::vector<std::string> seen;
    c.onsessionconnected = [&](tqasio*, uint16_t e) { seen.push_back("connected " + std::to_string(e)); };
    c.onsessionclosed = [&](tqasio*, uint16_t e) {
        seen.push_back("closed " + std::to_string(e));
        stoploop();
    };
    c.connect();
    EXPECT_TRUE(run(3000));
    ::close(holder);

    // The refusal arrives through onsessionconnected with ECONNREFUSED, then the close follows
    // with 0.
    const std::vector<std::string> want = {"connected " + std::to_string(ECONNREFUSED), "closed 0"};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(c.state, wsClosed);
    EXPECT_EQ(c.fdhandlein, -1);
    EXPECT_EQ(c.recvq.size, 0);
}

TEST_P(familytest, ListenOnAUsedPortRaisesTheBindErrorAndLeavesNoDescriptor)
{
    TQsocket& first = listener("tcp", GetParam());
    TQsocket& second = make();
    second.target().addr = GetParam();
    second.target().port = first.getlocalport();

    const int before = openfds();
    // 98 is EADDRINUSE on Linux.
    EXPECT_EQ(raisedtext<ESocketException>([&] { second.listen(); }), "unable to bind, error 98");
    EXPECT_EQ(second.lasterror, EADDRINUSE);
    EXPECT_EQ(second.state, wsClosed);
    EXPECT_EQ(second.fdhandlein, -1);
    EXPECT_EQ(second.fdhandleout, -1);
    // The descriptor made for the failed bind was closed again.
    EXPECT_EQ(openfds(), before);

    // The object is usable again.
    second.target().port = "0";
    second.listen();
    EXPECT_EQ(second.state, wsListening);
}

TEST_P(familytest, AConnectWhoseLocalBindFailsLeavesTheSocketClosedAndReusable)
{
    TQsocket& l = listener("tcp", GetParam());
    l.onsessionavailable = [&](tqasio*, uint16_t) { ::close(l.accept()); };

    TQsocket& c = make();
    c.target().addr = GetParam();
    c.target().port = l.getlocalport();
    c.target().localaddr = GetParam();
    c.target().localport = l.getlocalport();  // taken by the listener
    const int before = openfds();
    EXPECT_EQ(raisedtext<ESocketException>([&] { c.connect(); }), "unable to bind, error 98");
    EXPECT_EQ(c.state, wsClosed);
    EXPECT_EQ(c.fdhandlein, -1);
    EXPECT_EQ(openfds(), before);

    // An empty local port lets the system choose one, so the same object now connects.
    c.target().localport = "";
    int connecterror = -1;
    c.onsessionconnected = [&](tqasio*, uint16_t e) {
        connecterror = e;
        stoploop();
    };
    c.connect();
    EXPECT_TRUE(run(3000));
    EXPECT_EQ(connecterror, 0);
    EXPECT_EQ(c.getlocaladdr(), GetParam());
}

TEST_P(familytest, UdpDatagramsBothWays)
{
    TQsocket& srv = listener("udp", GetParam());
    // A UDP listener is ready at once, so it reports connected rather than listening.
    EXPECT_EQ(srv.state, wsConnected);
    EXPECT_TRUE(srv.targetview().udp);

    std::vector<std::string> atserver;
    srv.ondataavailable = [&](tqasio*, uint16_t) {
        EXPECT_EQ(srv.recvq.size, 0);  // datagrams bypass the receive buffer
        char buf[100];
        tsockaddrin from;
        socklen_t len = sizeof from;
        ssize_t n = srv.receivefrom(buf, sizeof buf, from, len);
        ASSERT_GT(n, 0);
        // receivefrom sets len to the size of the sender's address record.
        EXPECT_EQ(len, sockaddrsize(from));
        atserver.emplace_back(buf, static_cast<size_t>(n));
        // The reply goes back to the sender's address, once both datagrams have arrived.
        if (atserver.size() == 2) srv.sendto(from, len, "pong", 4);
    };

    TQsocket& cli = make();
    cli.target().proto = "UDP";
    cli.target().addr = GetParam();
    cli.target().port = srv.getlocalport();
    bool connected = false;
    cli.onsessionconnected = [&](tqasio*, uint16_t e) {
        EXPECT_EQ(e, 0);
        connected = true;
    };
    std::string reply;
    cli.ondataavailable = [&](tqasio*, uint16_t) {
        char buf[100];
        int32_t n = cli.receive(buf, sizeof buf);
        if (n > 0) reply.assign(buf, static_cast<size_t>(n));
        stoploop();
    };
    cli.connect();
    EXPECT_TRUE(connected);  // fired inside connect
    EXPECT_EQ(cli.state, wsConnected);
    // 28 and 16 are the sizes of sockaddr_in6 and sockaddr_in.
    EXPECT_EQ(sockaddrsize(cli.targetview().sockaddr), std::string(GetParam()) == "::1" ? 28u : 16u);

    cli.sendstr("a");
    // The two sends stay separate datagrams, as the server's list of {"a", "bc"} shows.
    cli.sendstr("bc");
    EXPECT_TRUE(run(3000));
    EXPECT_EQ(atserver, (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(reply, "pong");
}

// A connecting socket reported readable whose first read would block has
// connected; it is not a refusal.
TEST_P(familytest, AFirstReadThatWouldBlockIsNotARefusal)
{
    TQsocket& l = listener("tcp", GetParam());
    TQsocket& c = make();
    c.target().addr = GetParam();
    c.target().port = l.getlocalport();
    std::vector<int> connecterrors;
    bool closed = false;
    c.onsessionconnected = [&](tqasio*, uint16_t e) { connecterrors.push_back(e); };
    c.onsessionclosed = [&](tqasio*, uint16_t) { closed = true; };
    c.connect();
    // Waits outside the loop until the connect has finished and the socket is writable.
    pollfd p{c.fdhandlein, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);

    // The listener never accepts and nobody sends, so a read at this point would block.
    c.handlefdtrigger(true, true);
    EXPECT_EQ(connecterrors, std::vector<int>{0});
    EXPECT_FALSE(closed);
    EXPECT_EQ(c.state, wsConnected);
    EXPECT_GE(c.fdhandlein, 0);
}

TEST_F(sockettest, AWriteToAPeerThatHasGoneClosesTheSocketWithoutSIGPIPE)
{
    // Forks so that a SIGPIPE, if it came, would end only the child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit-time teardown the child inherited from the test process.
    if (child == 0) _exit(writetogonepeer());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(sockettest, AnIPv4PeerOfAnIPv6ListenerIsShownAsIPv4)
{
    // Listens on the IPv4-mapped form of 127.0.0.1.
    TQsocket& l = listener("tcp", "::ffff:127.0.0.1");
    EXPECT_EQ(l.targetview().addr, "::ffff:127.0.0.1");
    TQsocket* server = nullptr;
    l.onsessionavailable = [&](tqasio*, uint16_t) {
        TQsocket& s = make();
        s.attachfd(l.accept());
        server = &s;
        stoploop();
    };
    TQsocket& c = make();
    c.target().addr = "127.0.0.1";
    c.target().port = l.getlocalport();
    c.connect();
    ASSERT_TRUE(run(3000));
    ASSERT_NE(server, nullptr);
    // The peer is reported as plain IPv4, family 2, instead of the mapped form.
    EXPECT_EQ(server->getpeeraddr(), "127.0.0.1");
    EXPECT_EQ(server->getpeeraddrbin().family, 2);
    EXPECT_EQ(server->getlocaladdr(), "127.0.0.1");
}

TEST_F(sockettest, ASocketWithoutPeerShowsError)
{
    TQsocket& fresh = make();
    // With no descriptor, the addresses read as "error" and the peer port as "0".
    EXPECT_EQ(fresh.getpeeraddr(), "error");
    EXPECT_EQ(fresh.getlocaladdr(), "error");
    EXPECT_EQ(fresh.getpeerport(), "0");
    EXPECT_EQ(fresh.getpeeraddrbin().family, 0);

    TQsocket& l = listener("tcp", "127.0.0.1");
    EXPECT_EQ(l.getpeeraddr(), "error");
    // A listener has a local address but no peer.
    EXPECT_EQ(l.getlocaladdr(), "127.0.0.1");
}

TEST_F(sockettest, ATargetIsReadAsEmptyUntilItIsMade)
{
    TQsocket& fresh = make();
    const tsocktarget& none = fresh.targetview();
    // The concatenation is empty only if every field is empty.
    EXPECT_EQ(none.addr + none.port + none.localaddr + none.localport + none.proto, "");
    EXPECT_EQ(none.sockaddr.sa.sa_family, 0);
    EXPECT_FALSE(none.udp);

    fresh.target().port = "113";
    EXPECT_EQ(fresh.targetview().port, "113");
    EXPECT_TRUE(make().targetview().port.empty()) << "another socket's view is not shared";
}

TEST_F(sockettest, GetaddressFillsTheSystemRecord)
{
    tsockaddrin r;
    // The returned length is the size of the record filled: 16 for IPv4, 28 for IPv6.
    ASSERT_EQ(TQsocket::getaddress("127.0.0.1", "6667", r), 16u);
    EXPECT_EQ(r.in4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(r.in4.sin_port), 6667);
    EXPECT_EQ(ntohl(r.in4.sin_addr.s_addr), 0x7f000001u);

    ASSERT_EQ(TQsocket::getaddress("::1", "65535", r), 28u);
    EXPECT_EQ(r.in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(r.in6.sin6_port), 65535);
    EXPECT_EQ(r.in6.sin6_flowinfo, 0u);
    EXPECT_EQ(r.in6.sin6_scope_id, 0u);
    // The last byte of ::1 is its only nonzero one.
    EXPECT_EQ(r.in6.sin6_addr.s6_addr[15], 1);

    ASSERT_EQ(TQsocket::getaddress("0.0.0.0", "", r), 16u);  // no port: any
    EXPECT_EQ(r.in4.sin_port, 0);
    // Leading zeros are accepted, so "0080" gives port 80.
    ASSERT_EQ(TQsocket::getaddress("::", "0080", r), 28u);
    EXPECT_EQ(ntohs(r.in6.sin6_port), 80);
}

TEST_F(sockettest, APortThatIsNotANumberUpTo65535IsRefused)
{
    // The refused ports include values above 65535, signs, trailing or leading non-digits,
    // hexadecimal and a number beyond any integer type.
    for (const char* port : {"65536", "70000", "-1", "+80", "80a", " 80", "0x50", "99999999999999999999"}) {
        tsockaddrin r;
        EXPECT_EQ(raisedtext<ESocketException>([&] { TQsocket::getaddress("127.0.0.1", port, r); }),
                  std::string("invalid port: ") + port);
    }

    // A connect with such a port leaves the socket closed, without descriptors.
    TQsocket& c = make();
    c.target().addr = "127.0.0.1";
    c.target().port = "70000";
    // The port is checked before any descriptor is made.
    EXPECT_THROW(c.connect(), ESocketException);
    EXPECT_EQ(c.state, wsClosed);
    EXPECT_EQ(c.fdhandlein, -1);

    // The same for a bad local port, refused after the descriptor was made:
    // the socket is closed for good, so closing or connecting it again works.
    c.target().port = "1";
    c.target().localport = "70000";
    int before = openfds();
    EXPECT_THROW(c.connect(), ESocketException);
    EXPECT_EQ(c.state, wsClosed);
    EXPECT_EQ(c.fdhandlein, -1);
    EXPECT_EQ(openfds(), before);
    EXPECT_NO_THROW(c.close());
    c.target().localport = "";
    // Port 1 is never reached here; the test only checks that the connect starts.
    EXPECT_NO_THROW(c.connect());
    EXPECT_EQ(c.state, wsConnecting);

    TQsocket& l = make();
    l.target().addr = "127.0.0.1";
    // Service names are refused; only digits count as a port.
    l.target().port = "http";
    before = openfds();
    EXPECT_THROW(l.listen(), ESocketException);
    EXPECT_EQ(l.state, wsClosed);
    EXPECT_EQ(l.fdhandlein, -1);
    EXPECT_EQ(openfds(), before);
}

}  // namespace
