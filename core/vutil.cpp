#include "core/vutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr std::array<unsigned char, 256> makecasetable()
{
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 'A');
    t['{'] = '[';
    t['|'] = '\\';
    t['}'] = ']';
    t['~'] = '^';
    return t;
}

// Byte -> value 0..63, or -1 for a byte outside the alphabet.
constexpr std::array<std::int8_t, 256> makebase64inverse()
{
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(base64alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr std::array<std::int8_t, 256> base64inverse = makebase64inverse();

inline unsigned char fold(char c) { return irccasetable[static_cast<unsigned char>(c)]; }

// Does the mask piece (no "*" in it) match the text bytes starting at at?
// The caller guarantees at + piece.size() <= text.size().
inline bool piecefits(std::string_view piece, std::string_view text, std::size_t at)
{
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char m = piece[i];
        if (m != '?' && fold(m) != fold(text[at + i])) return false;
    }
    return true;
}

int digitvalue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

bool iswildcard(char c) { return c == '*' || c == '?'; }

// text (mapped through the case table) holds part at position at.
bool partat(std::string_view part, std::string_view text, std::size_t at)
{
    for (std::size_t i = 0; i < part.size(); ++i)
        if (ircupperchar(text[at + i]) != part[i]) return false;
    return true;
}

// part starts somewhere in [from, to] of text.
bool partwithin(std::string_view part, std::string_view text, std::size_t from, std::size_t to)
{
    if (part.empty()) return true;
    for (std::size_t q = from; q <= to; ++q)
        if (partat(part, text, q)) return true;
    return false;
}

}  // namespace

const std::array<unsigned char, 256> irccasetable = makecasetable();

std::string inttostr(std::int64_t value) { return std::to_string(value); }

namespace {

// strtointdef's forms into value, false for a text that holds none. The
// magnitude stops growing past 2^31, so a value of any length lands outside
// the signed 32-bit range on its own side and nothing overflows.
bool scannumber(std::string_view text, std::int64_t& value)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size()) {
        switch (text[i]) {
        case '$':
            base = 16;
            ++i;
            break;
        case '%':
            base = 2;
            ++i;
            break;
        case '&':
            base = 8;
            ++i;
            break;
        default: break;
        }
    }
    if (i >= text.size()) return false;
    constexpr std::int64_t cap = (std::int64_t{1} << 31) + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int d = digitvalue(text[i]);
        if (d >= base) return false;
        magnitude = std::min(magnitude * base + d, cap);
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// The number clamped to lo..hi (within the signed 32-bit range): a value
// past an end, however many digits it has, reads as that end.
std::int64_t readclamped(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t def)
{
    std::int64_t value = 0;
    return scannumber(text, value) ? std::clamp(value, lo, hi) : def;
}

}  // namespace

std::int32_t strtointdef(std::string_view text, std::int32_t def) { return readint(text).value_or(def); }

std::optional<std::int32_t> readint(std::string_view text)
{
    std::int64_t value = 0;
    if (!scannumber(text, value) || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::int32_t readhopcount(std::string_view text)
{
    return static_cast<std::int32_t>(readclamped(text, 1, maxhopcount, 1));
}

std::int64_t readtimestamp(std::string_view text)
{
    // A time past the clock's end is none: as the newest possible time it
    // would win every later comparison of topics or G-line versions.
    std::int64_t value = 0;
    return scannumber(text, value) && value >= 0 && value <= INT32_MAX ? value : 0;
}

std::int32_t readlimit(std::string_view text) { return static_cast<std::int32_t>(readclamped(text, 0, INT32_MAX, 0)); }

std::int64_t readduration(std::string_view text) { return readclamped(text, INT32_MIN, INT32_MAX, 0); }

std::string inttohex(std::uint32_t value, int mindigits)
{
    static constexpr char hexdigits[] = "0123456789ABCDEF";
    char buf[8];
    int n = 0;
    while (value != 0) {
        buf[7 - n] = hexdigits[value & 0xF];
        value >>= 4;
        ++n;
    }
    std::string result;
    if (mindigits > n) result.assign(static_cast<std::size_t>(mindigits - n), '0');
    result.append(buf + 8 - n, static_cast<std::size_t>(n));
    return result;
}

int splitfields(std::string_view text, char sep, tparams& fields)
{
    int count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < static_cast<int>(fields.size())) {
        std::size_t end = text.find(sep, pos);
        if (end == std::string_view::npos) end = text.size();
        fields[count++].assign(text.substr(pos, end - pos));
        pos = end + 1;  // past the separator, or beyond the end
    }
    return count;
}

std::string nexttoken(std::string_view text, char sep, std::size_t& pos)
{
    while (pos < text.size() && text[pos] == sep) ++pos;
    if (pos >= text.size()) {
        pos = text.size();
        return {};
    }
    const std::size_t start = pos;
    std::size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    pos = end;
    return std::string(text.substr(start, end - start));
}

std::string ircupper(std::string_view text)
{
    std::string result(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) result[i] = static_cast<char>(fold(text[i]));
    return result;
}

bool ircequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = a.size(); i-- > 0;)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The mask is cut at its stars into pieces. The first piece must sit at the
// start of the text and the last at its end; the pieces between are placed
// leftmost-first in the room that remains, which is enough for "*" patterns
// (an earlier placement never blocks a later piece that a later placement
// would allow).
bool matchmask(std::string_view mask, std::string_view text)
{
    const std::size_t firststar = mask.find('*');
    if (firststar == std::string_view::npos) return mask.size() == text.size() && piecefits(mask, text, 0);

    const std::size_t laststar = mask.rfind('*');
    const std::string_view head = mask.substr(0, firststar);
    const std::string_view tail = mask.substr(laststar + 1);
    if (head.size() + tail.size() > text.size()) return false;
    if (!piecefits(head, text, 0) || !piecefits(tail, text, text.size() - tail.size())) return false;

    std::size_t lo = head.size();                      // first text byte still free
    const std::size_t hi = text.size() - tail.size();  // end of the free room
    std::size_t p = firststar + 1;
    while (p < laststar) {
        std::size_t next = mask.find('*', p);
        const std::string_view piece = mask.substr(p, next - p);
        p = next + 1;
        if (piece.empty()) continue;
        bool found = false;
        for (std::size_t q = lo; q + piece.size() <= hi; ++q) {
            if (piecefits(piece, text, q)) {
                lo = q + piece.size();
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

std::string inttobase64(std::uint32_t value, int length)
{
    if (length <= 0) return {};
    std::string result(static_cast<std::size_t>(length), 'A');
    for (int i = length - 1; i >= 0; --i) {
        result[static_cast<std::size_t>(i)] = base64alphabet[value & 63];
        value >>= 6;
    }
    return result;
}

std::int32_t base64toint(std::string_view text)
{
    std::uint32_t result = 0;
    for (const char c : text) {
        const int v = base64inverse[static_cast<unsigned char>(c)];
        if (v < 0) return -1;
        result = (result << 6) | static_cast<std::uint32_t>(v);
    }
    return static_cast<std::int32_t>(result);
}

std::string completemask(std::string_view text)
{
    const bool bang = text.find('!') != std::string_view::npos;
    const bool at = text.find('@') != std::string_view::npos;
    const bool hostlike = text.find_first_of("./:") != std::string_view::npos;

    std::string result;
    if (!bang && !at) {
        if (!hostlike)
            result = std::string(text) + "!*@*";
        else
            result = "*!*@" + std::string(text);
    } else if (!bang) {
        result = "*!" + std::string(text);
    } else if (!at) {
        result = std::string(text) + "@*";
    } else {
        result = std::string(text);
    }
    if (!result.empty() && result.front() == '!') result.insert(result.begin(), '*');
    if (!result.empty() && result.back() == '@') result.push_back('*');
    return result;
}

void chdirtoprogram(std::string_view argv0)
{
    const std::size_t slash = argv0.find_last_of("/\\");
    if (slash == std::string_view::npos) return;
    // "/vircd" lives in the root directory.
    const std::string dir = slash == 0 ? std::string("/") : std::string(argv0.substr(0, slash));
    if (::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "unable to change to directory %s: %s\n", dir.c_str(), std::strerror(errno));
        std::exit(EIO);
    }
}

bool writeall(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// ---- Precompiled masks -----------------------------------------------------

std::size_t firstwildcard(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (iswildcard(text[i])) return i + 1;
    return 0;
}

std::size_t lastwildcard(std::string_view text)
{
    for (std::size_t i = text.size(); i > 0; --i)
        if (iswildcard(text[i - 1])) return i;
    return 0;
}

void compilemask(tpremask& premask, std::string_view mask)
{
    // Upper-cased here as well, so a caller's lower-case mask cannot make the
    // filter stricter than matchmask.
    const std::string m = ircupper(mask);
    premask = tpremask{};
    premask.minlength = static_cast<std::size_t>(std::count(m.begin(), m.end(), '?'));

    const std::size_t first = firstwildcard(m);
    if (first == 0) {
        premask.prefix = m;
    } else {
        premask.prefix = m.substr(0, first - 1);
        const std::string_view rest = std::string_view(m).substr(first);
        const std::size_t last = lastwildcard(rest);
        if (last == 0) {
            premask.suffix = rest;
        } else {
            premask.suffix = rest.substr(last);
            std::string_view middle = rest.substr(0, last - 1);
            while (!middle.empty() && iswildcard(middle.front())) middle.remove_prefix(1);
            while (!middle.empty() && iswildcard(middle.back())) middle.remove_suffix(1);
            const std::size_t mfirst = firstwildcard(middle);
            if (mfirst == 0) {
                premask.middle1 = middle;
            } else {
                premask.middle1 = middle.substr(0, mfirst - 1);
                premask.middle2 = middle.substr(lastwildcard(middle));
            }
        }
    }
    premask.minlength +=
        premask.prefix.size() + premask.middle1.size() + premask.middle2.size() + premask.suffix.size();
}

bool matchpremaskci(const tpremask& premask, std::string_view text)
{
    const std::size_t n = text.size();
    if (n < premask.minlength) return false;
    const std::size_t plen = premask.prefix.size();
    const std::size_t m1 = premask.middle1.size();
    const std::size_t m2 = premask.middle2.size();
    const std::size_t slen = premask.suffix.size();
    // minlength covers all four parts, so none of these bounds underflows.
    if (!partat(premask.prefix, text, 0)) return false;
    if (!partat(premask.suffix, text, n - slen)) return false;
    if (!partwithin(premask.middle1, text, plen, n - slen - m2 - m1)) return false;
    return partwithin(premask.middle2, text, plen + m1, n - slen - m2);
}
