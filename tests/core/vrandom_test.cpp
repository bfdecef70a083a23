#include "core/vrandom.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace {

TEST(Random, SuccessiveDrawsDiffer)
{
    // Many draws land within one microsecond; the state still moves on.
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 10000; ++i) seen.insert(random32());
    EXPECT_GT(seen.size(), 9990u);
}

TEST(Random, SeedingChangesTheSequence)
{
    randseed("73519246");
    const std::uint32_t a = random32();
    randseed("73519246");
    const std::uint32_t b = random32();
    EXPECT_NE(a, b);
}

TEST(Random, OperatingSystemSuppliesSeedBytes) { EXPECT_TRUE(randosseed()); }

TEST(Random, OperatingSystemBytesFillTheWholeBuffer)
{
    // Two draws, each filled to its last byte (all-zero tails in both would
    // mean a short fill): one chance in 2^64 of a false alarm per check.
    std::array<std::uint64_t, 64> a{}, b{};
    ASSERT_TRUE(randosbytes(a.data(), sizeof a));
    ASSERT_TRUE(randosbytes(b.data(), sizeof b));
    EXPECT_NE(a.back(), 0u);
    EXPECT_NE(a.back(), b.back());
    EXPECT_NE(a.front(), b.front());
}

TEST(Random, BitsAreSpread)
{
    // Every bit is set in some draws and clear in others (the ping cookie
    // uses the low 31 bits, the server numeric the low 12).
    std::uint32_t ones = 0, zeros = 0;
    for (int i = 0; i < 200; ++i) {
        const std::uint32_t v = random32();
        ones |= v;
        zeros |= ~v;
    }
    EXPECT_EQ(ones, 0xFFFFFFFFu);
    EXPECT_EQ(zeros, 0xFFFFFFFFu);
}

}  // namespace
