// The keyed hash that files client addresses in the tables indexed by
// address (the throttle table, the host-name cache). A peer picks its own
// addresses, a whole IPv6 /64 of them if it likes; under a key drawn from
// the operating system when the process starts it cannot tell which of
// them share a bucket, so no choice of addresses makes one chain long.
// The key belongs to this unit and lives for the whole process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "eventloop/ipaddr.h"

// A SipHash key: its 16 bytes read as two little-endian 64-bit words.
using taddresskey = std::array<std::uint64_t, 2>;

// SipHash-2-4 of length bytes under key.
std::uint64_t siphash24(const taddresskey& key, const void* bytes, std::size_t length);

// The hash of address under the process key, taken over its family and the
// bytes comparebinip compares (4 for IPv4, 16 for IPv6): addresses that
// compare equal hash equal, and an IPv4 address and the IPv6 address with
// the same leading bytes hash apart.
std::uint64_t addresshash(const tbinip& address);

// Replaces the process key and returns the one it replaced (tests: a known
// key gives known buckets). Only while no table holds an address, as entries
// filed under another key would no longer be found.
taddresskey setaddresshashkey(const taddresskey& key);
