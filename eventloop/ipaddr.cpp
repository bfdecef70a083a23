/*
 * Converts between tbinip values and their text forms. Dotted quads are read strictly part by part
 * through parseipv4part; IPv6 text is split on colons into groups with at most one gap, an
 * optional dotted tail, and ip6tostr writes the shortest form back. strtobinip picks IPv6 by the
 * presence of a colon and stores IPv4 values in network order, which binipstr reads back through
 * the first four bytes of the overlay. comparebinip and converttov4 work on the raw bytes.
 */
#include "eventloop/ipaddr.h"

#include <algorithm>
#include <cstring>

namespace {

// A well-formed dotted quad: exactly four valid parts. Unlike parseipv4 this
// tells the zero address (also written 0.0.0.00 and the like) from garbage.
bool readipv4(std::string_view text, uint32_t& out)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        std::string_view part = text;
        if (i < 3) {
            // The first three parts end at a dot; the fourth is the rest, so an extra dot lands
            // there and fails the digit check.
            size_t dot = text.find('.');
            if (dot == std::string_view::npos) return false;
            part = text.substr(0, dot);
            text.remove_prefix(dot + 1);
        }
        int n = parseipv4part(part);
        if (n < 0) return false;
        value = (value << 8) | static_cast<uint32_t>(n);
    }
    out = value;
    return true;
}

// One IPv6 group: any number of hex digits, empty is 0, at most ffff.
bool readgroup(std::string_view text, uint16_t& out)
{
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * 16 + static_cast<uint32_t>(digit);
        // Checked after every digit, so leading zeros pass ("0ffff") while a fifth significant
        // digit fails.
        if (value > 0xffff) return false;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

void appenddotted(std::string& out, const uint8_t* b)
{
    for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(b[i]);
    }
}

}  // namespace

int parseipv4part(std::string_view text)
{
    if (text.empty()) return -1;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        // Checked per digit, so a long text fails as soon as it passes 255 and never overflows.
        if (value > 255) return -1;
    }
    // "0" and "00" give 0, while "01" is rejected.
    if (text[0] == '0' && value != 0) return -1;
    return value;
}

uint32_t parseipv4(std::string_view text)
{
    uint32_t value = 0;
    return readipv4(text, value) ? value : 0;
}

bool strtobinip(std::string_view text, tbinip& out)
{
    out = tbinip();
    if (text.find(':') != std::string_view::npos) {
        if (!strtoip6(text, out.ip6)) return false;
        out.family = AF_INET6;
        return true;
    }
    uint32_t value;
    if (!readipv4(text, value)) return false;
    // readipv4 yields host order; htonl stores it the way ip is kept.
    out.ip = htonl(value);
    out.family = AF_INET;
    return true;
}

std::string binipstr(const tbinip& a)
{
    std::string out;
    // ip overlays the first four bytes of ip6, which already hold the dotted parts in order.
    if (a.family == AF_INET)
        appenddotted(out, a.ip6);
    else if (a.family == AF_INET6)
        out = ip6tostr(a.ip6);
    return out;
}

std::string hexword(uint16_t value)
{
    static const char digits[] = "0123456789abcdef";
    char buf[4];
    int n = 0;
    // Digits come out lowest first and are reversed below; the do loop writes one "0" for 0, and
    // four places cover any 16-bit value.
    do {
        buf[n++] = digits[value & 15];
        value >>= 4;
    } while (value);
    std::string out;
    while (n) out += buf[--n];
    return out;
}

std::string ip6tostr(const uint8_t (&bytes)[16])
{
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    // First five groups zero and the sixth ffff: the last two groups are written dotted, so only
    // six take part in the zero-run search.
    const bool mapped = std::all_of(groups, groups + 5, [](uint16_t g) { return g == 0; }) && groups[5] == 0xffff;
    const int count = mapped ? 6 : 8;

    int runstart = -1, runlen = 0;
    for (int i = 0; i < count;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < count && groups[j] == 0) ++j;
        // Only a strictly longer run replaces, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
        if (j - i > runlen) {
            runstart = i;
            runlen = j - i;
        }
        i = j;
    }

    std::string out;
    auto join = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            if (i > from) out += ':';
            out += hexword(groups[i]);
        }
    };
    // For all zeros join writes nothing on either side, giving "::".
    if (runstart < 0) {
        join(0, count);
    } else {
        join(0, runstart);
        out += "::";
        join(runstart + runlen, count);
    }
    if (mapped) {
        out += ':';
        appenddotted(out, bytes + 12);
    }
    return out;
}

bool strtoip6(std::string_view text, uint8_t (&out)[16])
{
    const int colons = static_cast<int>(std::count(text.begin(), text.end(), ':'));
    // Two colons is the fewest any form has ("::"), eight the most (a leading or trailing "::"
    // beside seven groups).
    if (colons < 2 || colons > 8) return false;

    std::string_view parts[9];
    for (int i = 0; i < colons; ++i) {
        size_t c = text.find(':');
        parts[i] = text.substr(0, c);
        text.remove_prefix(c + 1);
    }
    parts[colons] = text;

    uint32_t tailvalue = 0;
    // A dotted last part stands for two groups, so six groups and six colons make its full form.
    const bool tail = readipv4(parts[colons], tailvalue);
    const int groups = tail ? 6 : 8;
    const int fullcolons = tail ? 6 : 7;

    // Our own shortest form writes a single leading or trailing zero group as
    // "::", one colon more than the full form. Drop one of its two empty
    // parts; the remaining empty edge part then stands for that group.
    std::string_view* p = parts;
    int n = colons;
    bool edgerun = false;
    if (n == fullcolons + 1) {
        const bool lead = p[0].empty() && p[1].empty() && !p[n].empty();
        const bool trail = p[n].empty() && p[n - 1].empty() && !p[0].empty();
        if (lead)
            ++p;
        else if (!trail)
            return false;
        --n;
        edgerun = true;
    } else if (n > fullcolons) {
        return false;
    }

    // An empty inner part marks the gap; empty first and last parts are read as zero groups.
    int gap = -1;
    for (int i = 1; i < n; ++i) {
        if (!p[i].empty()) continue;
        if (gap >= 0 || edgerun) return false;
        gap = i;
    }
    if (gap < 0) {
        if (n != fullcolons) return false;
        gap = groups - 1;
    }

    // Groups up to the gap fill from the front, the rest from the back: in "2001:db8::1" the gap
    // is 2, groups 0..2 get 2001, db8 and 0, and "1" lands in group 7.
    uint16_t values[8] = {};
    for (int k = 0; k <= gap; ++k)
        if (!readgroup(p[k], values[k])) return false;
    // The dotted part is no hex group; dropping it from n keeps the back-fill to the hex parts.
    if (tail) --n;
    for (int k = groups - 1; k >= groups - (n - gap); --k)
        if (!readgroup(p[k + n - groups + 1], values[k])) return false;

    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<uint8_t>(values[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(values[k]);
    }
    if (tail) {
        out[12] = static_cast<uint8_t>(tailvalue >> 24);
        out[13] = static_cast<uint8_t>(tailvalue >> 16);
        out[14] = static_cast<uint8_t>(tailvalue >> 8);
        out[15] = static_cast<uint8_t>(tailvalue);
    }
    return true;
}

bool comparebinip(const tbinip& a, const tbinip& b)
{
    if (a.family != b.family) return false;
    // Family 0 compares four bytes, as IPv4 does.
    const size_t len = a.family == AF_INET6 ? 16 : 4;
    return std::memcmp(a.ip6, b.ip6, len) == 0;
}

void converttov4(tbinip& a)
{
    static const uint8_t mappedprefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family != AF_INET6 || std::memcmp(a.ip6, mappedprefix, 12) != 0) return;
    uint8_t v4[4];
    std::memcpy(v4, a.ip6 + 12, 4);
    // The bytes past the fourth are cleared, so the result compares equal to the same address read
    // as IPv4.
    std::memset(a.ip6, 0, sizeof a.ip6);
    std::memcpy(a.ip6, v4, 4);
    a.family = AF_INET;
}
