/*
 * Implements TQsocket on top of the descriptor object tqasio: connect and listen read the socket's
 * target, resolve its address and port texts into a system address record, create the descriptor
 * and wrap every later set-up step in closedonfailure, so a failure leaves the socket closed with
 * no descriptor. Readiness then comes back through handlefdtrigger, which turns it into session
 * events before the base behaviour runs. The udp flag that connect and listen store in the target
 * makes datagram() true, and that sends sendstr, send and receive past the queues straight to the
 * descriptor.
 */
#include "eventloop/qsocket.h"

#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <strings.h>
#include <unistd.h>

#include "eventloop/dnsblocking.h"

namespace {

// Configured names may hold up the process this long.
constexpr int32_t lookuptimeout = 10;
// A burst of connections waits in the kernel instead of being dropped.
constexpr int32_t defaultbacklog = SOMAXCONN;

// Case-insensitive: any other text, the empty one included, means TCP.
bool isudpproto(const std::string& proto) { return strcasecmp(proto.c_str(), "udp") == 0; }

// Decimal 0..65535; an empty text is 0 (any port).
bool readport(std::string_view text, uint16_t& out)
{
    // The limit is checked after each digit, so the value never grows past 655359: "70000" fails
    // at its last digit (70000 > 65535). A sign or a space fails like any other non-digit.
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

tbinip tobinip(const tsockaddrin& r)
{
    tbinip a;
    // Any other family leaves the default tbinip in a.
    if (r.sa.sa_family == AF_INET) {
        a.family = AF_INET;
        a.ip = r.in4.sin_addr.s_addr;
    } else if (r.sa.sa_family == AF_INET6) {
        a.family = AF_INET6;
        std::memcpy(a.ip6, r.in6.sin6_addr.s6_addr, 16);
    }
    converttov4(a);
    return a;
}

namespace {

// The port of a record filled by the system (same place in both families).
std::string porttext(const tsockaddrin& r)
{
    // sin_port and sin6_port sit at the same offset, so reading in4 serves both families.
    if (r.sa.sa_family != AF_INET && r.sa.sa_family != AF_INET6) return "0";
    return std::to_string(ntohs(r.in4.sin_port));
}

enum class sockside { local, peer };

tsockaddrin sockname(int fd, sockside side)
{
    tsockaddrin r;
    std::memset(&r, 0, sizeof r);
    socklen_t len = sizeof r;
    int rc = side == sockside::local ? ::getsockname(fd, &r.sa, &len) : ::getpeername(fd, &r.sa, &len);
    // A failed query gives a zeroed record (family 0), so tobinip returns family 0 and porttext
    // returns "0".
    if (rc != 0) std::memset(&r, 0, sizeof r);
    return r;
}

// A connection's lines go out as they are written: with Nagle's delay a line
// to a peer whose acknowledgement is delayed (it has just sent one of its
// own) waits for that acknowledgement, tens of milliseconds. A socket that
// refuses the option still works, only slower.
void sendwithoutdelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string addrtext(const tbinip& a)
{
    std::string s = binipstr(a);
    // An empty result from binipstr becomes "error".
    return s.empty() ? "error" : s;
}

}  // namespace

socklen_t sockaddrsize(const tsockaddrin& record)
{
    return record.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

TQsocket::TQsocket() { ownsfds = true; }

tsocktarget& TQsocket::target()
{
    // Made on first use, so a socket that never connects or listens carries only a null pointer.
    if (!targetrecord) targetrecord = std::make_unique<tsocktarget>();
    return *targetrecord;
}

const tsocktarget& TQsocket::targetview() const
{
    // Shared default-constructed record returned while the socket has no target.
    static const tsocktarget none;
    return targetrecord ? *targetrecord : none;
}

socklen_t TQsocket::getaddress(std::string_view address, std::string_view port, tsockaddrin& record)
{
    // A bad port is refused before a name can hold up the process.
    uint16_t portnum;
    // The port text is checked before the lookup, which may block for up to lookuptimeout seconds.
    if (!readport(port, portnum)) throw ESocketException("invalid port: " + std::string(port));
    tbinip ip;
    forwardlookupblocking(address, lookuptimeout, ip);
    if (ip.family != AF_INET && ip.family != AF_INET6)
        throw ESocketException("unable to resolve address: " + std::string(address));

    // Zeroing first clears padding and, for IPv6, the flow and scope fields.
    std::memset(&record, 0, sizeof record);
    if (ip.family == AF_INET6) {
        record.in6.sin6_family = AF_INET6;
        record.in6.sin6_port = htons(portnum);
        std::memcpy(record.in6.sin6_addr.s6_addr, ip.ip6, 16);
    } else {
        record.in4.sin_family = AF_INET;
        record.in4.sin_port = htons(portnum);
        record.in4.sin_addr.s_addr = ip.ip;
    }
    return sockaddrsize(record);
}

template <class F>
void TQsocket::closedonfailure(F&& step)
{
    // Only std::exception and its subclasses are caught; any other exception leaves the
    // descriptors in place.
    try {
        step();
    } catch (const std::exception&) {
        dropfds();
        state = wsClosed;
        throw;
    }
}

void TQsocket::connect()
{
    // Any open state is closed first, so connect can be called again on a used socket.
    if (state != wsClosed) close();
    tsocktarget& t = target();
    const socklen_t len = getaddress(t.addr, t.port, t.sockaddr);
    // udp is taken from proto again at every connect, so changing proto between calls switches the
    // protocol.
    t.udp = isudpproto(t.proto);
    const bool udp = t.udp;

    // Close-on-exec: a restarted server image must not inherit sockets.
    const int fd = ::socket(t.sockaddr.sa.sa_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lasterror = errno;
        throw ESocketException("unable to create socket");
    }
    // No half-open socket: a later close or connect must find it closed.
    closedonfailure([&] {
        // attachfd must come before bind, which binds fdhandlein.
        attachfd(fd);
        bind();
        if (udp) {
            // Datagrams go out with sendto(): nothing to wait for.
            state = wsConnected;
            // The handler runs before connect returns and may already close the socket.
            fireevent(onsessionconnected, this, uint16_t{0});
        } else {
            state = wsConnecting;
            sendwithoutdelay(fd);
            // The outcome is learnt from the wait, not from this result.
            ::connect(fd, &t.sockaddr.sa, len);
        }
        // Skipped when an event handler closed the socket; write watching is only for TCP, where
        // writability marks the end of the connect.
        if (fdhandlein >= 0) {
            watchread(true);
            watchwrite(!udp);
        }
    });
}

void TQsocket::bind()
{
    const tsocktarget& t = targetview();
    // With neither set nothing is bound and the state is left as it was.
    if (t.localaddr.empty() && t.localport.empty()) return;
    closedonfailure([&] {
        std::string_view address = t.localaddr;
        // In connect the wildcard follows the family that getaddress just put into sockaddr.
        if (address.empty()) address = t.sockaddr.sa.sa_family == AF_INET6 ? "::" : "0.0.0.0";
        tsockaddrin local;
        const socklen_t len = getaddress(address, t.localport, local);
        if (::bind(fdhandlein, &local.sa, len) != 0) {
            lasterror = errno;
            throw ESocketException("unable to bind, error " + std::to_string(lasterror));
        }
        // connect overwrites this state right after bind returns.
        state = wsBound;
    });
}

void TQsocket::listen()
{
    if (state != wsClosed) close();
    tsocktarget& t = target();
    t.udp = isudpproto(t.proto);
    const bool udp = t.udp;
    std::string& addr = t.addr;
    const bool anyaddress = addr.empty();
    // After the lookup addr holds the canonical text, so a later listen uses it as given and never
    // takes the IPv4 fallback again.
    if (anyaddress) addr = "::";

    tbinip ip;
    forwardlookupblocking(addr, lookuptimeout, ip);
    if (ip.family != AF_INET && ip.family != AF_INET6) throw ESocketException("unable to resolve address: " + addr);
    addr = binipstr(ip);

    const int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    int fd = ::socket(ip.family, type, 0);
    // The fallback applies only to an empty address that resolved to IPv6.
    if (fd < 0 && anyaddress && ip.family == AF_INET6) {
        // A host without IPv6 listens on every IPv4 address instead.
        addr = "0.0.0.0";
        fd = ::socket(AF_INET, type, 0);
    }
    if (fd < 0) {
        lasterror = errno;
        throw ESocketException("unable to create socket");
    }

    closedonfailure([&] {
        attachfd(fd);
        state = wsClosed;  // until the listener is set up
        const int on = 1;
        // SO_REUSEADDR lets the port be bound again while old connections on it are still in
        // TIME_WAIT.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            lasterror = errno;
            throw ESocketException("unable to set socket options");
        }
        // Copying addr and port into localaddr and localport lets bind do the binding; any
        // localaddr or localport set before is overwritten.
        t.localaddr = addr;
        t.localport = t.port;
        bind();
        if (udp) {
            state = wsConnected;
        } else {
            // The default is stored, so listenqueue reads SOMAXCONN afterwards.
            if (listenqueue == 0) listenqueue = defaultbacklog;
            if (::listen(fd, listenqueue) != 0) {
                lasterror = errno;
                throw ESocketException("unable to listen");
            }
            state = wsListening;
        }
    });
    watchread(true);
}

int TQsocket::accept(tbinip* peer)
{
    tsockaddrin record;
    std::memset(&record, 0, sizeof record);
    socklen_t len = sizeof record;
    const int fd = ::accept4(fdhandlein, &record.sa, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        lasterror = errno;
        // EAGAIN means no connection is pending: the listener is watched again and -1 returned.
        // Other errors leave it unwatched, as handlefdtrigger left it.
        if (lasterror != EAGAIN && lasterror != EWOULDBLOCK)
            throw ESocketException("error " + std::to_string(lasterror) + " while accepting");
        watchread(true);
        return -1;
    }
    if (!fdinrange(fd)) {
        ::close(fd);
        lasterror = EMFILE;  // the range is full: as good as out of descriptors
        throw ESocketException("file discriptor out of range");
    }
    watchread(true);
    sendwithoutdelay(fd);
    if (peer) *peer = tobinip(record);
    return fd;
}

void TQsocket::handlefdtrigger(bool readable, bool writable)
{
    // The order of checks matters: a listener goes first, then datagrams, then a pending TCP
    // connect.
    if (state == wsListening && readable) {
        watchread(false);
        fireevent(onsessionavailable, this, uint16_t{0});
        return;
    }
    if (readable && datagram()) {
        fireevent(ondataavailable, this, uint16_t{0});
        return;
    }
    if (state == wsConnecting && writable) {
        if (readable) {
            // A refused connect shows as a failing first read.
            char buffer[readchunk];
            // Bytes that arrived with the connect are not lost: they go into recvq.
            const ssize_t n = ::read(fdhandlein, buffer, sizeof buffer);
            const int err = errno;
            state = wsConnected;
            if (n < 0 && !wouldblockerror(err)) {
                fireevent(onsessionconnected, this, static_cast<uint16_t>(err));
                // After internalclose the bytes already received are dropped too, so a failed
                // connect leaves nothing to read.
                internalclose(0);
                recvq.discard(recvq.size);
            } else {
                fireevent(onsessionconnected, this, uint16_t{0});
                if (n > 0) recvq.add(buffer, static_cast<int32_t>(n));
            }
        } else {
            state = wsConnected;
            fireevent(onsessionconnected, this, uint16_t{0});
        }
        // After a close fdhandlein is negative, so nothing is watched; otherwise reads are watched
        // only once connected.
        if (fdhandlein >= 0) watchread(state == wsConnected);
        // Write watching is kept only while output is queued.
        if (fdhandleout >= 0 && sendq.size == 0) watchwrite(false);
    }
    // Runs in every case that did not return above, the connect case included.
    tqasio::handlefdtrigger(readable, writable);
}

void TQsocket::sendstr(std::string_view text)
{
    // A datagram socket sends the text as one datagram at once, without the send queue.
    if (datagram())
        send(text.data(), static_cast<int32_t>(text.size()));
    else
        tqasio::sendstr(text);
}

int32_t TQsocket::send(const char* data, int32_t len)
{
    if (!datagram()) return tqasio::send(data, len);
    // targetrecord is set here, because datagram() is true only with a target.
    const tsockaddrin& to = targetrecord->sockaddr;
    return static_cast<int32_t>(sendto(to, sockaddrsize(to), data, len));
}

int32_t TQsocket::receive(char* buffer, int32_t len)
{
    if (!datagram()) return tqasio::receive(buffer, len);
    // A negative length is read as 0 bytes.
    if (len < 0) len = 0;
    return static_cast<int32_t>(::read(fdhandlein, buffer, static_cast<size_t>(len)));
}

void TQsocket::setsendbuffer(int bytes)
{
    // The option's result is ignored.
    if (fdhandleout >= 0) ::setsockopt(fdhandleout, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

ssize_t TQsocket::writefdv(const iovec* parts, int count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fdhandleout, &message, MSG_NOSIGNAL);
}

ssize_t TQsocket::sendto(const tsockaddrin& record, socklen_t length, const char* data, int32_t len)
{
    if (len < 0) len = 0;
    return ::sendto(fdhandleout, data, static_cast<size_t>(len), MSG_NOSIGNAL, &record.sa, length);
}

ssize_t TQsocket::receivefrom(char* data, int32_t len, tsockaddrin& record, socklen_t& length)
{
    if (len < 0) len = 0;
    return ::recvfrom(fdhandlein, data, static_cast<size_t>(len), 0, &record.sa, &length);
}

int TQsocket::getpeername(tsockaddrin& record, socklen_t& length)
{
    return ::getpeername(fdhandlein, &record.sa, &length);
}

// These getters query the system on each call; the target's texts are not used.
tbinip TQsocket::getlocaladdrbin() { return tobinip(sockname(fdhandlein, sockside::local)); }

tbinip TQsocket::getpeeraddrbin() { return tobinip(sockname(fdhandlein, sockside::peer)); }

std::string TQsocket::getlocaladdr() { return addrtext(getlocaladdrbin()); }

std::string TQsocket::getpeeraddr() { return addrtext(getpeeraddrbin()); }

std::string TQsocket::getlocalport() { return porttext(sockname(fdhandlein, sockside::local)); }

std::string TQsocket::getpeerport() { return porttext(sockname(fdhandlein, sockside::peer)); }
