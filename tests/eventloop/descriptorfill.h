// For tests of a process out of descriptors: holds every descriptor it may
// still open, until it is released or goes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

// A sanitizer's check of a virtual call or a cast may need a pipe of its
// own, which a process out of descriptors cannot make: it then reports a
// fault that is not there. Tests whose code raises or casts while filled
// skip on such a build.
#ifdef VIRCD_SANITIZE
inline constexpr bool sanitizerneedsdescriptors = true;
#else
inline constexpr bool sanitizerneedsdescriptors = false;
#endif

class tdescriptorfill {
public:
    // The soft limit comes down to at most 256 first, so that filling it is quick.
    tdescriptorfill()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        if (low.rlim_cur > 256) low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    }
    ~tdescriptorfill() { release(); }
    tdescriptorfill(const tdescriptorfill&) = delete;
    tdescriptorfill& operator=(const tdescriptorfill&) = delete;

    // Gives count of the descriptors back (the last ones taken), keeping the rest.
    void giveback(std::size_t count)
    {
        for (; count > 0 && !held.empty(); --count) {
            ::close(held.back());
            held.pop_back();
        }
    }

    // Gives every descriptor and the limit back.
    void release()
    {
        for (const int fd : held) ::close(fd);
        held.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<int> held;
};
