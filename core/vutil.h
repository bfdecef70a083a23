// Small text and number helpers shared by every unit of the server: the
// parameter array of a parsed line, field splitting, the rfc1459 case
// mapping with case-insensitive equality and wildcard matching, the P10
// base64 coding of numerics, ban-mask completion, decimal and hexadecimal
// conversion and flag-word helpers.
//
// Nothing here keeps state. Texts are byte strings (bytes, not characters).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A parsed line: [0] is the source (or a configuration line's kind letter),
// [1] onward the parameters (or the fields).
using tparams = std::array<std::string, 31>;

// ---- Numbers ---------------------------------------------------------------

std::string inttostr(std::int64_t value);

// The integer the text holds, else def. Leading blanks and tabs are skipped;
// an optional sign, then an optional base prefix ("$" hex, "%" binary,
// "&" octal) and at least one digit; nothing may follow. A value outside the
// signed 32-bit range gives def.
std::int32_t strtointdef(std::string_view text, std::int32_t def);

// The integer the text holds in strtointdef's forms; none where strtointdef
// gives its def.
std::optional<std::int32_t> readint(std::string_view text);

// ---- Counts and times from server lines ------------------------------------
// Every count and time another server sends that is stored or summed is read
// by one of these, which bounds it: a count or span past either end of its
// range, of any length, reads as that end, and a time outside the clock as
// none. So nothing stored from a line overflows in the sums made on it (a
// hop count + 1, a timestamp against the clock, a G-line's expiry from its
// duration), and what is relayed stays a number every peer reads. (RPING's
// stamps and results are neither: they are passed on as text, and the one
// difference made of them is in floating point and checked before it
// becomes an integer.)

// No path through a network of 4096 server numerics is longer.
constexpr std::int32_t maxhopcount = 4096;

// A hop count: the number (strtointdef's forms) clamped to 1..maxhopcount; a
// text that is no number counts as 1.
std::int32_t readhopcount(std::string_view text);

// A timestamp (seconds of a signed 32-bit clock): the number 0..2147483647;
// 0 (none) for anything else, negatives and later times included.
std::int64_t readtimestamp(std::string_view text);

// A channel user limit: the number clamped to 0..2147483647; 0 (none) for a
// text that is no number, and for negatives.
std::int32_t readlimit(std::string_view text);

// A span of seconds from now, either way (a G-line's time to expiry): the
// number clamped to the signed 32-bit range, as far as that clock reaches;
// 0 for a text that is no number.
std::int64_t readduration(std::string_view text);

// Upper-case hexadecimal, zero-padded on the left to at least mindigits
// digits (0 with 0 digits gives the empty text).
std::string inttohex(std::uint32_t value, int mindigits);

// ---- Splitting -------------------------------------------------------------

// Splits text at every sep byte into fields[0..], keeping empty fields
// (a trailing separator adds none; the empty text has no fields). At most 31
// fields; the rest of the text is dropped. Entries from the returned count on
// are left untouched. Returns the number of fields stored.
int splitfields(std::string_view text, char sep, tparams& fields);

// The next token of text at or after pos (a 0-based index; start with 0):
// separators are skipped, the token runs to the next separator or the end,
// and pos is left on the separator that ended it (or at text.size()).
// At the end of the text the token is empty.
std::string nexttoken(std::string_view text, char sep, std::size_t& pos);

// Calls f(item) for each item of a comma-separated list in order, as views
// into list, empty items (",," or a trailing comma) included; f returns false
// to stop the walk. False exactly when f stopped it.
template <class F>
bool forcommalist(std::string_view list, F&& f)
{
    for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t end = list.find(',', pos);
        if (end == std::string_view::npos) end = list.size();
        if (!f(list.substr(pos, end - pos))) return false;
        pos = end + 1;
    }
    return true;
}

// ---- rfc1459 case mapping --------------------------------------------------

// a-z fold to A-Z and { | } ~ to [ \ ] ^; every other byte maps to itself.
extern const std::array<unsigned char, 256> irccasetable;

inline char ircupperchar(char c) { return static_cast<char>(irccasetable[static_cast<unsigned char>(c)]); }

std::string ircupper(std::string_view text);

// Same length and equal byte by byte through the case table.
bool ircequal(std::string_view a, std::string_view b);

// Wildcard match through the case table: "*" is any run of bytes (possibly
// empty), "?" exactly one byte, anything else itself. The whole text must be
// matched. Runs in O(mask x text) time without recursion or allocation.
bool matchmask(std::string_view mask, std::string_view text);

// 1-based position of the first (last) "*" or "?", 0 when there is none.
std::size_t firstwildcard(std::string_view text);
std::size_t lastwildcard(std::string_view text);

// A wildcard mask reduced to its fixed parts, for rejecting texts before the
// full matchmask: a text it rejects can never match the mask, so callers run
// matchmask on what passes. Parts are kept whole, whatever their length.
struct tpremask {
    std::string prefix;         // before the first wildcard (the whole mask without one)
    std::string middle1;        // first fixed run between the outer wildcards
    std::string middle2;        // last fixed run between them (empty with fewer than two)
    std::string suffix;         // after the last wildcard
    std::size_t minlength = 0;  // the four parts plus one byte per "?"
};

// Compiles mask (IRC case; it is upper-cased here too) into premask.
void compilemask(tpremask& premask, std::string_view mask);

// The quick filter: false only when text cannot match the compiled mask.
bool matchpremaskci(const tpremask& premask, std::string_view text);

// ---- Flag words ------------------------------------------------------------

constexpr bool hasflags(std::uint32_t value, std::uint32_t mask) { return (value & mask) == mask; }
constexpr void setflags(std::uint32_t& value, std::uint32_t mask) { value |= mask; }
constexpr void clearflags(std::uint32_t& value, std::uint32_t mask) { value &= ~mask; }

// ---- P10 base64 ------------------------------------------------------------

// "A".."Z", "a".."z", "0".."9", "[", "]" stand for 0..63.
inline constexpr char base64alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";

// Exactly length characters, last character lowest; bits that do not fit are
// dropped. A length of 0 or less gives the empty text.
std::string inttobase64(std::uint32_t value, int length);

// The number the text encodes (low 32 bits kept), or -1 when a byte is not in
// the alphabet. The empty text gives 0. Callers pass at most 6 characters.
std::int32_t base64toint(std::string_view text);

// ---- Masks and start-up ----------------------------------------------------

// Completes a nick, host, user@host or nick!user text to nick!user@host,
// filling the missing parts with "*".
std::string completemask(std::string_view text);

// Makes the directory of the program file (argv0, as started) the working
// directory; a path without "/" or "\" leaves it unchanged. Ends the process
// with EIO when the change fails.
void chdirtoprogram(std::string_view argv0);

// Writes all of data to fd, going on after interrupted writes; false on a
// write error (part of data may be written then).
bool writeall(int fd, std::string_view data);
