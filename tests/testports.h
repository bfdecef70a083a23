// Ports for tests that listen: freeport() picks one outside the kernel's
// ephemeral range, where the local end of every outgoing connection comes
// from, so no connection of a test running alongside takes it. Each port is
// leased for the life of the process: a lock file per port, flock'ed, in the
// directory that the protocol tests use as well (tests/protocol/harness.py,
// same names), so no two tests at once, of either kind, hold the same port.
//
// Ownership: the leases own their lock files and remove them at exit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testports {

// The ports below include those that the daemon and the examples name.
inline constexpr int lowest = 10000;

inline std::string lockdir()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/vircd-test-ports";
}

// The first and last port of each entry of a list such as "48270-48279,50000".
inline std::vector<std::pair<int, int>> ranges(const std::string& text)
{
    std::vector<std::pair<int, int>> out;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) {
        std::stringstream words(item);
        int first = 0;
        int last = 0;
        char dash = 0;
        if (!(words >> first)) continue;
        if (!(words >> dash >> last) || dash != '-') last = first;
        out.emplace_back(first, last);
    }
    return out;
}

// The ports freeport picks from: lowest and up, without the ephemeral range
// (the kernel's default where it cannot be read) and the ports reserved for
// other programs; all of them where that leaves none.
inline const std::vector<int>& choices()
{
    static const std::vector<int> ports = [] {
        std::ifstream rangefile("/proc/sys/net/ipv4/ip_local_port_range");
        int low = 0;
        int high = 0;
        if (!(rangefile >> low >> high)) {
            low = 32768;
            high = 60999;
        }
        std::ifstream reservedfile("/proc/sys/net/ipv4/ip_local_reserved_ports");
        std::string reserved;
        std::getline(reservedfile, reserved);
        std::vector<std::pair<int, int>> excluded = ranges(reserved);
        excluded.emplace_back(low, high);
        std::vector<int> out;
        for (int p = lowest; p <= 65535; ++p) {
            bool taken = false;
            for (const auto& [first, last] : excluded) taken = taken || (first <= p && p <= last);
            if (!taken) out.push_back(p);
        }
        if (out.empty())
            for (int p = lowest; p <= 65535; ++p) out.push_back(p);
        return out;
    }();
    return ports;
}

// Nothing is bound to the port of address (an address this machine lacks counts as free).
inline bool bindable(const sockaddr* address, socklen_t length)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // no IPv6 here
    const bool bound = ::bind(fd, address, length) == 0 || errno == EADDRNOTAVAIL;
    ::close(fd);
    return bound;
}

// Nothing is bound to port on 127.0.0.1, ::1, 0.0.0.0 or ::.
inline bool bindableeverywhere(int port)
{
    for (const bool loopback : {true, false}) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        v4.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        v6.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        if (!bindable(reinterpret_cast<const sockaddr*>(&v4), sizeof v4) ||
            !bindable(reinterpret_cast<const sockaddr*>(&v6), sizeof v6))
            return false;
    }
    return true;
}

class tportleases {
public:
    tportleases() = default;
    // A forked child leaves the files to the process that holds the leases.
    ~tportleases()
    {
        if (::getpid() != owner) return;
        for (const auto& [port, fd] : held) release(port, fd);
    }
    tportleases(const tportleases&) = delete;
    tportleases& operator=(const tportleases&) = delete;

    // Takes the lease of port; false when another holds it or something is bound to it.
    bool lease(int port)
    {
        ::mkdir(lockdir().c_str(), 0777);
        const std::string name = path(port);
        const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        struct stat locked {};
        struct stat named {};
        // A holder that let go in the meantime removed the file locked here.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &locked) != 0 || ::stat(name.c_str(), &named) != 0 ||
            locked.st_ino != named.st_ino) {
            ::close(fd);
            return false;
        }
        if (!bindableeverywhere(port)) {
            release(port, fd);
            return false;
        }
        held.emplace_back(port, fd);
        return true;
    }

private:
    static std::string path(int port) { return lockdir() + "/" + std::to_string(port); }

    static void release(int port, int fd)
    {
        ::unlink(path(port).c_str());
        ::close(fd);
    }

    const pid_t owner = ::getpid();
    std::vector<std::pair<int, int>> held;  // port, descriptor of its locked file
};

}  // namespace testports

// A TCP port that nothing is bound to on any address right now, leased to
// this process for its life.
inline std::int32_t freeport()
{
    static testports::tportleases leases;
    static std::mt19937 pick{std::random_device{}()};
    const std::vector<int>& ports = testports::choices();
    std::uniform_int_distribution<std::size_t> any(0, ports.size() - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = ports[any(pick)];
        if (leases.lease(port)) return port;
    }
    throw std::runtime_error("no free port found");
}
