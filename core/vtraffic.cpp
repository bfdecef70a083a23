/*
 * Adds received and sent byte counts into counters of whole kilobytes plus a remainder, and
 * formats those counters for display.
 */
#include "core/vtraffic.h"

#include <cstdio>

tkbcount trafficin;
tkbcount trafficout;

void kbcountadd(tkbcount& counter, std::int64_t n)
{
    if (n <= 0) return;
    // For example, 1000 remaining bytes plus 100 new ones give 1100, which adds one kilobyte and
    // leaves 76 bytes.
    const std::int64_t bytes = counter.bytes + n;
    counter.kilobytes += bytes / 1024;
    counter.bytes = static_cast<std::int32_t>(bytes % 1024);
}

double kbcounttofloat(const tkbcount& counter)
{
    return static_cast<double>(counter.kilobytes) + counter.bytes / 1024.0;
}

std::string kbcounttostr(const tkbcount& counter)
{
    // bytes / 1.024 in whole thousandths, in integers.
    const int thousandths = counter.bytes * 1000 / 1024;
    char text[40];
    const int n =
        std::snprintf(text, sizeof text, "%09lld.%03d", static_cast<long long>(counter.kilobytes), thousandths);
    // A negative snprintf result gives an empty text.
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}
