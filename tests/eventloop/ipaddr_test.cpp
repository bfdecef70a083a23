/*
 * Tests the address helpers: parsing IPv4 parts and dotted quads, reading and writing IPv6 text,
 * and converting and comparing tbinip values. Inputs that must fail are checked for a false return
 * and a tbinip left at family 0; for strtoip6 the output buffer must also be untouched. Valid
 * inputs are checked against their canonical text and, where possible, against inet_pton's bytes.
 * groups8 lets IPv6 expectations be written as eight 16-bit groups, which fromgroups turns into
 * bytes.
 */
#include "eventloop/ipaddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using groups8 = std::array<uint16_t, 8>;

// Each group is stored high byte first, e.g. 0x2001 becomes bytes 0x20, 0x01.
tbinip fromgroups(const groups8& g)
{
    tbinip a;
    a.family = AF_INET6;
    for (int i = 0; i < 8; ++i) {
        a.ip6[2 * i] = static_cast<uint8_t>(g[i] >> 8);
        a.ip6[2 * i + 1] = static_cast<uint8_t>(g[i]);
    }
    return a;
}

// As a string, so EXPECT_EQ can compare the 16 bytes and print any difference.
std::string bytesof(const uint8_t (&b)[16]) { return std::string(reinterpret_cast<const char*>(b), 16); }

TEST(ipaddr, parseipv4part)
{
    // A part is decimal 0 to 255. Extra leading zeros are taken only for zero ("000" but not
    // "007"). Signs, spaces, hex and empty text give -1, and the 20-digit case must give -1 rather
    // than overflow into range.
    const std::vector<std::pair<std::string, int>> cases = {
        {"0", 0},     {"00", 0},  {"000", 0},  {"7", 7},
        {"255", 255}, {"01", -1}, {"007", -1}, {"+1", -1},
        {" 1", -1},   {"1 ", -1}, {"256", -1}, {"", -1},
        {"1a", -1},   {"-0", -1}, {"0x1", -1}, {"99999999999999999999", -1},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parseipv4part(text), want) << '"' << text << '"';
}

TEST(ipaddr, parseipv4)
{
    // The first part lands in the high byte of the result; malformed text gives 0.
    EXPECT_EQ(parseipv4("1.2.3.4"), 0x01020304u);
    EXPECT_EQ(parseipv4("255.255.255.255"), 0xffffffffu);
    EXPECT_EQ(parseipv4("192.168.000.1"), 0xc0a80001u);
    EXPECT_EQ(parseipv4("1.2.3"), 0u);
    EXPECT_EQ(parseipv4("1.2.3.4.5"), 0u);
    EXPECT_EQ(parseipv4("1.2.3.256"), 0u);
}

TEST(ipaddr, ipv4textsbothways)
{
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"0.0.0.0", "0.0.0.0"},
        {"0.0.0.00", "0.0.0.0"},
        {"000.00.0.000", "0.0.0.0"},
        {"1.2.3.4", "1.2.3.4"},
        {"127.0.0.1", "127.0.0.1"},
        {"192.168.000.10", "192.168.0.10"},
        {"255.255.255.255", "255.255.255.255"},
    };
    for (const auto& [text, canon] : valid) {
        tbinip a;
        ASSERT_TRUE(strtobinip(text, a)) << text;
        // Family 2 is AF_INET on Linux.
        EXPECT_EQ(a.family, 2) << text;
        EXPECT_EQ(binipstr(a), canon);
        // The address is held in network byte order.
        in_addr sys{};
        ASSERT_EQ(inet_pton(AF_INET, canon.c_str(), &sys), 1);
        EXPECT_EQ(a.ip, sys.s_addr) << text;
    }

    const std::vector<std::string> invalid = {
        "",       "1.2.3",  "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "+1.2.3.4",  " 1.2.3.4", "1.2.3.4 ", "1..3.4",
        "1.2.3.", ".1.2.3", "a.b.c.d",   "1.2.3.-1", "1.2.3.0x1", "0.0.0.0.0", "0.0.0",    "...",      "localhost",
    };
    for (const auto& text : invalid) {
        tbinip a;
        // Loaded with a valid address first, so the test shows that a failed parse resets family
        // to 0 and does not just leave it alone.
        ASSERT_TRUE(strtobinip("10.0.0.1", a));
        EXPECT_FALSE(strtobinip(text, a)) << '"' << text << '"';
        EXPECT_EQ(a.family, 0) << '"' << text << '"';
    }
}

TEST(ipaddr, ipv6textsread)
{
    // text in, canonical text out, and the groups it stands for
    struct row {
        std::string text, canon;
        groups8 g;
    };
    // Dotted IPv4 is read only in the last 32 bits, and written back only after the ::ffff:
    // prefix. A single colon at either end stands for one zero group. Groups may carry extra
    // leading zeros ("00002").
    const std::vector<row> rows = {
        {"::", "::", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"::1", "::1", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", "1::", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}},
        {"::FFFF:10.0.0.1", "::ffff:10.0.0.1", {0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
        {"::1.2.3.4", "::102:304", {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
        {"::0.0.0.0", "::", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"::ffff:0.0.0.00", "::ffff:0.0.0.0", {0, 0, 0, 0, 0, 0xffff, 0, 0}},
        {"1::2:3:4:5:1.2.3.4", "1::2:3:4:5:102:304", {1, 0, 2, 3, 4, 5, 0x0102, 0x0304}},
        {":1:2:3:4:5:6:7", "::1:2:3:4:5:6:7", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1:2:3:4:5:6:7:", "1:2:3:4:5:6:7::", {1, 2, 3, 4, 5, 6, 7, 0}},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}},
        {"2001:0db8:0000::0001", "2001:db8::1", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
        {"0001:00002:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6::8", {1, 2, 3, 4, 5, 6, 0, 8}},
        {"1:2:3::4:5:6:7", "1:2:3::4:5:6:7", {1, 2, 3, 0, 4, 5, 6, 7}},
        {"fe80::abcd:ef01", "fe80::abcd:ef01", {0xfe80, 0, 0, 0, 0, 0, 0xabcd, 0xef01}},
        // our own form of a single zero group at either end reads back
        {"::2:3:4:5:6:7:8", "::2:3:4:5:6:7:8", {0, 2, 3, 4, 5, 6, 7, 8}},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7::", {1, 2, 3, 4, 5, 6, 7, 0}},
        {"::2:3:4:5:6:1.2.3.4", "::2:3:4:5:6:102:304", {0, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
    };
    for (const auto& r : rows) {
        tbinip a;
        ASSERT_TRUE(strtobinip(r.text, a)) << r.text;
        // Family 10 is AF_INET6 on Linux.
        EXPECT_EQ(a.family, 10) << r.text;
        EXPECT_EQ(bytesof(a.ip6), bytesof(fromgroups(r.g).ip6)) << r.text;
        EXPECT_EQ(binipstr(a), r.canon) << r.text;
    }
}

TEST(ipaddr, ipv6textsrefused)
{
    const std::vector<std::string> invalid = {
        ":",
        "1:2",
        "1::2::3",
        "1:::2",
        ":::",
        "::1::",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "::1:2:3:4:5:6:7:8",
        "1::2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7::8",
        "::1:2:3:4:5:6:",
        "::2:3:4::6:7:8",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1:2:3:4:5:1.2.3.4",
        "12345::",
        "g::",
        "::1.2.3",
        "1.2.3.4::",
        "::ffff:1.2.3.256",
        "::ffff:01.2.3.4",
        " ::1",
        "::1 ",
        "::-1",
        "::+1",
        "::0x1",
    };
    for (const auto& text : invalid) {
        tbinip a;
        EXPECT_FALSE(strtobinip(text, a)) << '"' << text << '"';
        EXPECT_EQ(a.family, 0) << '"' << text << '"';

        uint8_t out[16];
        // Filled with 0xaa so that any byte written on failure shows.
        std::memset(out, 0xaa, sizeof out);
        EXPECT_FALSE(strtoip6(text, out)) << '"' << text << '"';
        for (uint8_t b : out) ASSERT_EQ(b, 0xaa) << "written on failure: " << text;
    }
}

TEST(ipaddr, ipv6textswritten)
{
    // The first longest run of zero groups becomes "::", even a single zero group:
    // {1,0,0,2,0,0,0,3} compresses the run of three, and 2001:db8::1:0:0:1 takes the first of two
    // equal runs.
    const std::vector<std::pair<groups8, std::string>> rows = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{1, 2, 3, 4, 5, 6, 0, 8}, "1:2:3:4:5:6::8"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
        {{0, 1, 0, 1, 0, 1, 0, 1}, "::1:0:1:0:1:0:1"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
        {{0xABCD, 0x0DB8, 0xFFFF, 0x10, 0x100, 0x1000, 0xF, 0xE}, "abcd:db8:ffff:10:100:1000:f:e"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
        {{0, 0, 0, 0, 0, 0xffff, 0, 0}, "::ffff:0.0.0.0"},
        {{0, 0, 0, 0, 1, 0xffff, 0x0102, 0x0304}, "::1:ffff:102:304"},
        {{0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}, "::fffe:102:304"},
    };
    for (const auto& [g, text] : rows) {
        tbinip a = fromgroups(g);
        EXPECT_EQ(ip6tostr(a.ip6), text);
        EXPECT_EQ(binipstr(a), text);
    }
}

// Every pattern of zero and non-zero groups, plain and mapped: what we write
// is a valid IPv6 text (the system agrees on its bytes) and reads back to the
// same bytes.
TEST(ipaddr, ipv6roundtripallzeropatterns)
{
    for (int mask = 0; mask < 512; ++mask) {
        groups8 g{};
        // The low 8 mask bits choose which groups are non-zero, with group i (counted from 0) set
        // to 0x1011 × (i+1); e.g. i = 2 gives 0x3033. Bit 8 instead makes a mapped address whose
        // last groups come from the mask, so 256 plain and 256 mapped cases are run.
        for (int i = 0; i < 8; ++i) g[i] = (mask >> i & 1) ? static_cast<uint16_t>(0x1011 * (i + 1)) : 0;
        if (mask & 256) g = {0, 0, 0, 0, 0, 0xffff, static_cast<uint16_t>(mask & 0xff), static_cast<uint16_t>(mask)};
        tbinip a = fromgroups(g);
        std::string text = ip6tostr(a.ip6);

        in6_addr sys{};
        ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &sys), 1) << text;
        EXPECT_EQ(std::memcmp(sys.s6_addr, a.ip6, 16), 0) << text;

        uint8_t back[16];
        ASSERT_TRUE(strtoip6(text, back)) << text;
        EXPECT_EQ(bytesof(back), bytesof(a.ip6)) << text;
    }
}

TEST(ipaddr, hexword)
{
    // Lower case, with no leading zeros.
    EXPECT_EQ(hexword(0), "0");
    EXPECT_EQ(hexword(0xf), "f");
    EXPECT_EQ(hexword(0x10), "10");
    EXPECT_EQ(hexword(0x0db8), "db8");
    EXPECT_EQ(hexword(0xffff), "ffff");
}

TEST(ipaddr, familynoneisempty)
{
    // A default tbinip has family 0 and writes as empty text.
    tbinip a;
    EXPECT_EQ(a.family, 0);
    EXPECT_EQ(binipstr(a), "");
}

TEST(ipaddr, mappedcomparesequalonlyafterconversion)
{
    tbinip v4, mapped;
    ASSERT_TRUE(strtobinip("1.2.3.4", v4));
    ASSERT_TRUE(strtobinip("::ffff:1.2.3.4", mapped));
    // comparebinip takes the family into account, so the mapped form differs until converted.
    EXPECT_FALSE(comparebinip(v4, mapped));
    converttov4(mapped);
    EXPECT_EQ(mapped.family, 2);
    EXPECT_EQ(binipstr(mapped), "1.2.3.4");
    EXPECT_TRUE(comparebinip(v4, mapped));
    // After conversion the whole 16-byte store matches the plain IPv4 value.
    EXPECT_EQ(bytesof(mapped.ip6), bytesof(v4.ip6));
}

TEST(ipaddr, converttov4leavesothersalone)
{
    // Only the exact ::ffff: prefix is converted; other IPv6 forms and plain IPv4 keep their
    // family and bytes.
    for (const char* text : {"::1", "::fffe:1.2.3.4", "::1:ffff:1.2.3.4", "1.2.3.4", "::1.2.3.4"}) {
        tbinip a, before;
        ASSERT_TRUE(strtobinip(text, a)) << text;
        before = a;
        converttov4(a);
        EXPECT_EQ(a.family, before.family) << text;
        EXPECT_TRUE(comparebinip(a, before)) << text;
    }
}

TEST(ipaddr, comparebinip)
{
    tbinip a, b;
    ASSERT_TRUE(strtobinip("2001:db8::1", a));
    ASSERT_TRUE(strtobinip("2001:db8::2", b));
    EXPECT_FALSE(comparebinip(a, b));  // differs only in the last byte
    ASSERT_TRUE(strtobinip("2001:DB8:0::1", b));
    EXPECT_TRUE(comparebinip(a, b));

    // The same first four bytes in two families are different addresses.
    tbinip v4, v6;
    ASSERT_TRUE(strtobinip("32.1.13.184", v4));
    ASSERT_TRUE(strtobinip("2001:db8::", v6));
    ASSERT_EQ(std::memcmp(v4.ip6, v6.ip6, 4), 0);
    EXPECT_FALSE(comparebinip(v4, v6));
}

}  // namespace
