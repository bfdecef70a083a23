#include "core/vaddrhash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// The key of the reference test vectors: the bytes 0, 1, ..., 15.
constexpr taddresskey vectorkey = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

tbinip addr(const char* text)
{
    tbinip a;
    EXPECT_TRUE(strtobinip(text, a)) << text;
    return a;
}

// Puts a known key in place for one test and the start key back after it.
class AddressHashKnownKey : public ::testing::Test {
protected:
    void SetUp() override { startkey = setaddresshashkey(vectorkey); }
    void TearDown() override { setaddresshashkey(startkey); }
    taddresskey startkey{};
};

TEST(SipHash, ReferenceVectors)
{
    // The message of vector n is the bytes 0, 1, ..., n - 1: nothing, a
    // partial block, one whole block, one block and a partial one.
    struct tcase {
        std::size_t length;
        std::uint64_t hash;
    };
    const tcase cases[] = {
        {0, 0x726fdb47dd0e0e31ull},
        {1, 0x74f839c593dc67fdull},
        {8, 0x93f5f5799a932462ull},
        {15, 0xa129ca6149be45e5ull},
    };
    std::array<std::uint8_t, 64> message{};
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    for (const tcase& c : cases) EXPECT_EQ(siphash24(vectorkey, message.data(), c.length), c.hash) << c.length;
}

TEST(AddressHash, TheStartKeyIsDrawnNotFixed)
{
    // Under the key in place since start, an address hashes unlike under an
    // all-zero key or the vector key (one chance in 2^64 each of a false
    // alarm).
    const tbinip a = addr("2001:db8::1");
    const std::uint64_t atstart = addresshash(a);
    const taddresskey startkey = setaddresshashkey({0, 0});
    const std::uint64_t underzero = addresshash(a);
    setaddresshashkey(vectorkey);
    const std::uint64_t undervector = addresshash(a);
    setaddresshashkey(startkey);
    EXPECT_NE(atstart, underzero);
    EXPECT_NE(atstart, undervector);
    EXPECT_EQ(addresshash(a), atstart);
}

TEST_F(AddressHashKnownKey, FamilyAndComparedBytesMakeTheHash)
{
    // An IPv4 address hashes by its family and four bytes only: stray bytes
    // behind them (comparebinip ignores them) change nothing.
    const tbinip v4 = addr("1.2.3.4");
    tbinip stray = v4;
    stray.ip6[9] = 0x55;
    EXPECT_EQ(addresshash(stray), addresshash(v4));
    const std::uint8_t message[] = {AF_INET, 1, 2, 3, 4};
    EXPECT_EQ(addresshash(v4), siphash24(vectorkey, message, sizeof message));

    // The IPv6 address with the same leading bytes is another address.
    EXPECT_NE(addresshash(addr("102:304::")), addresshash(v4));
    EXPECT_NE(addresshash(addr("2001:db8::1")), addresshash(addr("2001:db8::2")));
    EXPECT_EQ(addresshash(addr("2001:db8::1")), addresshash(addr("2001:db8:0::0:1")));
}

}  // namespace
