// vircd-loadgen: drives an IRC server with many clients on one thread
// (epoll, non-blocking sockets) and prints one line of figures per scenario.
//
// Every client registers (NICK, USER, a PONG for every PING, done at 001).
// Each message a client sends carries its slot in its group, its sequence
// number and its send time, so the receiver measures the latency and counts
// each line once; what never arrives is lost. The server's CPU time and
// memory are read from /proc when its pid is given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "histogram.h"
#include "procstat.h"

namespace {

std::int64_t nowns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr std::int64_t secondsns(double s) { return static_cast<std::int64_t>(s * 1e9); }

std::int64_t owncpuns()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000 +
           (static_cast<std::int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

struct options {
    std::string host = "127.0.0.1";
    int port = 6667;
    pid_t pid = 0;  // the server's, for its CPU time and memory; 0: not read
    std::vector<std::string> scenarios{"burst", "inflight", "channel", "channels", "pairs", "idle", "scale", "who"};
    int burst = 1000;                         // connections opened at once
    int registrations = 3000;                 // registrations of the in-flight scenario
    int inflight = 10;                        // registrations in flight at any moment
    int members = 1000;                       // members of the one channel
    int channels = 10;                        // channels of the several-channel scenario
    int channelsize = 100;                    // members of each of them
    int pairs = 500;                          // pairs of the private scenario
    int idle = 2000;                          // idle clients
    std::vector<int> scale{100, 1000, 5000};  // clients of each scaling run (private pairs)
    std::vector<int> who{1000, 5000};         // clients of each WHO run
    double rate = 0.4;                        // lines per second each sending client sends
    int textlen = 80;                         // bytes of each message text
    double duration = 20;                     // seconds of traffic per traffic scenario
    double limit = 60;                        // seconds a set of registrations may take
    double drain = 10;                        // seconds to wait for lines still under way
    double settle = 0.3;                      // seconds of silence before a measurement starts
    int sources = 16;                         // source addresses 127.0.0.1 .. 127.0.0.<sources>
    int ramp = 100;                           // registrations in flight while a scenario sets up
};

std::string nextnick()
{
    // Nicks unique over the whole run, nine characters at most.
    static std::uint64_t serial = static_cast<std::uint64_t>(::getpid()) * 100000;
    char digits[16];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, serial++ % 2821109907456ULL, 36);  // 36^8
    (void)error;
    return "g" + std::string(digits, end);
}

enum class phase : std::uint8_t { unused, connecting, registering, registered, quitting, closed };

struct client {
    int fd = -1;
    phase state = phase::unused;
    bool writing = false;  // write interest registered
    bool joined = false;   // 366 seen for its channel
    std::int64_t started = 0;
    std::uint32_t sent = 0;  // sequence number of its last message
    int group = 0;           // channel or pair
    int slot = 0;            // position in the group
    std::string nick;
    std::string target;   // where its messages go
    std::string partial;  // an incomplete input line
    std::string pending;  // output the kernel has not taken yet
};

// Counters of what happened to the swarm's clients; scenarios read differences.
struct tally {
    int registered = 0;
    int refused = 0;       // connection refused
    int dropped = 0;       // closed or reset by the server before 001
    int failed = 0;        // no socket, no address, another local error
    int disconnected = 0;  // closed by the server after registration
    int joined = 0;
    int whoends = 0;  // 315 lines
};

// The lines of one traffic run: per receiver and sender slot the last
// sequence number seen, so a repeated line counts once.
struct traffic {
    int groupsize = 0;
    std::vector<std::uint32_t> lastseq;  // receiver index * groupsize + sender slot
    std::uint64_t expected = 0;
    std::uint64_t unique = 0;
    std::uint64_t duplicate = 0;
    std::int64_t lastdelivery = 0;
    histogram latency;
};

// The clients of one scenario and the epoll set that drives them. Owns every
// socket; destroying it closes them all.
class swarm {
public:
    swarm(const options& opts, int count) : clients(static_cast<std::size_t>(count)), opts(opts), buffer(1 << 18)
    {
        epfd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epfd < 0) {
            std::perror("epoll_create1");
            std::exit(1);
        }
        if (::inet_pton(AF_INET, opts.host.c_str(), &server4.sin_addr) == 1) {
            server4.sin_family = AF_INET;
            server4.sin_port = htons(static_cast<std::uint16_t>(opts.port));
            family = AF_INET;
        } else if (::inet_pton(AF_INET6, opts.host.c_str(), &server6.sin6_addr) == 1) {
            server6.sin6_family = AF_INET6;
            server6.sin6_port = htons(static_cast<std::uint16_t>(opts.port));
            family = AF_INET6;
        } else {
            std::fprintf(stderr, "vircd-loadgen: not a numeric address: %s\n", opts.host.c_str());
            std::exit(2);
        }
    }
    ~swarm()
    {
        for (auto& c : clients)
            if (c.fd >= 0) ::close(c.fd);
        ::close(epfd);
    }
    swarm(const swarm&) = delete;
    swarm& operator=(const swarm&) = delete;

    std::vector<client> clients;
    tally counts;
    histogram regtimes;  // connect to 001, microseconds
    std::int64_t lastregistered = 0;
    std::int64_t lastinput = 0;
    traffic* flow = nullptr;  // the run whose messages are counted, if any

    int index(const client& c) const { return static_cast<int>(&c - clients.data()); }

    // Starts connecting client i; false when that failed at once (counted).
    bool open(int i)
    {
        client& c = clients[static_cast<std::size_t>(i)];
        c.nick = nextnick();
        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            c.state = phase::closed;
            ++counts.failed;
            return false;
        }
        c.fd = fd;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each line goes out at once
        int result;
        if (family == AF_INET) {
            // Sources spread over several loopback addresses; the port is
            // chosen at connect, per destination, so ports last longer.
            if (opts.sources > 1 && (ntohl(server4.sin_addr.s_addr) >> 24) == 127) {
                ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
                sockaddr_in source{};
                source.sin_family = AF_INET;
                source.sin_addr.s_addr = htonl((127U << 24) + 1 + static_cast<unsigned>(i % opts.sources));
                if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return failopen(c, errno);
            }
            result = ::connect(fd, reinterpret_cast<sockaddr*>(&server4), sizeof server4);
        } else {
            result = ::connect(fd, reinterpret_cast<sockaddr*>(&server6), sizeof server6);
        }
        c.started = nowns();
        if (result != 0 && errno != EINPROGRESS) return failopen(c, errno);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = static_cast<std::uint64_t>(i);
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return failopen(c, errno);
        c.state = phase::connecting;
        c.writing = true;
        if (result == 0) connected(c);
        return true;
    }

    // One wait for readiness (at most timeoutms) and the handling of what came.
    void poll(int timeoutms)
    {
        epoll_event events[1024];
        const int n = ::epoll_wait(epfd, events, 1024, timeoutms);
        for (int i = 0; i < n; ++i) onevent(clients[events[i].data.u64], events[i].events);
    }

    // Sends data on c, queueing what the kernel does not take.
    void send(client& c, std::string_view data)
    {
        if (c.fd < 0) return;
        if (c.pending.empty()) {
            const ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(data.size())) return;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the read side sees the close
            data.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        c.pending.append(data);
        if (!c.writing) watch(c, true);
    }

    // Sends QUIT on every open connection and waits (at most seconds) for the server to close them.
    void quitall(double seconds)
    {
        flow = nullptr;
        int open = 0;
        for (auto& c : clients) {
            if (c.state == phase::connecting) {
                close(c);
            } else if (c.state == phase::registering || c.state == phase::registered) {
                c.state = phase::quitting;
                send(c, "QUIT :loadgen done\r\n");
                ++open;
            }
        }
        const std::int64_t deadline = nowns() + secondsns(seconds);
        while (open > 0 && nowns() < deadline) {
            poll(50);
            open = static_cast<int>(std::count_if(clients.begin(), clients.end(),
                                                  [](const client& c) { return c.state == phase::quitting; }));
        }
    }

private:
    bool failopen(client& c, int error)
    {
        close(c);
        ++(error == ECONNREFUSED ? counts.refused : counts.failed);
        return false;
    }

    void close(client& c)
    {
        if (c.fd >= 0) ::close(c.fd);  // leaves the epoll set with it
        c.fd = -1;
        c.state = phase::closed;
        c.pending.clear();
        c.partial.clear();
    }

    void watch(client& c, bool write)
    {
        epoll_event ev{};
        ev.events = EPOLLIN | (write ? EPOLLOUT : 0U);
        ev.data.u64 = static_cast<std::uint64_t>(index(c));
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
        c.writing = write;
    }

    void onevent(client& c, std::uint32_t events)
    {
        if (c.fd < 0) return;  // closed earlier in this batch
        if (c.state == phase::connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0 && (events & EPOLLOUT)) {
                connected(c);
            } else if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                close(c);
                if (error == ECONNREFUSED)
                    ++counts.refused;
                else if (error == ECONNRESET || error == ETIMEDOUT || error == 0)
                    ++counts.dropped;
                else
                    ++counts.failed;
            }
            return;
        }
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readable(c);
        if (c.fd >= 0 && (events & EPOLLOUT)) writable(c);
    }

    void connected(client& c)
    {
        c.state = phase::registering;
        watch(c, false);
        send(c, "NICK " + c.nick + "\r\nUSER " + c.nick + " 0 * :vircd loadgen\r\n");
    }

    void writable(client& c)
    {
        while (!c.pending.empty()) {
            const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
                c.pending.clear();  // the read side sees the close
                break;
            }
            c.pending.erase(0, static_cast<std::size_t>(n));
        }
        watch(c, false);
    }

    void readable(client& c)
    {
        for (;;) {
            const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                const std::int64_t now = nowns();
                lastinput = now;
                lines(c, std::string_view(buffer.data(), static_cast<std::size_t>(n)), now);
                if (static_cast<std::size_t>(n) < buffer.size()) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            closedbyserver(c);
            return;
        }
    }

    void closedbyserver(client& c)
    {
        if (c.state == phase::registering) ++counts.dropped;
        if (c.state == phase::registered) ++counts.disconnected;
        close(c);
    }

    void lines(client& c, std::string_view data, std::int64_t now)
    {
        if (!c.partial.empty()) {
            const auto end = data.find('\n');
            if (end == std::string_view::npos) {
                if (c.partial.size() < 65536) c.partial.append(data);
                return;
            }
            c.partial.append(data.substr(0, end));
            std::string line;
            line.swap(c.partial);
            online(c, line, now);
            data.remove_prefix(end + 1);
        }
        while (!data.empty()) {
            const auto end = data.find('\n');
            if (end == std::string_view::npos) {
                c.partial.assign(data);
                return;
            }
            online(c, data.substr(0, end), now);
            data.remove_prefix(end + 1);
        }
    }

    void online(client& c, std::string_view line, std::int64_t now)
    {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(':')) {
            const auto space = line.find(' ');
            if (space == std::string_view::npos) return;
            line.remove_prefix(space + 1);
        }
        const auto space = line.find(' ');
        const std::string_view command = line.substr(0, space);
        const std::string_view params = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (command == "PRIVMSG") {
            if (flow) delivered(c, params, now);
        } else if (command == "PING") {
            std::string pong = "PONG ";
            pong.append(params).append("\r\n");
            send(c, pong);
        } else if (command == "001") {
            if (c.state != phase::registering) return;
            c.state = phase::registered;
            ++counts.registered;
            regtimes.add((now - c.started) / 1000);
            lastregistered = now;
        } else if (command == "315") {
            ++counts.whoends;
        } else if (command == "366") {
            if (!c.joined) ++counts.joined;
            c.joined = true;
        } else if ((command == "433" || command == "436" || command == "437") && c.state == phase::registering) {
            c.nick = nextnick();
            send(c, "NICK " + c.nick + "\r\n");
        }
    }

    // A PRIVMSG "<target> :<slot> <seq> <sent ns> <padding>" of the current run.
    void delivered(client& c, std::string_view params, std::int64_t now)
    {
        const auto colon = params.find(" :");
        if (colon == std::string_view::npos) return;
        const char* p = params.data() + colon + 2;
        const char* end = params.data() + params.size();
        unsigned slot = 0;
        std::uint32_t seq = 0;
        std::int64_t sent = 0;
        auto r = std::from_chars(p, end, slot);
        if (r.ec != std::errc() || r.ptr == end) return;
        r = std::from_chars(r.ptr + 1, end, seq);
        if (r.ec != std::errc() || r.ptr == end) return;
        r = std::from_chars(r.ptr + 1, end, sent);
        if (r.ec != std::errc() || slot >= static_cast<unsigned>(flow->groupsize)) return;
        std::uint32_t& last =
            flow->lastseq[static_cast<std::size_t>(index(c)) * static_cast<std::size_t>(flow->groupsize) + slot];
        if (seq <= last) {
            ++flow->duplicate;
            return;
        }
        last = seq;
        ++flow->unique;
        flow->latency.add((now - sent) / 1000);
        flow->lastdelivery = now;
    }

    int epfd = -1;
    int family = AF_INET;
    sockaddr_in server4{};
    sockaddr_in6 server6{};
    const options& opts;
    std::vector<char> buffer;  // one read buffer for every client
};

// ---- figures -------------------------------------------------------------

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// One output line: "scenario=<name> key=value ...".
class report {
public:
    explicit report(std::string name) { text = "scenario=" + std::move(name); }
    report& add(std::string_view key, const std::string& value)
    {
        text.append(" ").append(key).append("=").append(value);
        return *this;
    }
    report& add(std::string_view key, long long value) { return add(key, std::to_string(value)); }
    report& add(std::string_view key, double value, int decimals) { return add(key, fixed(value, decimals)); }
    void latency(const histogram& h)
    {
        add("p50_ms", h.size() ? fixed(h.percentile(0.50) / 1000, 3) : "-");
        add("p99_ms", h.size() ? fixed(h.percentile(0.99) / 1000, 3) : "-");
    }
    void fail(const std::string& why)
    {
        ok = false;
        add("error", why);
    }
    bool print() const
    {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        return ok;
    }

private:
    std::string text;
    bool ok = true;
};

// Server CPU time at one moment: clock-tick seconds and scheduler nanoseconds.
struct cpusample {
    double seconds = -1;
    std::int64_t ns = -1;
};

cpusample servercpu(const options& o)
{
    if (o.pid <= 0) return {};
    return {procstat::cpuseconds(o.pid), procstat::cpunanoseconds(o.pid)};
}

long serverrss(const options& o) { return o.pid > 0 ? procstat::rsskib(o.pid) : -1; }

// cpu_s (the /proc stat figure) and the cost per unit in microseconds, from the
// scheduler's nanoseconds where the kernel keeps them.
void addcpu(report& r, const cpusample& before, const cpusample& after, std::uint64_t units, const char* perunit)
{
    if (before.seconds < 0 || after.seconds < 0) {
        r.add("cpu_s", "-").add(perunit, "-");
        return;
    }
    r.add("cpu_s", after.seconds - before.seconds, 2);
    const double us = before.ns >= 0 && after.ns >= 0 ? static_cast<double>(after.ns - before.ns) / 1000
                                                      : (after.seconds - before.seconds) * 1e6;
    r.add(perunit, units ? fixed(us / static_cast<double>(units), 2) : "-");
}

void addrss(report& r, const options& o)
{
    const long rss = serverrss(o);
    r.add("rss_kb", rss >= 0 ? std::to_string(rss) : "-");
}

// ---- scenario steps --------------------------------------------------------

struct registration {
    int registered = 0;
    int refused = 0;
    int dropped = 0;
    int failed = 0;
    int unregistered = 0;  // still waiting at the bound
    double seconds = 0;    // first connect to the last 001 (the bound when some are missing)
    bool complete() const { return unregistered + refused + dropped + failed == 0; }
};

// Registers clients first..first+count-1 with at most inflight of them
// connecting or registering at any moment, within o.limit seconds.
registration registerall(swarm& s, const options& o, int first, int count, int inflight)
{
    const tally before = s.counts;
    const auto finished = [&] {
        return (s.counts.registered - before.registered) + (s.counts.refused - before.refused) +
               (s.counts.dropped - before.dropped) + (s.counts.failed - before.failed);
    };
    const std::int64_t start = nowns();
    const std::int64_t deadline = start + secondsns(o.limit);
    int next = first;
    for (;;) {
        while (next < first + count && (next - first) - finished() < inflight) s.open(next++);
        if (finished() == count) break;
        const std::int64_t now = nowns();
        if (now >= deadline) break;
        s.poll(static_cast<int>(std::min<std::int64_t>(100, (deadline - now) / 1000000 + 1)));
    }
    registration r;
    r.registered = s.counts.registered - before.registered;
    r.refused = s.counts.refused - before.refused;
    r.dropped = s.counts.dropped - before.dropped;
    r.failed = s.counts.failed - before.failed;
    r.unregistered = count - finished();
    r.seconds = r.complete() ? static_cast<double>(s.lastregistered - start) / 1e9 : o.limit;
    return r;
}

// Handles input until none came for o.settle seconds (at most bound seconds).
void settle(swarm& s, const options& o, double bound)
{
    const std::int64_t deadline = nowns() + secondsns(bound);
    s.lastinput = nowns();
    while (nowns() < deadline && nowns() - s.lastinput < secondsns(o.settle)) s.poll(20);
}

void addregistration(report& r, const registration& reg, int count)
{
    r.add("clients", count)
        .add("registered", reg.registered)
        .add("refused", reg.refused)
        .add("dropped", reg.dropped)
        .add("failed", reg.failed)
        .add("unregistered", reg.unregistered)
        .add("reg_time_s", reg.seconds, 3)
        .add("reg_per_s", reg.seconds > 0 ? reg.registered / reg.seconds : 0, 0);
}

// Sets up a traffic scenario: clients registered (and in their channel when
// channels > 0). Some missing is noted as an error in r, and the run goes on
// with the others; false when fewer than two are ready.
bool setup(swarm& s, const options& o, int count, int channels, report& r)
{
    const registration reg = registerall(s, o, 0, count, o.ramp);
    if (!reg.complete()) {
        addregistration(r, reg, count);
        r.fail("not all registered");
    }
    if (channels > 0) {
        // At most o.ramp joins under way, as registrations: a thousand joins
        // in one instant would queue a thousand JOIN lines for every member.
        const std::int64_t deadline = nowns() + secondsns(o.limit);
        int asked = 0;
        for (auto& c : s.clients) {
            if (c.state != phase::registered) continue;
            while (asked - s.counts.joined >= o.ramp && nowns() < deadline) s.poll(50);
            s.send(c, "JOIN " + c.target + "\r\n");
            ++asked;
        }
        while (s.counts.joined < asked && nowns() < deadline) s.poll(50);
        if (s.counts.joined < asked) {
            r.add("joined", s.counts.joined);
            r.fail("not all joined");
        }
    }
    settle(s, o, 30);
    return (channels > 0 ? s.counts.joined : reg.registered) >= 2;
}

// Every client sends o.rate lines a second to its target for o.duration
// seconds, spread evenly over the clients; then the lines under way drain.
// fanout[i]: receivers of one line of client i; below 0 when it does not send.
void runtraffic(swarm& s, const options& o, int groupsize, const std::vector<int>& fanout, report& r)
{
    const auto count = static_cast<int>(s.clients.size());
    traffic flow;
    flow.groupsize = groupsize;
    flow.lastseq.assign(s.clients.size() * static_cast<std::size_t>(groupsize), 0);
    s.flow = &flow;
    const std::string padding(static_cast<std::size_t>(std::max(o.textlen, 0)), '.');
    const double perns = count * o.rate / 1e9;  // lines per nanosecond, all clients together
    std::uint64_t sent = 0;
    std::string line;

    const long rss0 = serverrss(o);
    const cpusample cpu0 = servercpu(o);
    const std::int64_t gen0 = owncpuns();
    const std::int64_t start = nowns();
    std::int64_t now = start;
    // Exactly rate * duration lines per client; a late pass catches up.
    const auto total = static_cast<std::uint64_t>(std::llround(count * o.rate * o.duration));
    while (sent < total) {
        const auto due = std::min(total, static_cast<std::uint64_t>(static_cast<double>(now - start) * perns) + 1);
        while (sent < due) {
            client& c = s.clients[sent % static_cast<std::uint64_t>(count)];
            ++sent;
            const int receivers = fanout[static_cast<std::size_t>(s.index(c))];
            if (c.state != phase::registered || receivers < 0) continue;
            char head[64];
            const auto ts = nowns();
            const int n = std::snprintf(head, sizeof head, "%d %u %lld ", c.slot, ++c.sent, static_cast<long long>(ts));
            line.assign("PRIVMSG ").append(c.target).append(" :").append(head, static_cast<std::size_t>(n));
            if (n < o.textlen) line.append(padding, 0, static_cast<std::size_t>(o.textlen - n));
            line.append("\r\n");
            s.send(c, line);
            flow.expected += static_cast<std::uint64_t>(receivers);
        }
        if (sent >= total) break;
        const auto next = start + static_cast<std::int64_t>(static_cast<double>(sent) / perns);
        now = nowns();
        s.poll(next > now ? static_cast<int>((next - now + 999999) / 1000000) : 0);
        now = nowns();
    }
    const std::int64_t stop = std::max(nowns(), start + secondsns(o.duration));
    // What is still under way: until all arrived, nothing came for 2 s, or the bound.
    const std::int64_t bound = stop + secondsns(o.drain);
    while (flow.unique < flow.expected && (now = nowns()) < bound &&
           now - std::max(flow.lastdelivery, stop) < secondsns(2))
        s.poll(20);
    const cpusample cpu1 = servercpu(o);
    const std::int64_t gen1 = owncpuns();

    const double window = static_cast<double>(std::max(flow.lastdelivery, stop) - start) / 1e9;
    r.add("sent", static_cast<long long>(sent))
        .add("delivered", static_cast<long long>(flow.unique))
        .add("lines_per_s", window > 0 ? static_cast<double>(flow.unique) / window : 0, 0);
    r.latency(flow.latency);
    r.add("lost", static_cast<long long>(flow.expected > flow.unique ? flow.expected - flow.unique : 0))
        .add("disconnected", s.counts.disconnected);
    addcpu(r, cpu0, cpu1, flow.unique, "us_per_line");
    addrss(r, o);
    r.add("rss_start_kb", rss0 >= 0 ? std::to_string(rss0) : "-");
    r.add("gen_cpu_s", static_cast<double>(gen1 - gen0) / 1e9, 2);
    if (flow.unique == 0) r.fail("nothing delivered");
    s.flow = nullptr;
}

// ---- scenarios -------------------------------------------------------------

// Connections opened at once: how long until all are registered, and how many never are.
bool burst(const options& o)
{
    report r("burst");
    swarm s(o, o.burst);
    const long drops0 = procstat::listendrops();
    const cpusample cpu0 = servercpu(o);
    const registration reg = registerall(s, o, 0, o.burst, o.burst);
    const cpusample cpu1 = servercpu(o);
    const long drops1 = procstat::listendrops();
    addregistration(r, reg, o.burst);
    r.latency(s.regtimes);
    r.add("listen_drops", drops0 >= 0 && drops1 >= 0 ? std::to_string(drops1 - drops0) : "-");
    addcpu(r, cpu0, cpu1, static_cast<std::uint64_t>(reg.registered), "us_per_reg");
    addrss(r, o);
    if (reg.registered == 0) r.fail("none registered");
    s.quitall(10);
    return r.print();
}

// Registrations with a fixed number in flight; registered clients stay.
bool inflight(const options& o)
{
    report r("inflight");
    swarm s(o, o.registrations);
    const cpusample cpu0 = servercpu(o);
    const registration reg = registerall(s, o, 0, o.registrations, o.inflight);
    const cpusample cpu1 = servercpu(o);
    addregistration(r, reg, o.registrations);
    r.add("inflight", o.inflight);
    r.latency(s.regtimes);
    addcpu(r, cpu0, cpu1, static_cast<std::uint64_t>(reg.registered), "us_per_reg");
    addrss(r, o);
    if (reg.registered == 0) r.fail("none registered");
    s.quitall(10);
    return r.print();
}

// count clients in channels channels (member i in channel i % channels).
bool channeltraffic(const options& o, const std::string& name, int count, int channels)
{
    report r(name);
    if (count < 2 || channels < 1) {
        r.fail("too few clients");
        return r.print();
    }
    swarm s(o, count);
    for (int i = 0; i < count; ++i) {
        client& c = s.clients[static_cast<std::size_t>(i)];
        c.group = i % channels;
        c.slot = i / channels;
        c.target = "#lg" + std::to_string(c.group);
    }
    if (setup(s, o, count, channels, r)) {
        std::vector<int> joined(static_cast<std::size_t>(channels), 0);
        for (const auto& c : s.clients) joined[static_cast<std::size_t>(c.group)] += c.joined;
        std::vector<int> fanout;
        for (const auto& c : s.clients) fanout.push_back(c.joined ? joined[static_cast<std::size_t>(c.group)] - 1 : -1);
        r.add("clients", count).add("channels", channels);
        runtraffic(s, o, (count + channels - 1) / channels, fanout, r);
    }
    s.quitall(10);
    return r.print();
}

// count clients (rounded down to even) in pairs, each messaging its partner.
bool pairtraffic(const options& o, const std::string& name, int count)
{
    count -= count % 2;
    report r(name);
    if (count < 2) {
        r.fail("too few clients");
        return r.print();
    }
    swarm s(o, count);
    if (setup(s, o, count, 0, r)) {
        std::vector<int> fanout;
        for (int i = 0; i < count; ++i) {
            client& c = s.clients[static_cast<std::size_t>(i)];
            const client& partner = s.clients[static_cast<std::size_t>(i ^ 1)];
            c.group = i / 2;
            c.slot = i % 2;
            c.target = partner.nick;
            fanout.push_back(c.state == phase::registered && partner.state == phase::registered ? 1 : -1);
        }
        r.add("clients", count);
        runtraffic(s, o, 2, fanout, r);
    }
    s.quitall(10);
    return r.print();
}

// Registered clients that do nothing: what each costs the server in memory.
// A few clients register first and stay, so what the first client alone
// costs (tables, buffers sized once) is not spread over the others.
bool idle(const options& o)
{
    report r("idle");
    const int warm = std::max(1, o.idle / 20);
    swarm s(o, warm + o.idle);
    const registration first = registerall(s, o, 0, warm, o.ramp);
    settle(s, o, 10);
    const long before = serverrss(o);
    const registration reg = registerall(s, o, warm, o.idle, o.ramp);
    settle(s, o, 10);
    const std::int64_t quiet = nowns() + secondsns(1);  // let the server finish with the registrations
    while (nowns() < quiet) s.poll(50);
    const long after = serverrss(o);
    r.add("clients", o.idle).add("registered", reg.registered).add("warmup", warm);
    r.add("rss_before_kb", before >= 0 ? std::to_string(before) : "-");
    r.add("rss_kb", after >= 0 ? std::to_string(after) : "-");
    r.add("bytes_per_client", before >= 0 && after >= 0 && reg.registered > 0
                                  ? std::to_string((after - before) * 1024 / reg.registered)
                                  : "-");
    if (!first.complete() || !reg.complete()) r.fail("not all registered");
    s.quitall(10);
    return r.print();
}

// WHO of a 9-member channel among count clients: what one costs the server
// (vircd used to pay for every user of the network). Every client outside
// the channel asks once, so no server's pacing holds a WHO back.
bool whoofasmallchannel(const options& o, const std::string& name, int count)
{
    constexpr int members = 9;
    report r(name);
    if (count <= members) {
        r.fail("too few clients");
        return r.print();
    }
    swarm s(o, count);
    if (setup(s, o, count, 0, r)) {
        for (int i = 0; i < members; ++i) s.send(s.clients[static_cast<std::size_t>(i)], "JOIN #who\r\n");
        const std::int64_t joinbound = nowns() + secondsns(o.limit);
        while (s.counts.joined < members && nowns() < joinbound) s.poll(50);
        settle(s, o, 30);

        const int ends0 = s.counts.whoends;
        int asked = 0;
        const cpusample cpu0 = servercpu(o);
        for (int i = members; i < count; ++i) {
            client& c = s.clients[static_cast<std::size_t>(i)];
            if (c.state != phase::registered) continue;
            s.send(c, "WHO #who\r\n");
            ++asked;
        }
        const std::int64_t bound = nowns() + secondsns(o.limit);
        while (s.counts.whoends - ends0 < asked && nowns() < bound) s.poll(20);
        const cpusample cpu1 = servercpu(o);
        const int answered = s.counts.whoends - ends0;
        r.add("clients", count).add("members", s.counts.joined).add("whos", answered);
        addcpu(r, cpu0, cpu1, static_cast<std::uint64_t>(answered), "us_per_who");
        if (s.counts.joined < members) r.fail("not all joined");
        if (answered < asked) r.fail("not every WHO answered");
    }
    s.quitall(10);
    return r.print();
}

// ---- command line ------------------------------------------------------------

std::vector<std::string> splitlist(std::string_view text)
{
    std::vector<std::string> items;
    while (!text.empty()) {
        const auto comma = text.find(',');
        if (comma != 0) items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

bool parseint(const char* text, int& value)
{
    const std::string_view s(text);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && value >= 0;
}

bool parsedouble(const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end && *end == '\0' && end != text && value >= 0 && std::isfinite(value);
}

bool parseintlist(const char* text, std::vector<int>& values)
{
    values.clear();
    for (const auto& item : splitlist(text)) {
        int n = 0;
        if (!parseint(item.c_str(), n)) return false;
        values.push_back(n);
    }
    return !values.empty();
}

struct optionrow {
    std::string_view name;
    std::string_view help;
    std::function<bool(const char*)> parse;
};

// The command line and its help, one row per option.
std::vector<optionrow> optiontable(options& o)
{
    const auto integer = [](int& field) { return [&field](const char* v) { return parseint(v, field); }; };
    const auto real = [](double& field) { return [&field](const char* v) { return parsedouble(v, field); }; };
    return {
        {"--host", "ADDR  server address, numeric (127.0.0.1)", [&](const char* v) { return !(o.host = v).empty(); }},
        {"--port", "N  server port (6667)", integer(o.port)},
        {"--pid", "PID  server process, for its CPU time and memory",
         [&](const char* v) {
             int p = 0;
             return parseint(v, p) && (o.pid = p, true);
         }},
        {"--scenarios", "LIST  comma list of burst,inflight,channel,channels,pairs,idle,scale,who (all)",
         [&](const char* v) { return !(o.scenarios = splitlist(v)).empty(); }},
        {"--burst", "N  connections of the burst (1000)", integer(o.burst)},
        {"--registrations", "N  registrations of the in-flight run (3000)", integer(o.registrations)},
        {"--inflight", "N  registrations in flight (10)", integer(o.inflight)},
        {"--members", "N  members of the one channel (1000)", integer(o.members)},
        {"--channels", "N  channels of the several-channel run (10)", integer(o.channels)},
        {"--channel-size", "N  members of each of them (100)", integer(o.channelsize)},
        {"--pairs", "N  pairs of the private run (500)", integer(o.pairs)},
        {"--idle", "N  idle clients (2000)", integer(o.idle)},
        {"--scale", "LIST  client counts of the scaling runs, in private pairs (100,1000,5000)",
         [&](const char* v) { return parseintlist(v, o.scale); }},
        {"--who", "LIST  client counts of the WHO runs, a 9-member channel among them (1000,5000)",
         [&](const char* v) { return parseintlist(v, o.who); }},
        {"--rate", "R  lines per second per client (0.4)", real(o.rate)},
        {"--text", "N  bytes of each message text (80)", integer(o.textlen)},
        {"--duration", "S  seconds of traffic per run (20)", real(o.duration)},
        {"--limit", "S  seconds a set of registrations may take (60)", real(o.limit)},
        {"--drain", "S  seconds to wait for lines under way (10)", real(o.drain)},
        {"--settle", "S  seconds of silence before a measurement (0.3)", real(o.settle)},
        {"--sources", "N  source addresses 127.0.0.1 .. 127.0.0.N (16)", integer(o.sources)},
        {"--ramp", "N  registrations in flight while a run sets up (100)", integer(o.ramp)},
    };
}

void printusage(std::FILE* to, const std::vector<optionrow>& table)
{
    std::fputs("usage: vircd-loadgen [--option value]...\n", to);
    for (const auto& row : table)
        std::fprintf(to, "  %.*s %.*s\n", static_cast<int>(row.name.size()), row.name.data(),
                     static_cast<int>(row.help.size()), row.help.data());
    std::fputs("Prints one line per scenario; exits 1 when a scenario could not run, 2 on a bad option.\n", to);
}

bool parseoptions(int argc, char** argv, options& o)
{
    const auto table = optiontable(o);
    for (int i = 1; i < argc; ++i) {
        const std::string_view name(argv[i]);
        if (name == "--help" || name == "-h") {
            printusage(stdout, table);
            std::exit(0);
        }
        const auto row = std::find_if(table.begin(), table.end(), [&](const optionrow& r) { return r.name == name; });
        if (row == table.end() || i + 1 >= argc || !row->parse(argv[i + 1])) {
            std::fprintf(stderr, "vircd-loadgen: bad option %s\n", argv[i]);
            printusage(stderr, table);
            return false;
        }
        ++i;
    }
    if (o.port > 0 && o.port < 65536 && o.rate > 0 && o.inflight > 0 && o.ramp > 0) return true;
    std::fputs("vircd-loadgen: --port, --rate, --inflight and --ramp must be above 0\n", stderr);
    return false;
}

// As many descriptors as the hard limit allows: thousands of clients.
void raisedescriptorlimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parseoptions(argc, argv, o)) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    raisedescriptorlimit();
    bool ok = true;
    for (const auto& name : o.scenarios) {
        if (name == "burst") {
            ok &= burst(o);
        } else if (name == "inflight") {
            ok &= inflight(o);
        } else if (name == "channel") {
            ok &= channeltraffic(o, "channel", o.members, 1);
        } else if (name == "channels") {
            ok &= channeltraffic(o, "channels", o.channels * o.channelsize, o.channels);
        } else if (name == "pairs") {
            ok &= pairtraffic(o, "pairs", 2 * o.pairs);
        } else if (name == "idle") {
            ok &= idle(o);
        } else if (name == "scale") {
            for (int n : o.scale) ok &= pairtraffic(o, "scale-" + std::to_string(n), n);
        } else if (name == "who") {
            for (int n : o.who) ok &= whoofasmallchannel(o, "who-" + std::to_string(n), n);
        } else {
            std::fprintf(stderr, "vircd-loadgen: no scenario %s\n", name.c_str());
            return 2;
        }
    }
    return ok ? 0 : 1;
}
