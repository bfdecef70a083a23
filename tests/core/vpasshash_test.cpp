#include "core/vpasshash.h"

#include <gtest/gtest.h>

#include <string>

#include "core/vutil.h"

namespace {

// Reference tokens computed independently from the token layout.
TEST(PassHash, KnownTokens)
{
    EXPECT_EQ(passhash("secret", 0x1234), "EjRWyIFWLKqv16hnRHN8vjcd");
    EXPECT_EQ(passhash("secret", 0), "AACRa6qSUSoYlnY[XI4hUH]0");
    EXPECT_EQ(passhash("", 0xFFFF), "]][rKg0o3mt3]91scq]q0Jmr");
}

TEST(PassHash, RawBytesHoldSaltThenDigest)
{
    const tpasshashraw raw = passhashraw("secret", 0);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(raw[2], 0x91);  // first byte of MD5("\0\0secret")
    EXPECT_EQ(raw[17], 0xf4);
    // Salt 0: the first group encodes the bytes 0, 0 and the first digest byte.
    EXPECT_EQ(passhash("secret", 0).substr(0, 4), inttobase64(0x91, 4));
}

TEST(PassHash, EncodeDecodeRoundTrip)
{
    tpasshashraw raw;
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 200);
    const std::string text = encode18(raw);
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(decode24(text), raw);

    // A group with a byte outside the alphabet decodes as three 0xFF bytes.
    std::string bad = text;
    bad[5] = '\\';
    const tpasshashraw d = decode24(bad);
    EXPECT_EQ(d[3], 0xFF);
    EXPECT_EQ(d[4], 0xFF);
    EXPECT_EQ(d[5], 0xFF);
    EXPECT_EQ(d[0], raw[0]);
}

TEST(CheckPass, TokensMadeWithAnySaltPass)
{
    const std::string a = passhash("hunter2", 1);
    const std::string b = passhash("hunter2", 0xBEEF);
    EXPECT_NE(a.substr(0, 3), b.substr(0, 3));  // the salt shows in front
    EXPECT_TRUE(checkpass("hunter2", a));
    EXPECT_TRUE(checkpass("hunter2", b));
    EXPECT_FALSE(checkpass("hunter3", a));
    EXPECT_FALSE(checkpass("Hunter2", b));
    EXPECT_FALSE(checkpass("", a));
    EXPECT_FALSE(checkpass(a, a));  // the token itself is not the password
}

TEST(CheckPass, PlainPasswords)
{
    EXPECT_TRUE(checkpass("letmein", "letmein"));
    EXPECT_FALSE(checkpass("LETMEIN", "letmein"));  // case counts
    EXPECT_FALSE(checkpass("letmei", "letmein"));
    EXPECT_FALSE(checkpass("letmeinn", "letmein"));
    EXPECT_FALSE(checkpass("", "letmein"));
    EXPECT_FALSE(checkpass("x", ""));
    EXPECT_TRUE(checkpass("", ""));
    // Exactly 24 characters is always a token, so a plain text of that length never matches.
    const std::string plain24 = "abcdefghijklmnopqrstuvwx";
    EXPECT_FALSE(checkpass(plain24, plain24));
    EXPECT_TRUE(checkpass(plain24 + "y", plain24 + "y"));
}

TEST(ConstantTimeEqual, ComparesLikeEquality)
{
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"a", "a", true},
        {"a", "b", false},
        {"ab", "abab", false},
        {"abab", "ab", false},
        {"", "a", false},
        {"a", "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string(300, 'z'), std::string(300, 'z'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(constanttimeequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
