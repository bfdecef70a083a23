// Traffic counters: bytes received and sent by the server, kept as whole
// kilobytes plus a remainder of bytes, and their texts for STATS.
#pragma once

#include <cstdint>
#include <string>

// bytes is always 0..1023. kilobytes is 64-bit so a long-running server
// never wraps it.
struct tkbcount {
    std::int32_t bytes = 0;
    std::int64_t kilobytes = 0;
};

extern tkbcount trafficin;   // bytes received on all connections
extern tkbcount trafficout;  // bytes written to all connections

// Adds n bytes (n <= 0 adds nothing), carrying whole kilobytes.
void kbcountadd(tkbcount& counter, std::int64_t n);

// kilobytes + bytes / 1024.
double kbcounttofloat(const tkbcount& counter);

// The kilobytes in decimal, zero-padded to at least 9 digits, ".", then the
// thousandths of a kilobyte (bytes / 1.024, whole part) in 3 digits:
// 5 KB and 512 bytes give "000000005.500".
std::string kbcounttostr(const tkbcount& counter);
