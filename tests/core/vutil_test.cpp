/*
 * Unit tests for the string and number helpers: IRC case folding, wildcard matching, P10 base64
 * numerics, field and token splitting, bounded number parsing, hex output, flag bits, mask
 * completion, changing to the program's directory and the precompiled mask filter. Most tests are
 * tables of inputs and expected results, run in a loop that names the failing input. The
 * precompiled-mask tests pair compilemask and matchpremaskci with matchmask. The filter may pass
 * texts the full match rejects, but it must not reject one the full match accepts. A table, parts
 * over 255 bytes and twenty thousand generated pairs check this.
 */
#include "core/vutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// ---- Case mapping ----------------------------------------------------------

TEST(CaseMapping, FoldsRfc1459Specials)
{
    // Braces, bar and tilde fold to brackets, backslash and caret, in the same way that letters
    // fold to capitals.
    EXPECT_EQ(ircupper("nick{a}|b~"), "NICK[A]\\B^");
    // Backquote, bytes from 127 up and the upper-case specials map to themselves.
    EXPECT_EQ(ircupper("`\x7f\xe4[\\]^"), "`\x7f\xe4[\\]^");
    // Empty input gives empty output.
    EXPECT_EQ(ircupper(""), "");
}

TEST(CaseMapping, EqualityFoldsBothWaysAndComparesLengths)
{
    struct Case {
        std::string a, b;
        bool equal;
    };
    // {"a","A "} differs only by a trailing byte, so folding equal bytes is not enough and lengths
    // must match. The "s" suffix on the last pair keeps the zero byte inside a three-byte string,
    // so the comparison must run past it rather than stop there.
    const Case cases[] = {
        {"[\\]^", "{|}~", true},  {"{|}~", "[\\]^", true}, {"Nick", "nICK", true}, {"a", "A ", false}, {"", "", true},
        {"", "a", false},         {"ab", "ac", false},     {"`", "@", false},  // backquote is not folded
        {"\xe4", "\xc4", false},                                               // nor are bytes above 127
        {"x\0y"s, "X\0Y"s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ircequal(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(CaseMapping, FoldedNamesGiveOneHashKey)
{
    // Nick and channel tables key on the upper-cased name, so every spelling
    // that ircequal accepts must produce identical key bytes.
    EXPECT_EQ(ircupper("#chan{x}"), ircupper("#CHAN[X]"));
    EXPECT_EQ(ircupper("a|~"), ircupper("A\\^"));
    // Backquote and at-sign stay distinct keys, in line with backquote not being folded by
    // ircequal.
    EXPECT_NE(ircupper("a`"), ircupper("a@"));
}

// ---- Wildcard matching -----------------------------------------------------

TEST(MatchMask, Table)
{
    struct Case {
        std::string mask, text;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*", "anything", true},
        {"**", "", true},
        {"", "", true},
        {"", "x", false},
        {"a?c", "ABC", true},
        {"a?c", "AC", false},
        {"?", "", false},
        {"nick{a}", "NICK[A]", true},
        {"NICK[A]", "nick{a}", true},
        {"*ab*b*", "xab", false},
        {"*ab*b*", "xabzb", true},
        {"a*", "a", true},
        {"a*", "ba", false},
        {"*a", "ab", false},
        {"*a", "ba", true},
        {"a*b", "ab", true},
        {"a*b", "aXb", true},
        {"a*b", "aXbc", false},
        {"ab*ba", "aba", false},  // head and tail may not overlap
        {"ab*ba", "abba", true},
        {"*!*@*.example.com", "nick!user@host.example.com", true},
        {"*!*@*.example.com", "nick!user@example.com", false},
        {"*.b*c", "x.bc.bd", false},
        {"*?*?*", "a", false},
        {"*?*?*", "ab", true},
        {"a*b*c*d", "abcd", true},
        {"a*b*c*d", "acbd", false},
        {"*a*", "bbb", false},
        {"???", "abc", true},
        {"???", "abcd", false},
    };
    // The message names the mask and text, so a failing row can be found in the table.
    for (const auto& c : cases)
        EXPECT_EQ(matchmask(c.mask, c.text), c.match) << "mask \"" << c.mask << "\" text \"" << c.text << '"';
}

TEST(MatchMask, ByteOneInTextIsAnOrdinaryByte)
{
    // A byte 1 in the text must neither end the text early nor start it anew.
    EXPECT_FALSE(matchmask("a*",
                           "x\x01"
                           "a"));
    EXPECT_FALSE(matchmask("*a",
                           "a\x01"
                           "x"));
    // The mask has no star, so it must cover the whole text. An "a" that follows a byte 1 in
    // mid-text is not a fresh start.
    EXPECT_FALSE(matchmask("a",
                           "\x01"
                           "a\x01"));
    // "?" takes a byte 1 like any other byte.
    EXPECT_TRUE(matchmask("x?a",
                          "x\x01"
                          "a"));
    // A byte 1 in the mask is a literal that must meet a byte 1 in the text.
    EXPECT_TRUE(matchmask("*\x01*",
                          "ab\x01"
                          "cd"));
    // A leading byte 1 in the mask is matched literally, so the next case, where the text lacks
    // it, fails.
    EXPECT_TRUE(
        matchmask("\x01"
                  "a*",
                  "\x01"
                  "ab"));
    EXPECT_FALSE(
        matchmask("\x01"
                  "a*",
                  "ab"));
}

TEST(MatchMask, LongTextsWithManyStars)
{
    // Backtracking matchers blow up on these; this one is O(mask x text).
    const std::string text(5000, 'a');
    // Forty "*a" pairs give an 80-byte mask, so the work is about 80 x 5000 steps.
    std::string mask;
    for (int i = 0; i < 40; ++i) mask += "*a";
    EXPECT_TRUE(matchmask(mask + "*", text));
    EXPECT_FALSE(matchmask(mask + "*b", text));
    // The star plus 4999 "?" needs at least 4999 bytes, so the star takes one byte of the 5000.
    // With 5001 "?" the mask needs more bytes than the text holds.
    EXPECT_TRUE(matchmask("*" + std::string(4999, '?'), text));
    EXPECT_FALSE(matchmask("*" + std::string(5001, '?'), text));
    // Folding makes the final "A" meet the text's "a".
    EXPECT_TRUE(matchmask("*A", text));
    // A literal mask one byte longer than the text must fail even though the text is a prefix of
    // it.
    EXPECT_FALSE(matchmask(text + "a", text));
}

// ---- P10 base64 ------------------------------------------------------------

TEST(Base64, Table)
{
    struct Case {
        std::uint32_t value;
        int length;
        const char* text;
    };
    // Each character carries six bits, most significant first. For example, 64 in two characters
    // is 1*64+0, giving "BA". In one character only the low six bits of 64 remain, which are zero,
    // giving "A". A length of zero or below gives an empty string. Five "]" hold 30 one-bits,
    // which is 1073741823.
    const Case cases[] = {
        {0, 1, "A"},
        {63, 1, "]"},
        {64, 1, "A"},  // bits that do not fit are dropped
        {4095, 2, "]]"},
        {1, 2, "AB"},
        {64, 2, "BA"},
        {26, 1, "a"},
        {62, 1, "["},
        {262143, 3, "]]]"},
        {5, 3, "AAF"},       // short client numeric
        {4095, 2, "]]"},     // extended server numeric
        {262143, 3, "]]]"},  // extended client numeric
        {1073741823, 5, "]]]]]"},
        {12345, 0, ""},
        {12345, -2, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inttobase64(c.value, c.length), c.text) << c.value << "/" << c.length;
}

TEST(Base64, RoundTripInBothNumericForms)
{
    // Short form: server 1 char (0..63), client 2 chars (0..4095);
    // extended: server 2 chars (0..4095), client 3 chars (0..262143).
    const struct {
        int length;
        std::uint32_t max;
    } forms[] = {{1, 63}, {2, 4095}, {3, 262143}};
    for (const auto& f : forms) {
        // Values above the form's maximum are skipped, so 64 is not tried in the one-character
        // form, whose range ends at 63.
        for (std::uint32_t v : {0u, 1u, 63u, 64u, f.max / 2, f.max}) {
            if (v > f.max) continue;
            const std::string t = inttobase64(v, f.length);
            // The length is asserted first so that a short or long encoding stops this form rather
            // than decoding a wrong-sized string.
            ASSERT_EQ(t.size(), static_cast<std::size_t>(f.length));
            EXPECT_EQ(base64toint(t), static_cast<std::int32_t>(v)) << t;
        }
    }
    // A combined extended numeric reads as server and client parts.
    const std::string full = inttobase64(4094, 2) + inttobase64(262000, 3);
    EXPECT_EQ(base64toint(full.substr(0, 2)), 4094);
    EXPECT_EQ(base64toint(full.substr(2)), 262000);
}

TEST(Base64, Decoding)
{
    EXPECT_EQ(base64toint("AB"), 1);
    // An empty string decodes to 0, not to the error value.
    EXPECT_EQ(base64toint(""), 0);
    // A single byte outside the alphabet, such as backslash, space or 0xFF, makes the whole decode
    // return -1, even after a valid "A".
    EXPECT_EQ(base64toint("A\\"), -1);
    EXPECT_EQ(base64toint("A "), -1);
    EXPECT_EQ(base64toint("\xff"), -1);
    // Five "]" decode to 30 one-bits, the largest value that fits in five characters.
    EXPECT_EQ(base64toint("]]]]]"), (1 << 30) - 1);
}

// ---- Splitting -------------------------------------------------------------

TEST(SplitFields, Table)
{
    struct Case {
        std::string text;
        std::vector<std::string> fields;
    };
    // A trailing separator adds no empty field, so "a:b:" gives two fields. A leading separator
    // does add one, so ":a" gives "" and "a". A lone ":" gives one empty field, "::" gives two,
    // and empty text gives none.
    const Case cases[] = {
        {"a::b", {"a", "", "b"}}, {"a:b:", {"a", "b"}}, {":a", {"", "a"}}, {":", {""}}, {"::", {"", ""}}, {"", {}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        tparams p;
        const int n = splitfields(c.text, ':', p);
        // The count is asserted before p is indexed, so the loop below reads only fields that were
        // set.
        ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.text;
        for (int i = 0; i < n; ++i) EXPECT_EQ(p[i], c.fields[i]) << c.text << " field " << i;
    }
}

TEST(SplitFields, StopsAfter31FieldsAndLeavesTheRestUntouched)
{
    std::string text;
    // This builds "0:1:...:39", forty fields, more than splitfields takes.
    for (int i = 0; i < 40; ++i) text += (i ? ":" : "") + std::to_string(i);
    tparams p;
    // Splitting stops at 31 fields, and the 31st holds just "30" with nothing after it joined on.
    EXPECT_EQ(splitfields(text, ':', p), 31);
    EXPECT_EQ(p[0], "0");
    EXPECT_EQ(p[30], "30");  // the rest is dropped, not appended

    // Slots past the returned count are not cleared, so callers must read only the first n
    // entries.
    tparams q;
    q[2] = "old";
    EXPECT_EQ(splitfields("x:y", ':', q), 2);
    EXPECT_EQ(q[2], "old");
}

TEST(NextToken, WalksTokensSkippingRunsOfSeparators)
{
    // The string is indexed 0-12: "a" is at 2, "bb" at 4-5, "ccc" at 9-11, and a final space is at
    // 12.
    const std::string text = "  a bb   ccc ";
    std::size_t pos = 0;
    EXPECT_EQ(nexttoken(text, ' ', pos), "a");
    // After a token, pos points at the separator that ended it, here index 3. Leading separators
    // are skipped on the next call.
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(nexttoken(text, ' ', pos), "bb");
    EXPECT_EQ(nexttoken(text, ' ', pos), "ccc");
    EXPECT_EQ(pos, 12u);
    // With only separators left, the result is empty and pos moves to the end (13). Calls after
    // that stay empty.
    EXPECT_EQ(nexttoken(text, ' ', pos), "");
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(nexttoken(text, ' ', pos), "");

    std::size_t p2 = 0;
    // With no separator after "#b", pos ends at the string's size, 5.
    EXPECT_EQ(nexttoken("#a,#b", ',', p2), "#a");
    EXPECT_EQ(nexttoken("#a,#b", ',', p2), "#b");
    EXPECT_EQ(p2, 5u);
}

// ---- Numbers ---------------------------------------------------------------

TEST(StrToIntDef, Table)
{
    struct Case {
        const char* text;
        std::int32_t expected;
    };
    // Default 7 is returned for empty, blank, sign-only or prefix-only text, for any trailing byte
    // (even a space), and for values outside the 32-bit signed range. "$" reads hex, "%" binary
    // and "&" octal, so "&8" and "%102" fail. Leading whitespace and a sign are accepted, and
    // "-$10" gives -16. "007" is decimal 7, not octal.
    const Case cases[] = {
        {"12x", 7},
        {" -5", -5},
        {"$1F", 31},
        {"$1f", 31},
        {"%101", 5},
        {"&17", 15},
        {"\t+42", 42},
        {"", 7},
        {"  ", 7},
        {"-", 7},
        {"$", 7},
        {"12 ", 7},
        {"1.5", 7},
        {"%102", 7},
        {"&8", 7},
        {"0", 0},
        {"007", 7},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 7},
        {"-2147483649", 7},
        {"99999999999999999999", 7},
        {"-99999999999999999999", 7},
        {"$FFFFFFFFFFFFFFFFFFFF", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(strtointdef(c.text, 7), c.expected) << '"' << c.text << '"';
}

// Every count and time from a server line, at and past the ends of its range:
// a count or span past an end, of any length, reads as that end; a time
// past the clock's end is none.
TEST(ServerLineNumbers, AreBoundedBeforeUse)
{
    // Each row gives the text and the four expected readings. Hop counts fall in 1..4096, so
    // "4097" reads 4096, and zero, negative and unreadable text read 1. A timestamp reads 0 when
    // it is negative, past 2147483647 or unreadable. A limit stays within 0..2147483647. A
    // duration keeps negatives down to the 32-bit minimum, and unreadable text reads 0.
    struct {
        std::string text;
        std::int32_t hops;
        std::int64_t timestamp;
        std::int32_t limit;
        std::int64_t seconds;
    } cases[] = {
        {"-99999999999999999999", 1, 0, 0, -2147483647 - 1},
        {"-2147483649", 1, 0, 0, -2147483647 - 1},
        {"-2147483648", 1, 0, 0, -2147483647 - 1},
        {"-1", 1, 0, 0, -1},
        {"0", 1, 0, 0, 0},
        {"1", 1, 1, 1, 1},
        {"4096", 4096, 4096, 4096, 4096},
        {"4097", 4096, 4097, 4097, 4097},
        {"1700000000", 4096, 1700000000, 1700000000, 1700000000},
        {"2147483647", 4096, 2147483647, 2147483647, 2147483647},
        {"2147483648", 4096, 0, 2147483647, 2147483647},
        {"4294967296", 4096, 0, 2147483647, 2147483647},
        {"99999999999999999999", 4096, 0, 2147483647, 2147483647},
        {"99999999999999999999999999", 4096, 0, 2147483647, 2147483647},
        {"$FFFFFFFFFFFFFFFFFFFF", 4096, 0, 2147483647, 2147483647},
        {"+86400", 4096, 86400, 86400, 86400},
        {"", 1, 0, 0, 0},
        {"x", 1, 0, 0, 0},
        {"12x", 1, 0, 0, 0},
        {"99999999999999999999x", 1, 0, 0, 0},
        {"-", 1, 0, 0, 0},
        {"$", 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readhopcount(c.text), c.hops) << '"' << c.text << '"';
        EXPECT_EQ(readtimestamp(c.text), c.timestamp) << '"' << c.text << '"';
        EXPECT_EQ(readlimit(c.text), c.limit) << '"' << c.text << '"';
        EXPECT_EQ(readduration(c.text), c.seconds) << '"' << c.text << '"';
    }
}

TEST(IntToHex, Table)
{
    // The width is a minimum that pads with zeros: 0xABC at width 2 still gives all three digits,
    // and 0 at width 0 gives an empty string. Digits are upper case.
    EXPECT_EQ(inttohex(255, 4), "00FF");
    EXPECT_EQ(inttohex(0, 0), "");
    EXPECT_EQ(inttohex(0, 2), "00");
    EXPECT_EQ(inttohex(0xDEADBEEF, 0), "DEADBEEF");
    EXPECT_EQ(inttohex(0xABC, 2), "ABC");
    EXPECT_EQ(inttostr(-12), "-12");
    EXPECT_EQ(inttostr(0), "0");
}

TEST(Flags, SetClearTest)
{
    std::uint32_t v = 0;
    setflags(v, 0x5);
    EXPECT_TRUE(hasflags(v, 0x1));
    EXPECT_TRUE(hasflags(v, 0x5));
    EXPECT_FALSE(hasflags(v, 0x3));  // every bit of the mask must be set
    // Clearing 0x4 from 0x5 leaves only bit 0x1 set.
    clearflags(v, 0x4);
    EXPECT_EQ(v, 0x1u);
}

// ---- Masks -----------------------------------------------------------------

TEST(CompleteMask, Table)
{
    struct Case {
        const char* text;
        const char* mask;
    };
    // In these cases a text without "!" or "@" becomes the nick if it is a plain word, and the
    // host if it holds a dot or colon. Any missing or empty part becomes "*", so "user@" gives
    // host "*" and "!user@host" gives nick "*".
    const Case cases[] = {
        {"nick", "nick!*@*"},
        {"10.1.2.3", "*!*@10.1.2.3"},
        {"::1", "*!*@::1"},
        {"10.0.0.0/8", "*!*@10.0.0.0/8"},
        {"user@host", "*!user@host"},
        {"nick!user", "nick!user@*"},
        {"!user@host", "*!user@host"},
        {"user@", "*!user@*"},
        {"n!u@h", "n!u@h"},
        {"", "*!*@*"},
    };
    for (const auto& c : cases) EXPECT_EQ(completemask(c.text), c.mask) << '"' << c.text << '"';
}

// ---- Program directory -----------------------------------------------------

TEST(ChdirToProgram, MovesIntoTheProgramDirectory)
{
    // The working directory is saved so it can be restored at the end, so that later tests in this
    // process do not run inside the temporary directory.
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    char dir[] = "/tmp/vutiltestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);

    // The file "vircd" is never created, so only the directory part of the path is used.
    chdirtoprogram(std::string(dir) + "/vircd");
    char now[PATH_MAX];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, dir);

    chdirtoprogram("vircd");  // no directory part: stays
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, dir);

    // The temporary directory is removed only after leaving it.
    ASSERT_EQ(chdir(saved), 0);
    rmdir(dir);
}

TEST(ChdirToProgramDeathTest, FailingChangeEndsWithIoError)
{
    // The call runs in a child process. The exit code must be EIO, and the empty pattern accepts
    // any output.
    EXPECT_EXIT(chdirtoprogram("/nonexistent-vutil-dir/vircd"), testing::ExitedWithCode(EIO), "");
}

// ---- Wildcard positions and precompiled masks ----------------------------

TEST(Wildcards, FirstAndLastPositions)
{
    // Positions are one-based with 0 meaning no wildcard: in "a?c*" the "?" at index 1 gives 2 and
    // the "*" at index 3 gives 4.
    const std::vector<std::tuple<std::string, std::size_t, std::size_t>> cases = {
        {"", 0, 0}, {"abc", 0, 0}, {"*", 1, 1}, {"a?c*", 2, 4}, {"ab*", 3, 3}, {"?bc", 1, 1}};
    for (const auto& [text, first, last] : cases) {
        EXPECT_EQ(firstwildcard(text), first) << text;
        EXPECT_EQ(lastwildcard(text), last) << text;
    }
}

// ---- Precompiled masks -----------------------------------------------------

TEST(Premask, PartsOfAFourPartMask)
{
    tpremask p;
    compilemask(p, "A*B*C*D");
    EXPECT_EQ(p.prefix, "A");
    EXPECT_EQ(p.middle1, "B");
    EXPECT_EQ(p.middle2, "C");
    EXPECT_EQ(p.suffix, "D");
    // minlength counts the four fixed bytes. Stars add nothing.
    EXPECT_EQ(p.minlength, 4u);
    EXPECT_TRUE(matchpremaskci(p, "ABXCYD"));
    EXPECT_TRUE(matchmask("A*B*C*D", "ABXCYD"));
    // A quick filter only: this passes it and fails the full match.
    EXPECT_TRUE(matchpremaskci(p, "AXCXBXXD"));
    EXPECT_FALSE(matchmask("A*B*C*D", "AXCXBXXD"));
}

TEST(Premask, PartsOfOtherShapes)
{
    struct shape {
        std::string mask, prefix, middle1, middle2, suffix;
        std::size_t minlength;
    };
    // minlength counts fixed bytes plus one for each "?". "*!*@*.EXAMPLE" gives 1+1+8=10, and
    // "A*?X?*B" gives A, ?, X, ? and B, which is 5. Lower-case masks are stored upper-cased, as
    // "ab*cd" shows. For "*X*Y*Z*" only X and Z are counted, so minlength is 2.
    const std::vector<shape> shapes = {
        {"NICK", "NICK", "", "", "", 4},
        {"*", "", "", "", "", 0},
        {"*!*@*.EXAMPLE", "", "!", "@", ".EXAMPLE", 10},
        {"A?B", "A", "", "", "B", 3},
        {"A**?*B", "A", "", "", "B", 3},
        {"A*?X?*B", "A", "X", "", "B", 5},
        {"ab*cd", "AB", "", "", "CD", 4},
        {"*X*Y*Z*", "", "X", "Z", "", 2},  // inner runs are not kept
    };
    for (const shape& s : shapes) {
        tpremask p;
        compilemask(p, s.mask);
        EXPECT_EQ(p.prefix, s.prefix) << s.mask;
        EXPECT_EQ(p.middle1, s.middle1) << s.mask;
        EXPECT_EQ(p.middle2, s.middle2) << s.mask;
        EXPECT_EQ(p.suffix, s.suffix) << s.mask;
        EXPECT_EQ(p.minlength, s.minlength) << s.mask;
    }
}

TEST(Premask, RejectsWhatCannotMatch)
{
    const std::vector<std::pair<std::string, std::string>> rejected = {
        {"NICK*", "NIC"},        // shorter than the fixed parts
        {"A*B", "XAB"},          // prefix not at the start
        {"A*B", "ABX"},          // suffix not at the end
        {"A*MID*B", "AMIB"},     // too short for the middle
        {"A*MID*B", "AXXXXXB"},  // middle part nowhere
        {"A?C", "AC"},           // "?" needs a byte
    };
    for (const auto& [mask, text] : rejected) {
        tpremask p;
        compilemask(p, mask);
        // Both matchers must reject these, so the filter rejects nothing here that the full match
        // would accept.
        EXPECT_FALSE(matchpremaskci(p, text)) << mask << " " << text;
        EXPECT_FALSE(matchmask(mask, text)) << mask << " " << text;
    }
}

// Every text the full match accepts must pass the filter.
void expectfilterholds(const std::string& mask, const std::string& text)
{
    tpremask p;
    compilemask(p, mask);
    // Only pairs that the full match accepts are checked. Other pairs pass whether or not the
    // filter rejects them.
    if (matchmask(mask, text)) {
        EXPECT_TRUE(matchpremaskci(p, text)) << "mask " << mask << " text " << text;
    }
}

TEST(Premask, NeverRejectsAFullMatchOnATableOfCases)
{
    // These rows aim at edges: a lower-case mask against folded text, texts of exactly minlength
    // bytes ("AB*BC" on "ABBC"), and parts whose bytes overlap their neighbours ("A*BC*CD*D" on
    // "ABCCDD").
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NICK", "nick"},
        {"nick{a}", "NICK[A]"},  // rfc1459 folding, mask in lower case
        {"*", ""},
        {"", ""},
        {"*!*@*", "n!u@h"},
        {"*!*@*.example.com", "nick!user@host.example.com"},
        {"?*?", "ab"},
        {"A*B*C*D", "ABCD"},
        {"A*B*C*D", "ABXCYD"},
        {"A*BC*CD*D", "ABCCDD"},
        {"AB*BC", "ABBC"},
        {"*A*A*", "AA"},
        {"A*?X?*B", "AYXYB"},
        {"*x*y*", "xy"},
        {"*\x01*", "\x01"},
    };
    for (const auto& [mask, text] : cases) {
        ASSERT_TRUE(matchmask(mask, text)) << mask << " " << text;
        expectfilterholds(mask, text);
    }
}

// n bytes that never repeat within 26, so a part cut short or shifted no
// longer lines up with the text.
std::string run(std::size_t n, char first)
{
    // Each byte steps through the alphabet from first and wraps after Z, so run(3, 'Y') is "YZA".
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + (first - 'A' + i) % 26);
    return s;
}

TEST(Premask, NeverRejectsAFullMatchWithPartsLongerThan255Bytes)
{
    // Each part is 300 or 280 bytes, past what a one-byte length could hold.
    const std::string p300 = run(300, 'P');
    const std::string m300 = run(300, 'M');
    const std::string n280 = run(280, 'N');
    const std::string s300 = run(300, 'S');
    const std::string x = "xyz";
    // The cases put long parts in each slot: prefix, suffix, both, one or two middles, and around
    // "?". The 400-byte case is a whole literal mask, and the last case has a "?" between two
    // 256-byte runs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {p300 + "*", p300 + x},
        {"*" + s300, x + s300},
        {"*" + s300, s300},
        {p300 + "*" + s300, p300 + x + s300},
        {"A*" + m300 + "*Z", "A" + x + m300 + x + "Z"},
        {"A*" + m300 + "*" + n280 + "*Z", "A" + m300 + x + n280 + "Z"},
        {"*" + m300 + "*?*" + n280 + "*", m300 + "q" + n280},
        {"?*" + m300 + "*" + n280 + "*?", "a" + m300 + n280 + "z"},
        {ircupper(run(400, 'A')), run(400, 'A')},
        {run(256, 'A') + "?" + run(256, 'B'), run(256, 'A') + "!" + run(256, 'B')},
    };
    for (const auto& [mask, text] : cases) {
        ASSERT_TRUE(matchmask(mask, text)) << mask.size() << " " << text.size();
        tpremask p;
        compilemask(p, mask);
        EXPECT_TRUE(matchpremaskci(p, text)) << "mask of " << mask.size() << " bytes, text of " << text.size();
    }
    // The long parts are kept whole, so a difference 300 bytes from the end
    // still rejects.
    tpremask p;
    compilemask(p, "*" + s300);
    // The text differs from the suffix only in its first byte, 300 bytes from the end, and the
    // filter must still reject it.
    EXPECT_FALSE(matchpremaskci(p, "T" + s300.substr(1)));
    compilemask(p, p300 + "*");
    // The text differs from the prefix only at its 300th byte.
    EXPECT_FALSE(matchpremaskci(p, p300.substr(0, 299) + "!x"));
}

TEST(Premask, NeverRejectsAFullMatchOnGeneratedMasks)
{
    // Small alphabets make matches frequent; every accepted pair is checked.
    std::mt19937 rng(20240611);
    // "*" appears twice to make stars more frequent. The fixed seed makes the same 20000 pairs run
    // each time.
    const std::string maskchars = "ab{[*?*";
    const std::string textchars = "aAb[{";
    int matches = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string mask, text;
        // Masks are 0-8 bytes and texts 0-9, short enough that many pairs match.
        const int ml = static_cast<int>(rng() % 9);
        const int tl = static_cast<int>(rng() % 10);
        for (int k = 0; k < ml; ++k) mask += maskchars[rng() % maskchars.size()];
        for (int k = 0; k < tl; ++k) text += textchars[rng() % textchars.size()];
        if (matchmask(mask, text)) ++matches;
        expectfilterholds(mask, text);
        // The loop stops at the first failure instead of reporting thousands.
        if (HasFailure()) return;
    }
    // At least 1000 matches are required, so the filter check cannot pass just because almost
    // nothing matched.
    EXPECT_GT(matches, 1000);
}

}  // namespace
