/*
 * Computes MD5 digests. md5init loads the start words and zeroes the buffer and the count.
 * md5update feeds bytes through a 64-byte buffer and runs md5transform on every full block.
 * md5final pads the message, appends the bit length, writes the four words little-endian into the
 * digest and resets the state. Calls on a state must go in this order: init, any number of
 * updates, then final; after final, md5init is needed again. getmd5 runs all three for one buffer.
 */
#include "core/md5.h"

#include <algorithm>
#include <cstring>

namespace {

// Valid only for c from 1 to 31, since c of 0 would shift by 32; the shifts used lie between 4 and
// 23.
constexpr std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Per-step shift amounts and sine-derived constants of RFC 1321.
constexpr int shifts[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

constexpr std::uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Writes v least significant byte first, whatever the host's byte order.
void putle32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

void md5transform(std::array<std::uint32_t, 4>& words, const std::uint8_t* block)
{
    std::uint32_t x[16];
    // The block is read as 16 little-endian words, so the result does not depend on the host's
    // byte order.
    for (int i = 0; i < 16; ++i)
        x[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
               std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;

    std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        // Four rounds of 16 steps, each with its own mixing function and word order. Round 2 uses
        // (5i+1)%16, so i=16 picks word 1. Round 3 uses (3i+5)%16, so i=32 picks word 5. Round 4
        // uses 7i%16, so i=48 picks word 0.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const std::uint32_t next = b + rotl(a + f + sines[i] + x[g], shifts[i]);
        // The four registers rotate one place each step, with the new value going into b.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the running words, wrapping mod 2^32 as unsigned arithmetic
    // does.
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
}

void md5init(Tmd5state& state)
{
    state.buffer.fill(0);
    state.words = md5initwords;
    state.count = {0, 0};
}

void md5update(Tmd5state& state, const void* data, std::size_t length)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    // The low word of the count is enough here, because 2^32 is a multiple of 64.
    std::size_t used = state.count[0] % 64;

    // count holds a 64-bit byte count split into low and high 32-bit halves.
    const std::uint64_t total = (std::uint64_t{state.count[1]} << 32 | state.count[0]) + length;
    state.count[0] = static_cast<std::uint32_t>(total);
    state.count[1] = static_cast<std::uint32_t>(total >> 32);

    while (length > 0) {
        const std::size_t take = std::min<std::size_t>(64 - used, length);
        std::memcpy(state.buffer.data() + used, in, take);
        used += take;
        in += take;
        length -= take;
        // A block is transformed only when the buffer is full; any remainder waits in the buffer
        // for the next update or for final.
        if (used == 64) {
            md5transform(state.words, state.buffer.data());
            used = 0;
        }
    }
}

void md5final(Tmd5state& state, Tmd5& digest)
{
    // The bit length is taken before padding, because the md5update calls below increase the
    // count.
    const std::uint64_t bits = (std::uint64_t{state.count[1]} << 32 | state.count[0]) << 3;
    std::uint8_t lengthbytes[8];
    putle32(lengthbytes, static_cast<std::uint32_t>(bits));
    putle32(lengthbytes + 4, static_cast<std::uint32_t>(bits >> 32));

    // 0x80, then zeros up to 56 bytes mod 64, then the bit length.
    static constexpr std::uint8_t padding[64] = {0x80};
    const std::size_t used = state.count[0] % 64;
    // Pads so that, once the 8 length bytes are added, the total is a multiple of 64. used=0 gives
    // 56 bytes of padding, 55 gives 1, 56 gives 64 and 63 gives 57; 64 is the most, and the
    // padding array holds exactly that.
    md5update(state, padding, used < 56 ? 56 - used : 120 - used);
    md5update(state, lengthbytes, 8);

    for (int i = 0; i < 4; ++i) putle32(digest.data() + 4 * i, state.words[i]);
    // The state is cleared, so it holds no trace of the data.
    state = Tmd5state{};
}

void getmd5(const void* data, std::size_t length, Tmd5& digest)
{
    Tmd5state state;
    md5init(state);
    md5update(state, data, length);
    md5final(state, digest);
}
