/*
 * Resolves configured names synchronously. forwardlookupblocking tries an address literal first,
 * then the hosts file through hostslookup with "localhost" as a fallback, and only then sets up
 * dnsblockingstate and runs dnsblockingquery. That loop opens a fresh blockingsocket for each call
 * and sends each query the state machine asks for. It waits with poll in slices of at most 300 ms,
 * and after a silent slice it marks the state to send again. blockingsocket filters replies
 * against the servers it asked before dnsprocess sees them. Every lookup works on the one global
 * dnsblockingstate.
 */
#include "eventloop/dnsblocking.h"

#include <cerrno>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

tdnsstate dnsblockingstate;

namespace {

constexpr uint16_t dnsport = 53;
// 300000 us is 300 ms, the longest wait before the query is sent again.
constexpr int64_t lapseus = 300000;

// Folds only ASCII A-Z; every other byte is compared as it is.
bool sameascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The next word of a hosts file line (blank-separated), taken off the line.
std::string_view nextword(std::string_view& line)
{
    constexpr std::string_view blanks = " \t\r";
    const std::size_t begin = line.find_first_not_of(blanks);
    // A line of only blanks is emptied and gives an empty word, which ends the caller's loop over
    // names.
    if (begin == std::string_view::npos) return line = std::string_view();
    line.remove_prefix(begin);
    const std::string_view word = line.substr(0, line.find_first_of(blanks));
    line.remove_prefix(word.size());
    return word;
}

// The hosts file's answer, else the loopback address for "localhost",
// which name servers need not know.
bool localname(std::string_view name, const char* hostsfile, tbinip& address)
{
    std::ifstream file(hostsfile);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        if (hostslookup(text.str(), name, address)) return true;
    }
    if (!sameascii(name, "localhost")) return false;
    return strtobinip("127.0.0.1", address);
}

int64_t nowus()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The clock is monotonic, so a change of wall-clock time cannot stretch or shorten the
    // deadline.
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
        // The zeroed address and port 0 let the system choose a local port. errno is saved before
        // close can change it.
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
        // getnameserver is asked again on each send. Every address sent to is recorded, so a reply
        // from any of them is accepted later.
        to.sin_addr.s_addr = htonl(parseipv4(getnameserver()));
        asked.push_back(to.sin_addr.s_addr);
        ::sendto(fd, state.query.data(), static_cast<size_t>(state.querylen), 0,
                 reinterpret_cast<const ::sockaddr*>(&to), sizeof to);
    }

    // Reads one datagram into the state's reply buffer; true when it came
    // from port 53 of a server this lookup asked.
    bool receive(tdnsstate& state)
    {
        // The buffer is cleared first, so no bytes of an earlier, longer datagram remain past the
        // new packetlen.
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

bool hostslookup(std::string_view hoststext, std::string_view name, tbinip& address)
{
    bool found6 = false;
    tbinip first6;
    while (!hoststext.empty()) {
        const std::size_t end = hoststext.find('\n');
        std::string_view line = hoststext.substr(0, end);
        // A last line without a newline is still read; the text then becomes empty and the loop
        // ends.
        hoststext = end == std::string_view::npos ? std::string_view() : hoststext.substr(end + 1);
        line = line.substr(0, line.find('#'));

        // The address, then its names.
        tbinip lineaddress;
        if (!strtobinip(nextword(line), lineaddress)) continue;
        for (std::string_view word = nextword(line); !word.empty(); word = nextword(line)) {
            if (!sameascii(word, name)) continue;
            if (lineaddress.family != AF_INET6) {
                address = lineaddress;
                return true;
            }
            if (!found6) first6 = lineaddress;
            found6 = true;
            break;
        }
    }
    if (found6) address = first6;
    return found6;
}

void forwardlookupblocking(std::string_view name, int32_t timeout, tbinip& address, const char* hostsfile)
{
    // A literal has already been stored in address by the parse.
    if (strtobinip(name, address)) return;
    if (localname(name, hostsfile, address)) return;
    dnssetforward(name, dnsblockingstate, 0);
    dnsblockingquery(timeout);
    address = dnsblockingstate.resultaddr;
}

void dnsblockingquery(int32_t timeout)
{
    tdnsstate& state = dnsblockingstate;
    // For example, a timeout of 5 puts the deadline 5,000,000 us ahead.
    const int64_t deadline = nowus() + static_cast<int64_t>(timeout) * 1000000;
    blockingsocket sock;

    dnsprocess(state);
    for (;;) {
        if (state.resultaction == dnsdone) return;
        if (state.resultaction == dnssend) {
            sock.send(state);
            // Marked as waiting, so the query is not sent again until a whole slice passes in
            // silence.
            state.resultaction = dnswait;
        }
        const int64_t left = deadline - nowus();
        if (left <= 0) return;
        const int64_t wait = left > lapseus ? lapseus : left;
        // poll, not select: the descriptor may lie above FD_SETSIZE.
        pollfd p{sock.fd, POLLIN, 0};
        // Microseconds are rounded up to milliseconds, so 1 us left still waits 1 ms instead of 0,
        // which would only check readiness without waiting.
        const int ready = ::poll(&p, 1, static_cast<int>((wait + 999) / 1000));
        if (ready < 0) {
            // An interrupted poll is retried, with the time left worked out again.
            if (errno == EINTR) continue;
            return;
        }
        if (ready > 0) {
            // Anything else on the socket is read and dropped.
            if (sock.receive(state)) dnsprocess(state);
            continue;
        }
        // A silent slice that reaches the deadline returns without another send.
        if (nowus() >= deadline) return;
        // The same query, to the next server in turn.
        state.resultaction = dnssend;
    }
}
