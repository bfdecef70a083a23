#include "eventloop/dnsblocking.h"

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

tdnsstate dnsblockingstate;

namespace {

constexpr uint16_t dnsport = 53;
constexpr int64_t lapseus = 300000;

int64_t nowus()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The lookup's own IPv4 datagram socket, bound to any local port; closed
// when the lookup ends.
class blockingsocket {
public:
    blockingsocket()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const ::sockaddr*>(&any), sizeof any) != 0) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("unable to bind " + std::to_string(err));
        }
    }
    ~blockingsocket() { ::close(fd); }
    blockingsocket(const blockingsocket&) = delete;
    blockingsocket& operator=(const blockingsocket&) = delete;

    // Sends the current query to the next name server and remembers it.
    void send(const tdnsstate& state)
    {
        if (state.querylen == 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(dnsport);
        to.sin_addr.s_addr = htonl(parseipv4(getnameserver()));
        asked.push_back(to.sin_addr.s_addr);
        ::sendto(fd, state.query.data(), static_cast<size_t>(state.querylen), 0,
                 reinterpret_cast<const ::sockaddr*>(&to), sizeof to);
    }

    // Reads one datagram into the state's reply buffer; true when it came
    // from port 53 of a server this lookup asked.
    bool receive(tdnsstate& state)
    {
        state.packet.fill(0);
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, state.packet.data(), state.packet.size(), 0, reinterpret_cast<::sockaddr*>(&from), &fromlen);
        if (n < 0 || from.sin_family != AF_INET || ntohs(from.sin_port) != dnsport) return false;
        bool known = false;
        for (const uint32_t a : asked) known = known || a == from.sin_addr.s_addr;
        if (!known) return false;
        state.packetlen = static_cast<int32_t>(n);
        state.received = true;
        return true;
    }

    int fd = -1;

private:
    std::vector<uint32_t> asked;
};

}  // namespace

void forwardlookupblocking(std::string_view name, int32_t timeout, tbinip& address)
{
    if (strtobinip(name, address)) return;
    dnssetforward(name, dnsblockingstate, 0);
    dnsblockingquery(timeout);
    address = dnsblockingstate.resultaddr;
}

void dnsblockingquery(int32_t timeout)
{
    tdnsstate& state = dnsblockingstate;
    const int64_t deadline = nowus() + static_cast<int64_t>(timeout) * 1000000;
    blockingsocket sock;

    dnsprocess(state);
    for (;;) {
        if (state.resultaction == dnsdone) return;
        if (state.resultaction == dnssend) {
            sock.send(state);
            state.resultaction = dnswait;
        }
        const int64_t left = deadline - nowus();
        if (left <= 0) return;
        const int64_t wait = left > lapseus ? lapseus : left;
        // poll, not select: the descriptor may lie above FD_SETSIZE.
        pollfd p{sock.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>((wait + 999) / 1000));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready > 0) {
            // Anything else on the socket is read and dropped.
            if (sock.receive(state)) dnsprocess(state);
            continue;
        }
        if (nowus() >= deadline) return;
        // The same query, to the next server in turn.
        state.resultaction = dnssend;
    }
}
