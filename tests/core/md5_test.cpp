/*
 * Checks the MD5 routines against known digests: one-shot digests of the RFC 1321 suite and of 55,
 * 56 and 64 bytes, streamed updates split at sizes around the 64-byte block against the same
 * digest, and that finishing wipes the context's buffer and state words.
 */
#include "core/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two lowercase hex digits per byte, high nibble first, to compare with the published digests.
std::string hex(const Tmd5& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : d) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

struct Vector {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector rfcvectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Vectors)
{
    for (const auto& v : rfcvectors) {
        const std::string m = v.message;
        Tmd5 d;
        getmd5(m.data(), m.size(), d);
        EXPECT_EQ(hex(d), v.digest) << '"' << m << '"';
    }
}

TEST(Md5, IncrementalUpdatesInAnySplitGiveTheSameDigest)
{
    const std::string m = rfcvectors[6].message;  // 80 bytes: crosses a block
    // Steps of 55, 56 and 63 to 65 put chunk edges at the padding and block boundaries; 1 and 3
    // split every block.
    for (std::size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u}) {
        Tmd5state s;
        md5init(s);
        // The last chunk is shorter when 80 is not a multiple of step.
        for (std::size_t i = 0; i < m.size(); i += step) md5update(s, m.data() + i, std::min(step, m.size() - i));
        Tmd5 d;
        md5final(s, d);
        EXPECT_EQ(hex(d), rfcvectors[6].digest) << "step " << step;
    }
}

TEST(Md5, PaddingBoundaries)
{
    // Lengths around the 56-byte padding boundary and a full block.
    const struct {
        std::size_t n;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto& c : cases) {
        // 55 bytes plus the 0x80 byte and the 8-byte length fill exactly one 64-byte block; 56
        // needs a second.
        const std::string m(c.n, 'a');
        Tmd5 d;
        getmd5(m.data(), m.size(), d);
        EXPECT_EQ(hex(d), c.digest) << c.n;
    }
}

TEST(Md5, FinalClearsTheState)
{
    Tmd5state s;
    md5init(s);
    md5update(s, "secret", 6);
    Tmd5 d;
    md5final(s, d);
    // After final neither the buffered bytes of the input nor the chaining words remain.
    for (auto b : s.buffer) EXPECT_EQ(b, 0);
    EXPECT_EQ(s.words[0] | s.words[1] | s.words[2] | s.words[3], 0u);
}

}  // namespace
