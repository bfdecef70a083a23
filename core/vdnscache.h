// The host-name cache: the final host text (a name, or the address text of
// a failed lookup) of each client address for 300 seconds, so that clients
// coming back soon do not ask the name servers again.
//
// Entries are filed by their keyed address hash (addresshash) in buckets
// whose count doubles whenever the entries outnumber them, so a lookup costs
// the same however many addresses are cached and whichever they are.
//
// Ownership: the cache owns its entries; only dnscacheexpire and
// cleardnscache free them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "eventloop/ipaddr.h"
#include "eventloop/vlinklist.h"

// Seconds an entry is kept.
constexpr std::int64_t dnscachetime = 300;

// One cached address, a node of its bucket's chain.
class tdnscache : public tlinklist {
public:
    std::string host;
    tbinip ip;
    std::int64_t expire = 0;  // unix seconds
};

// The entry of address, or null.
tdnscache* dnscachefind(const tbinip& address);

// Adds host for address, to expire in dnscachetime seconds; an address
// already cached keeps its entry as it is.
void dnscacheadd(const tbinip& address, const std::string& host);

// Main-timer job: on ticks that are a multiple of 16, frees every entry
// whose expiry is at or before the current unix time.
void dnscacheexpire();

// Frees every entry.
void cleardnscache();

// The number of entries in the longest bucket chain (stays small whatever
// addresses are cached).
std::size_t dnscachelongestchain();
