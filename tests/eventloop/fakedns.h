// Shared by the resolver's tests: a scriptable name server on a loopback UDP
// port, run in a thread of its own. For each query it calls the script,
// which returns the datagrams to send back and the socket each goes out of
// (the server's own, or a second one for a wrong sender port).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dnstest {

struct fakereply {
    std::string bytes;
    bool fromotherport = false;
};

class fakedns {
public:
    using script = std::function<std::vector<fakereply>(const std::string& query)>;

    // Binds address:port (port 0: any free one).
    fakedns(const char* address, uint16_t port, script answer) : answer_(std::move(answer))
    {
        fd_ = bound(address, port);
        other_ = bound(address, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~fakedns()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::close(other_);
    }
    fakedns(const fakedns&) = delete;
    fakedns& operator=(const fakedns&) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> queries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }

private:
    static int bound(const char* address, uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("fake name server cannot bind");
        }
        return fd;
    }

    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[1024];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::string query(buffer, static_cast<std::size_t>(n));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queries_.push_back(query);
            }
            for (const fakereply& r : answer_(query))
                ::sendto(r.fromotherport ? other_ : fd_, r.bytes.data(), r.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    script answer_;
    int fd_ = -1;
    int other_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> queries_;
    std::thread thread_;
};

// The ID of a query.
inline uint16_t queryid(const std::string& q)
{
    return static_cast<uint16_t>((static_cast<uint8_t>(q[0]) << 8) | static_cast<uint8_t>(q[1]));
}

// The question name of a query in wire form, with its type and class.
inline std::string question(const std::string& q) { return q.substr(12); }

}  // namespace dnstest
