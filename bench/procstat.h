// What the load generator reads about the server process and the kernel
// from /proc: CPU time, resident memory, and the listen-queue drop counter.
// Every reader returns a negative value when the figure cannot be read.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace procstat {

// The whole contents of a /proc file ("" when it cannot be read).
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// User plus system CPU seconds of a process (utime + stime of /proc/<pid>/stat).
inline double cpuseconds(pid_t pid)
{
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    if (!fields) return -1;
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Nanoseconds a process's threads spent on a CPU (the first field of each
// /proc/<pid>/task/<tid>/schedstat): the same time as cpuseconds, without
// its clock-tick granularity.
inline std::int64_t cpunanoseconds(pid_t pid)
{
    std::error_code error;
    std::int64_t sum = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string text = slurp(task.path().string() + "/schedstat");
        if (text.empty()) continue;
        sum += std::strtoll(text.c_str(), nullptr, 10);
        any = true;
    }
    return any ? sum : -1;
}

// Resident set size of a process in KiB (VmRSS of /proc/<pid>/status).
inline long rsskib(pid_t pid)
{
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// SYNs and connections the kernel dropped at full listen queues, summed over
// the network namespace (TcpExt ListenDrops of /proc/net/netstat).
inline long listendrops()
{
    std::istringstream lines(slurp("/proc/net/netstat"));
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenDrops") return std::strtol(value.c_str(), nullptr, 10);
    }
    return -1;
}

}  // namespace procstat
