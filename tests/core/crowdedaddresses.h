// Addresses that crowd into one bucket of an unkeyed address table: the
// bucket function the throttle table used before its buckets were keyed,
// and forms of addresses a peer can pick so that all of them share one
// bucket under it. The keyed tables must spread them like any others.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "eventloop/ipaddr.h"

// The XOR of the address's 32-bit words as stored (one word for IPv4),
// folded with its upper half, and 4095.
inline std::uint32_t unkeyedbucket(const tbinip& address)
{
    std::uint32_t x = address.ip;
    if (address.family == AF_INET6) {
        std::uint32_t words[4];
        std::memcpy(words, address.ip6, sizeof words);
        x = words[0] ^ words[1] ^ words[2] ^ words[3];
    }
    return (x ^ (x >> 16)) & 4095;
}

// Enough addresses that one long chain would show.
constexpr std::uint32_t crowdsize = 20000;

struct tcrowdform {
    const char* name;
    tbinip (*address)(std::uint32_t i);  // the i-th address of the form, distinct for i < crowdsize
};

// Failure messages name the form.
inline void PrintTo(const tcrowdform& form, std::ostream* out) { *out << form.name; }

inline const std::array<tcrowdform, 2> crowdforms = {{
    {"OneIPv6Slash64WithWord2XorWord3Fixed",
     [](std::uint32_t i) {
         // 2001:db8:5:6::/64, the last 64 bits i twice over.
         tbinip a;
         a.family = AF_INET6;
         const std::uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 6};
         std::memcpy(a.ip6, prefix, 8);
         std::memcpy(a.ip6 + 8, &i, 4);
         std::memcpy(a.ip6 + 12, &i, 4);
         return a;
     }},
    {"IPv4WithFirstXorThirdByteAndLowNibblesFixed",
     [](std::uint32_t i) {
         // a.b.c.d with a XOR c = 7 and b, d alike in their low four bits.
         const std::uint8_t b = i & 0xff;
         const auto a = static_cast<std::uint8_t>(10 + (i >> 12));
         const std::uint8_t bytes[4] = {a, b, static_cast<std::uint8_t>(a ^ 7),
                                        static_cast<std::uint8_t>((b & 0x0f) | ((i >> 8) & 0x0f) << 4)};
         tbinip v4;
         v4.family = AF_INET;
         std::memcpy(v4.ip6, bytes, 4);
         return v4;
     }},
}};

// The crowdsize addresses of form.
inline std::vector<tbinip> crowdof(const tcrowdform& form)
{
    std::vector<tbinip> crowd;
    for (std::uint32_t i = 0; i < crowdsize; ++i) crowd.push_back(form.address(i));
    return crowd;
}

// True when every address of crowd has the unkeyed bucket of the first.
inline bool oneunkeyedbucket(const std::vector<tbinip>& crowd)
{
    return std::all_of(crowd.begin(), crowd.end(),
                       [&](const tbinip& a) { return unkeyedbucket(a) == unkeyedbucket(crowd.front()); });
}
