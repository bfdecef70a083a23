/*
 * Checks how ban masks are parsed, turned back into text and matched. Most tests keep a table of
 * cases, run it in a loop and tag each failure with SCOPED_TRACE. parsebanmask splits a mask at
 * its first "@". If the host part is an address or a network, the mask gets an address and a
 * prefix length; otherwise the prefix length is 255 and the host is matched as a wildcard text.
 * makebantarget builds the user record that banmaskmatch tests a mask against, and banmaskmatch
 * also accepts a second parsed mask in that place.
 */
#include "core/vbanmask.h"

#include <gtest/gtest.h>

#include "core/vserver.h"
#include "core/vutil.h"

namespace {

// An empty text skips parsing and returns a default-built address, which the tests use as "no
// address".
tbinip addr(const std::string& text)
{
    tbinip a;
    if (!text.empty()) {
        EXPECT_TRUE(strtobinip(text, a)) << text;
    }
    return a;
}

// Builds a target from a nick!user text, a host name and an optional address. Its prefix length
// follows the address family (see MakeBanTarget).
tbanmask target(const std::string& user, const std::string& host, const std::string& address)
{
    tbanmask t;
    makebantarget(t, user, host, addr(address));
    return t;
}

struct parsecase {
    const char* text;
    int prefixlen;        // 255: a wildcard text
    const char* address;  // the address as text, for address masks
};

TEST(ParseBanMask, AddressForms)
{
    const parsecase cases[] = {
        {"*@10.0.0.0/8", 8, "10.0.0.0"},
        {"*@10/8", 8, "10.0.0.0"},
        {"*@10.1/16", 16, "10.1.0.0"},
        {"*@10.1.2.3/16", 16, "10.1.0.0"},  // host bits cleared
        {"*@10.1.2.3/20", 20, "10.1.0.0"},
        {"*@10.1.18.3/20", 20, "10.1.16.0"},
        {"*@10.1.2.3", 32, "10.1.2.3"},
        {"*@0.0.0.0/0", 0, "0.0.0.0"},
        {"*@2001:db8::/32", 32, "2001:db8::"},
        {"*@2001:db8:ffff::1/28", 28, "2001:db0::"},
        {"*@::1", 128, "::1"},
        {"*@::/0", 0, "::"},
        // IPv4 octets followed by "*"
        {"*@10.1.*", 16, "10.1.0.0"},
        {"*@10.1.*.*", 16, "10.1.0.0"},
        {"*@10.*", 8, "10.0.0.0"},
        {"*@10.1.2.*", 24, "10.1.2.0"},
        {"*@*.*", 0, "0.0.0.0"},
        {"*@*.*.*.*", 0, "0.0.0.0"},
        // not addresses: wildcard texts
        {"*@10.0.0.0/33", 255, ""},
        {"*@10.0.0.0/-1", 255, ""},
        {"*@10.0.0.0/x", 255, ""},
        {"*@10.0.0.0/", 255, ""},
        {"*@2001:db8::/129", 255, ""},
        {"*@2001:zz8::/32", 255, ""},
        {"*@10.*.1", 255, ""},      // a number after the "*"
        {"*@10.1", 255, ""},        // ends in a number before the fourth part
        {"*@10.1.2.3.*", 255, ""},  // a fifth part
        {"*@10..*", 255, ""},       // an empty part
        {"*@10.*.", 255, ""},       // a trailing dot
        {"*@256.*", 255, ""},
        {"*@01.*", 255, ""},
        {"*@10.1.2.3*", 255, ""},
        {"*@192.168.5.?", 255, ""},
        {"*@*", 255, ""},
        {"*@", 255, ""},
        {"*", 255, ""},
        {"*@host.example.com", 255, ""},
    };
    // A wildcard-text case must also leave the address family at 0, so that banmaskiscidr and the
    // prefix length agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tbanmask m = parsebanmask(c.text);
        EXPECT_EQ(m.prefixlen, c.prefixlen);
        EXPECT_EQ(banmaskiscidr(m), c.prefixlen != 255);
        if (c.prefixlen != 255) {
            EXPECT_EQ(binipstr(m.address), c.address);
        } else {
            EXPECT_EQ(m.address.family, 0);
        }
    }
}

// Both forms give the same network, but the host text keeps what the user typed.
TEST(ParseBanMask, ShortFormEqualsLongForm)
{
    tbanmask a = parsebanmask("*@10/8");
    tbanmask b = parsebanmask("*@10.0.0.0/8");
    EXPECT_TRUE(comparebinip(a.address, b.address));
    EXPECT_EQ(a.prefixlen, b.prefixlen);
    EXPECT_EQ(a.host, "10/8");  // the text stays as written
}

// A user part of "*", or no "@" at all, gives anyuser with an empty user. With no "@", the whole
// text is the host.
TEST(ParseBanMask, UserPartAndAnyUserFlag)
{
    tbanmask m = parsebanmask("nick@*");
    EXPECT_FALSE(m.anyuser);
    EXPECT_EQ(m.user, "nick");
    EXPECT_EQ(m.host, "*");

    m = parsebanmask("*@host");
    EXPECT_TRUE(m.anyuser);
    EXPECT_EQ(m.user, "");

    m = parsebanmask("some.host.name");
    EXPECT_TRUE(m.anyuser);
    EXPECT_EQ(m.user, "");
    EXPECT_EQ(m.host, "some.host.name");

    m = parsebanmask("a@b@c");  // the first "@" splits
    EXPECT_EQ(m.user, "a");
    EXPECT_EQ(m.host, "b@c");
}

// hostisname is set only when the host contains a character that no address text could hold.
// "abc.def" uses only hex digits and dots, so it stays false, while the "g" in "deg" sets it. "/"
// counts as such a character when the text did not parse as a network.
TEST(ParseBanMask, HostIsNameFlag)
{
    struct {
        const char* text;
        bool name;
    } cases[] = {
        {"*@*.example.com", true},
        {"*@192.168.5.?", false},
        {"*@abc.def", false},  // hex letters only: could be an address
        {"*@ABC.DEF:*", false},
        {"*@abc.deg", true},
        {"*@10.0.0.0/33", true},  // "/" is not address-like
        {"*@10.0.0.0/8", false},  // address masks never set it
        {"*", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsebanmask(c.text).hostisname, c.name);
    }
}

// The host is cut to 63 characters only when it follows an "@"; a bare host keeps all 100.
TEST(ParseBanMask, HostCutOnlyAfterAt)
{
    std::string host(100, 'h');
    EXPECT_EQ(parsebanmask("u@" + host).host.size(), 63u);
    EXPECT_EQ(parsebanmask(host).host.size(), 100u);
}

// Parsing into a used record must clear the address, the prefix and the user left from the earlier
// CIDR mask.
TEST(ParseBanMask, ReusedRecordIsReset)
{
    tbanmask m;
    parsebanmask(m, "nick@10.0.0.0/8");
    parsebanmask(m, "*@host.example");
    EXPECT_EQ(m.prefixlen, 255);
    EXPECT_EQ(m.address.family, 0);
    EXPECT_TRUE(m.anyuser);
    EXPECT_EQ(m.user, "");
}

// 32 for IPv4, 128 for IPv6, and 255 with no address. A target never has anyuser or hostisname
// set.
TEST(MakeBanTarget, PrefixByFamily)
{
    EXPECT_EQ(target("u", "h", "10.1.2.3").prefixlen, 32);
    EXPECT_EQ(target("u", "h", "2001:db8::1").prefixlen, 128);
    tbanmask t = target("u", "h", "");
    EXPECT_EQ(t.prefixlen, 255);
    EXPECT_FALSE(t.anyuser);
    EXPECT_FALSE(t.hostisname);
}

struct matchcase {
    const char* mask;
    const char* user;
    const char* host;
    const char* address;  // empty: no address
    bool match;
};

TEST(BanMaskMatch, UserTargets)
{
    const matchcase cases[] = {
        // CIDR masks compare the address whatever the host text says
        {"*@10.0.0.0/8", "n!u", "some.host", "10.1.2.3", true},
        {"*@10.0.0.0/8", "n!u", "10.1.2.3", "11.0.0.1", false},
        {"*@2001:db8::/32", "n!u", "h", "2001:db8::1", true},
        {"*@2001:db8::/32", "n!u", "h", "2001:db9::1", false},
        {"*@0.0.0.0/0", "n!u", "h", "::1", false},  // IPv4 never covers IPv6
        {"*@::/0", "n!u", "h", "10.0.0.1", false},
        {"*@10.1.2.3", "n!u", "h", "10.1.2.3", true},
        {"*@10.1.2.3", "n!u", "h", "10.1.2.4", false},
        {"*@::ffff:10.1.2.3", "n!u", "h", "10.1.2.3", false},  // mapped is not IPv4
        // octet patterns
        {"*@10.1.*", "n!u", "x.y", "10.1.200.3", true},
        {"*@10.1.*", "n!u", "10.1.1.1", "10.2.0.1", false},
        {"*@192.168.*", "n!u", "host.example.com", "192.168.5.5", true},
        {"*@*.*", "n!u", "a.b", "10.9.8.7", true},
        {"*@*.*", "n!u", "a.b", "::1", false},
        {"*@*.*", "n!u", "localhost", "", false},
        // wildcard texts: host text, then the address text
        {"*@192.168.5.?", "n!u", "host.example.com", "192.168.5.5", true},
        {"*@192.168.5.?", "n!u", "host.example.com", "192.168.5.55", false},
        {"*@10.*.1", "n!u", "name.example", "10.7.7.1", true},
        {"*@10.*.1", "n!u", "10.7.7.1", "", true},
        {"*@2001:db8::*", "n!u", "h", "2001:db8::5", true},
        {"*@*.example.com", "n!u", "Host.EXAMPLE.com", "10.0.0.1", true},
        {"*@*.example.com", "n!u", "example.org", "10.0.0.1", false},
        {"*@*", "n!u", "h", "", true},
        {"*", "n!u", "h", "10.0.0.1", true},
        {"*@", "n!u", "h", "", false},  // no address text to match an empty host
        // the user part
        {"n!u@*", "n!u", "h", "", true},
        {"N!U@*", "n!u", "h", "", true},
        {"n!*@*", "n!ident", "h", "", true},
        {"x!*@*", "n!ident", "h", "", false},
        {"bad@10.0.0.0/8", "good", "h", "10.1.1.1", false},
        {"good@10.0.0.0/8", "good", "h", "10.1.1.1", true},
        {"*!bad@*.example.com", "n!good", "a.example.com", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " vs " + c.user + "@" + c.host + " [" + c.address + "]");
        EXPECT_EQ(banmaskmatch(parsebanmask(c.mask), target(c.user, c.host, c.address)), c.match);
    }
}

// When the second argument is a parsed mask, a true result means the first mask covers the second.
// A narrower network covers no wider one, and an IPv4 network never covers an IPv6 one.
TEST(BanMaskMatch, MaskCoversMask)
{
    struct {
        const char* mask;
        const char* other;
        bool covers;
    } cases[] = {
        {"*@10.0.0.0/8", "*@10.1.0.0/16", true},
        {"*@10.1.0.0/16", "*@10.0.0.0/8", false},  // a wider network is not covered
        {"*@10.1.*", "*@10.1.0.0/16", true},
        {"*@10.1.0.0/16", "*@10.1.*", true},
        {"*@10.0.0.0/8", "*@10.1.2.3", true},
        {"*@10.1.2.3", "*@10.0.0.0/8", false},
        {"*@10.0.0.0/8", "*@11.0.0.0/16", false},
        {"*@2001:db8::/32", "*@2001:db8:1::/48", true},
        {"*@0.0.0.0/0", "*@2001:db8::/32", false},
        {"*@*.example.com", "*@irc.example.com", true},
        {"*@irc.example.com", "*@*.example.com", false},
        {"*@*", "*@10.0.0.0/8", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " covers " + c.other);
        EXPECT_EQ(banmaskmatch(parsebanmask(c.mask), parsebanmask(c.other)), c.covers);
    }
}

TEST(ApplyPrefixLen, ClearsTrailingBits)
{
    struct {
        const char* in;
        int bits;
        const char* out;
    } cases[] = {
        {"255.255.255.255", 32, "255.255.255.255"},
        {"255.255.255.255", 20, "255.255.240.0"},
        {"255.255.255.255", 1, "128.0.0.0"},
        {"255.255.255.255", 0, "0.0.0.0"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 36, "ffff:ffff:f000::"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, "::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        tbinip a = addr(c.in);
        applyprefixlen(a, c.bits);
        EXPECT_EQ(binipstr(a), c.out) << c.bits;
    }
}

TEST(IsHostMaskIpLike, LooksAfterTheFirstAt)
{
    EXPECT_TRUE(ishostmaskiplike("zzz@10.*"));
    EXPECT_TRUE(ishostmaskiplike("2001:DB8::?"));
    EXPECT_FALSE(ishostmaskiplike("10.0.0.1@host"));
    EXPECT_FALSE(ishostmaskiplike("10.0.0.0/8"));
    EXPECT_TRUE(ishostmaskiplike(""));
}

// An anyuser mask always prints as "*@" plus the host, even when the text had no "@".
TEST(BanMaskToString, AnyUserShowsStar)
{
    EXPECT_EQ(banmasktostring(parsebanmask("*@10.0.0.0/8")), "*@10.0.0.0/8");
    EXPECT_EQ(banmasktostring(parsebanmask("nick@*")), "nick@*");
    EXPECT_EQ(banmasktostring(parsebanmask("host.example")), "*@host.example");
}

// whoipmatch takes the mask twice: once parsed, and once compiled from the upper-cased text. It
// also gets the raw mask and address texts. Both forms are built here from the same text so that
// they agree.
bool who(const std::string& masktext, const std::string& address, const std::string& host = "h")
{
    tbanmask mask = parsebanmask(masktext);
    tbanmask t = target("u", host, address);
    tpremask pre;
    compilemask(pre, ircupper(masktext));
    return whoipmatch(pre, mask, t, masktext, address);
}

// CIDR, octet and "?" patterns are tried against the address; "?" stands for exactly one
// character, so "55" fails.
TEST(WhoIpMatch, AddressTest)
{
    EXPECT_TRUE(who("10.0.0.0/8", "10.1.1.1"));
    EXPECT_FALSE(who("10.0.0.0/8", "11.1.1.1"));
    EXPECT_TRUE(who("10.1.*", "10.1.9.9"));
    EXPECT_TRUE(who("10.1.?.1", "10.1.5.1"));
    EXPECT_FALSE(who("10.1.?.1", "10.1.55.1"));
    EXPECT_FALSE(who("*.example.com", "10.1.1.1"));  // a name never matches an address
    EXPECT_TRUE(who("2001:db8::*", "2001:db8::77"));
}

}  // namespace
