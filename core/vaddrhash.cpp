/*
 * Keyed SipHash-2-4 for filing client addresses: one 128-bit process key is drawn during static
 * initialisation, siphash24 absorbs the message as 64-bit words into a four-word state, and
 * addresshash passes it a family byte followed by the address bytes. setaddresshashkey swaps that
 * shared key, and every later addresshash call uses the new one.
 */
#include "core/vaddrhash.h"

#include <bit>
#include <cstring>
#include <utility>

#include "core/vrandom.h"

namespace {

taddresskey freshkey()
{
    taddresskey key{};
    // When randosbytes reports failure, each 64-bit key word is built from two random32 draws, the
    // first in the high half.
    if (!randosbytes(key.data(), sizeof key)) {
        // Without the operating system's bytes the generator, stirred with
        // the time of day, is what is left.
        for (std::uint64_t& k : key) k = std::uint64_t{random32()} << 32 | random32();
    }
    return key;
}

// Drawn before main runs, so no address is ever filed under another key.
taddresskey processkey = freshkey();

// Up to 8 bytes as a little-endian word.
std::uint64_t loadword(const std::uint8_t* p, std::size_t length)
{
    std::uint64_t m = 0;
    // Byte i lands at bit 8*i, so bytes 01 02 give 0x0201. A length of 0 gives 0, which is how an
    // empty tail is read.
    for (std::size_t i = 0; i < length; ++i) m |= std::uint64_t{p[i]} << (8 * i);
    return m;
}

struct tsipstate {
    std::uint64_t v0, v1, v2, v3;

    void rounds(int count)
    {
        while (count-- > 0) {
            v0 += v1;
            v1 = std::rotl(v1, 13) ^ v0;
            v0 = std::rotl(v0, 32);
            v2 += v3;
            v3 = std::rotl(v3, 16) ^ v2;
            v0 += v3;
            v3 = std::rotl(v3, 21) ^ v0;
            v2 += v1;
            v1 = std::rotl(v1, 17) ^ v2;
            v2 = std::rotl(v2, 32);
        }
    }

    void absorb(std::uint64_t m)
    {
        v3 ^= m;
        rounds(2);
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash24(const taddresskey& key, const void* bytes, std::size_t length)
{
    tsipstate s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
                key[1] ^ 0x7465646279746573ull};
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    const std::size_t tail = length % 8;
    for (const std::uint8_t* end = p + (length - tail); p < end; p += 8) s.absorb(loadword(p, 8));
    // The last word carries the 0 to 7 tail bytes and the length modulo 256 in its top byte. For
    // example, 11 bytes absorb one full word, then 3 tail bytes with 11 in bits 56..63.
    s.absorb(loadword(p, tail) | std::uint64_t{length & 0xff} << 56);
    s.v2 ^= 0xff;
    s.rounds(4);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t addresshash(const tbinip& address)
{
    const std::size_t length = address.family == AF_INET6 ? 16 : 4;
    std::uint8_t message[17];
    // The leading family byte makes an IPv4 address hash apart from an IPv6 address that starts
    // with the same bytes.
    message[0] = static_cast<std::uint8_t>(address.family);
    std::memcpy(message + 1, address.ip6, length);
    return siphash24(processkey, message, 1 + length);
}

taddresskey setaddresshashkey(const taddresskey& key) { return std::exchange(processkey, key); }
