/*
 * Checks tkbcount, a counter kept as whole kilobytes plus a byte remainder. kbcountadd carries
 * every full 1024 bytes into kilobytes, kbcounttofloat returns kilobytes plus remainder/1024, and
 * kbcounttostr prints kilobytes padded to nine digits with three decimals. As {512, 5} giving 5.5
 * shows, braced initialisers list bytes first.
 */
#include "core/vtraffic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Traffic, AddingCarriesWholeKilobytes)
{
    tkbcount c;
    kbcountadd(c, 1000);
    EXPECT_EQ(c.kilobytes, 0);
    EXPECT_EQ(c.bytes, 1000);
    kbcountadd(c, 24);
    EXPECT_EQ(c.kilobytes, 1);
    EXPECT_EQ(c.bytes, 0);
    kbcountadd(c, 5 * 1024 + 1023);
    EXPECT_EQ(c.kilobytes, 6);
    EXPECT_EQ(c.bytes, 1023);
    kbcountadd(c, 0);
    // Zero and negative amounts leave the counter as it was.
    kbcountadd(c, -5);
    EXPECT_EQ(c.kilobytes, 6);
    EXPECT_EQ(c.bytes, 1023);
    kbcountadd(c, 2147483647);  // no overflow of the remainder
    // 1023 + 2147483647 = 2147484670 bytes, which is 2097152 kilobytes with 1022 bytes left over.
    EXPECT_EQ(c.kilobytes, 6 + 2097152);
    EXPECT_EQ(c.bytes, 1022);
}

TEST(Traffic, KilobytesWithAFraction)
{
    EXPECT_DOUBLE_EQ(kbcounttofloat(tkbcount{512, 5}), 5.5);
    EXPECT_DOUBLE_EQ(kbcounttofloat(tkbcount{0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(kbcounttofloat(tkbcount{256, 3000000000LL}), 3000000000.25);
}

TEST(Traffic, TextIsPaddedKilobytesAndThousandths)
{
    struct row {
        tkbcount counter;
        std::string text;
    };
    // The fraction is truncated, not rounded: 1023/1024 prints as .999 and a single byte as .000.
    const std::vector<row> rows = {
        {{0, 0}, "000000000.000"},
        {{1023, 0}, "000000000.999"},
        {{512, 5}, "000000005.500"},
        {{128, 0}, "000000000.125"},
        {{1, 0}, "000000000.000"},
        {{0, 123456789}, "123456789.000"},
        {{0, 9876543210LL}, "9876543210.000"},  // longer numbers are not cut
    };
    for (const row& r : rows) EXPECT_EQ(kbcounttostr(r.counter), r.text) << r.text;
}

}  // namespace
