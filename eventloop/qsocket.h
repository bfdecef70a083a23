// TQsocket: the system's TCP and UDP socket. A descriptor object that knows
// its remote or listening address as text, resolves it, and connects,
// listens, accepts, or sends and receives datagrams without blocking the loop
// (a configured name is looked up blocking, for up to 10 seconds).
// The socket owns its descriptor: closing the socket closes it. Its owner
// frees the socket with freelater, never inside the socket's own events.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "eventloop/ipaddr.h"
#include "eventloop/qivet.h"

// An IPv4 or IPv6 socket address in the system's layout: 16 bytes for
// family 2, 28 for family 10; port and address in network byte order.
union tsockaddrin {
    ::sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};
static_assert(sizeof(tsockaddrin) == 28);

// 28 for an IPv6 record, 16 otherwise.
socklen_t sockaddrsize(const tsockaddrin& record);

// The record's address (an IPv4-mapped one as IPv4); family 0 for a record
// of neither family.
tbinip tobinip(const tsockaddrin& record);

// Where a socket connects, binds or listens, and how. Only a socket that
// connects or listens has one; an accepted socket never needs it.
struct tsocktarget {
    tsockaddrin sockaddr{};  // remote address (connect), datagram target
    std::string addr;        // remote host (connect) or listening address
    std::string port;        // decimal text
    std::string localaddr;   // bound before connecting when set
    std::string localport;
    std::string proto;  // "udp" in any case for datagrams, else TCP
    bool udp = false;   // set by connect and listen from proto
};

class TQsocket : public tqasio {
public:
    TQsocket();

    // Listening and readable: stops watching (an accept that does not raise
    // watches again) and fires onsessionavailable. UDP and readable: fires
    // ondataavailable and reads nothing. Connecting and writable: fires
    // onsessionconnected with 0 or the error of the first read (then
    // closes). Then the base behaviour.
    void handlefdtrigger(bool readable, bool writable) override;
    // UDP: one datagram to the target's sockaddr. TCP: queued as on any
    // descriptor object.
    void sendstr(std::string_view text) override;
    int32_t send(const char* data, int32_t len) override;
    // UDP: one datagram read straight from the descriptor (result as read()).
    // TCP: taken from the receive buffer.
    int32_t receive(char* buffer, int32_t len) override;

    // The socket's target, made empty on first use: set it before connect
    // or listen.
    tsocktarget& target();
    // Reads the target without making one: empty texts, a zeroed sockaddr
    // and udp false while the socket has none.
    const tsocktarget& targetview() const;

    // Resolves the target's addr and port into its sockaddr and starts a
    // non-blocking connect: TCP returns wsConnecting and reports the outcome
    // with onsessionconnected; UDP returns wsConnected after firing
    // onsessionconnected(this, 0). On an exception the socket is left
    // wsClosed without descriptors.
    virtual void connect();
    // sendto() to the given record; result as sendto().
    virtual ssize_t sendto(const tsockaddrin& record, socklen_t length, const char* data, int32_t len);
    // recvfrom() into record; result as recvfrom().
    virtual ssize_t receivefrom(char* data, int32_t len, tsockaddrin& record, socklen_t& length);
    virtual int getpeername(tsockaddrin& record, socklen_t& length);
    // Local or peer address; an IPv4-mapped address comes back as IPv4.
    // family 0 when the socket has none.
    virtual tbinip getlocaladdrbin();
    virtual tbinip getpeeraddrbin();
    // The same as text; "error" when there is none.
    virtual std::string getlocaladdr();
    virtual std::string getpeeraddr();
    // Port as decimal text ("0" when there is none).
    virtual std::string getlocalport();
    virtual std::string getpeerport();

    // Resolves an address text (blocking for a name) and a port text into
    // record; returns its length. An empty port is 0 (any). Raises
    // ESocketException for a name that does not resolve and for a port that
    // is not a number in 0..65535.
    static socklen_t getaddress(std::string_view address, std::string_view port, tsockaddrin& record);
    // Binds to the target's localaddr/localport when either is set (an empty
    // address is the wildcard of sockaddr's family). On failure the
    // descriptors are dropped, the state is wsClosed and ESocketException
    // raised.
    void bind();
    // Listens on the target's addr/port ("::", or "0.0.0.0" without IPv6,
    // when addr is empty); addr becomes the canonical address text. TCP ends
    // wsListening, UDP wsConnected. On an exception the socket is wsClosed
    // without descriptors.
    void listen();
    // One pending connection's descriptor, non-blocking and sending without
    // Nagle's delay (as connect's), for attachfd on a new socket; -1 when
    // none is pending. peer, when given, gets the connection's address (an
    // IPv4-mapped one as IPv4). The listener is watched again when this
    // returns. When it raises (lasterror tells why; EMFILE also for a
    // descriptor past the range), the listener stays unwatched: a failure
    // that lasts, such as no descriptor left, would fail again at every
    // pass, so the owner watches it again (watchread) when it wants to retry.
    int accept(tbinip* peer = nullptr);
    // Fixes the kernel's send buffer at bytes (it stops growing on its own);
    // nothing without a descriptor.
    void setsendbuffer(int bytes);

    int32_t listenqueue = 0;  // listen backlog; 0 means SOMAXCONN

protected:
    // sendmsg() with MSG_NOSIGNAL: a write to a peer that has gone fails
    // with EPIPE instead of raising SIGPIPE.
    ssize_t writefdv(const iovec* parts, int count) override;

private:
    // Runs a set-up step; when it throws, the socket is left closed with no
    // descriptor (never half open) and the exception goes on. Dropping is
    // idempotent, so nested steps leave with the first exception.
    template <class F>
    void closedonfailure(F&& step);
    // The read, write and send paths ask this of every socket.
    bool datagram() const { return targetrecord && targetrecord->udp; }

    // Accepted sockets are most sockets: they carry only this pointer.
    std::unique_ptr<tsocktarget> targetrecord;
};
