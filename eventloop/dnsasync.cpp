/*
 * Runs one lookup without blocking. forwardlookup or reverselookup sets up dnsstate and calls
 * step, which runs the protocol state machine and then either fires onrequestdone or sends the
 * query. The socket is opened on the first send and connected to the name server over UDP. Its
 * data event feeds each datagram from that server back into dnsstate and step, so every accepted
 * reply advances the machine once. freelater and the destructor both detach the data event and
 * close the socket before anything is freed.
 */
#include "eventloop/dnsasync.h"

#include <cstdio>
#include <cstring>

namespace {

// The datagram came from the address and port the query went to.
bool samesender(const tsockaddrin& a, const tsockaddrin& b)
{
    // Only family, port and the address of that family are compared; any family other than IPv4 or
    // IPv6 is never taken as the same sender.
    if (a.sa.sa_family != b.sa.sa_family) return false;
    if (a.sa.sa_family == AF_INET)
        return a.in4.sin_port == b.in4.sin_port && a.in4.sin_addr.s_addr == b.in4.sin_addr.s_addr;
    if (a.sa.sa_family == AF_INET6)
        return a.in6.sin6_port == b.in6.sin6_port &&
               std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, sizeof a.in6.sin6_addr) == 0;
    return false;
}

}  // namespace

tdnsasync::tdnsasync() : sock(new TQsocket) {}

tdnsasync::~tdnsasync()
{
    sock->ondataavailable = nullptr;
    sock->close();
    // Perhaps inside the socket's own event: the loop frees it after the pass.
    sock->freelater();
}

void tdnsasync::freelater()
{
    // A second call returns at once, so only one delete task is ever queued.
    if (released) return;
    released = true;
    onrequestdone = nullptr;
    sock->ondataavailable = nullptr;
    sock->close();
    // The delete runs in a later loop task, after the current event, possibly onrequestdone, has
    // returned.
    queuetask([this](int32_t, int32_t) { delete this; }, nullptr, 0, 0);
}

void tdnsasync::forwardlookup(std::string_view name)
{
    tbinip literal;
    if (strtobinip(name, literal)) {
        dnsstateinit(name, dnsstate);
        dnsstate.resultaddr = literal;
        dnsstate.resultaction = dnsdone;
        fireevent(onrequestdone, this, uint16_t{0});
        return;
    }
    dnssetforward(name, dnsstate, forwardfamily);
    step();
}

void tdnsasync::reverselookup(const tbinip& address)
{
    dnssetreverse(address, dnsstate);
    step();
}

std::string tdnsasync::resultstr() const
{
    if (!dnsstate.resultname.empty()) return dnsstate.resultname;
    return binipstr(dnsstate.resultaddr);
}

void tdnsasync::cancel()
{
    if (sockopen) sock->close();
    // With sockopen cleared, the next lookup reopens and reconnects the socket in sendquery.
    sockopen = false;
    dnssetfailed(dnsstate);
    fireevent(onrequestdone, this, uint16_t{0});
}

void tdnsasync::step()
{
    // On dnswait nothing follows; the next accepted datagram calls step again.
    dnsprocess(dnsstate);
    if (dnsstate.resultaction == dnsdone)
        fireevent(onrequestdone, this, uint16_t{0});  // the last use of this
    else if (dnsstate.resultaction == dnssend)
        sendquery();
}

bool tdnsasync::sendquery()
{
    // A querylen of 0 means the machine built no query.
    if (dnsstate.querylen == 0) return false;
    if (!sockopen) {
        // Raises when no name server is known: the caller's business.
        const std::string server = dnsserver.empty() ? getnameserver() : dnsserver;
        // The default is stored, so later reconnects reuse "53".
        if (dnsport.empty()) dnsport = "53";
        try {
            // A literal only: a name here would block the loop.
            tbinip literal;
            if (!strtobinip(server, literal)) throw ESocketException("unable to resolve address: " + server);
            tsocktarget& target = sock->target();
            target.addr = server;
            target.port = dnsport;
            target.proto = "udp";
            sock->ondataavailable = [this](tqasio*, uint16_t) { receivereply(); };
            sock->connect();
        } catch (const ESocketException& e) {
            std::printf("exception %s\n", e.what());
            std::fflush(stdout);
            return false;
        }
        // This is set only after connect succeeds, so a failed attempt is tried again on the next
        // send.
        sockopen = true;
    }
    sock->send(reinterpret_cast<const char*>(dnsstate.query.data()), dnsstate.querylen);
    return true;
}

void tdnsasync::receivereply()
{
    tdnspacket buffer{};
    tsockaddrin from{};
    socklen_t fromlen = sizeof from;
    const ssize_t n = sock->receivefrom(reinterpret_cast<char*>(buffer.data()), dnspacketsize, from, fromlen);
    // Failed reads and datagrams from any other address or port leave dnsstate untouched, and the
    // lookup keeps waiting.
    if (n < 0 || !samesender(from, sock->targetview().sockaddr)) return;
    dnsstate.packet = buffer;
    dnsstate.packetlen = static_cast<int32_t>(n);
    dnsstate.received = true;
    step();
}
