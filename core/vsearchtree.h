// Name hash tables: nicks and server names (nickhash) and channel names
// (channelhash) map upper-cased names to the records that carry them.
//
// A table owns its items (thashitem nodes) but never the objects they point
// at: the records enter and leave through their own setnick/setchannelname.
// Callers upper-case keys (ircupper) before every call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "eventloop/vlinklist.h"

constexpr int hashbuckets = 16384;

class thashitem : public tlinklist {
public:
    std::int32_t bucket = 0;
    std::string key;        // the name in IRC upper case
    tthing* obj = nullptr;  // a tuser or a tchannel; not owned
};

class thashtable {
public:
    thashtable() = default;
    ~thashtable();  // frees the items still in the table
    thashtable(const thashtable&) = delete;
    thashtable& operator=(const thashtable&) = delete;

    std::array<thashitem*, hashbuckets> buckets{};  // list heads
};

// The bucket of a key, 0..16383.
std::int32_t hashname(std::string_view key);

// Adds an item for obj at the head of the key's bucket.
void hashadd(thashtable& table, const std::string& key, tthing* obj);

// The object of the first item whose key equals key byte for byte, or null.
tthing* hashfind(const thashtable& table, std::string_view key);

// Unlinks and frees the item that holds obj under key. Other records under an
// equal key stay; an absent key or object changes nothing.
void hashremove(thashtable& table, std::string_view key, const tthing* obj);
