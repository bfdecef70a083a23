// The MD5 message digest of RFC 1321, incremental or in one call.
// Tmd5state holds one computation in progress; nothing is shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Tmd5 = std::array<std::uint8_t, 16>;

struct Tmd5state {
    std::array<std::uint8_t, 64> buffer{};  // the block being filled
    std::array<std::uint32_t, 4> words{};   // chaining words
    std::array<std::uint32_t, 2> count{};   // message length in bytes: low, high
};

// The chaining words an MD5 computation starts from.
inline constexpr std::array<std::uint32_t, 4> md5initwords = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

void md5init(Tmd5state& state);
void md5update(Tmd5state& state, const void* data, std::size_t length);
// Completes the message, writes the digest and clears the state.
void md5final(Tmd5state& state, Tmd5& digest);
// The digest of one whole buffer.
void getmd5(const void* data, std::size_t length, Tmd5& digest);
// The compression of one 64-byte block into the chaining words.
void md5transform(std::array<std::uint32_t, 4>& words, const std::uint8_t* block);
