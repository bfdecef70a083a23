/*
 * Turns user@host mask texts into tbanmask records and matches them. parsebanmask tries, in order,
 * a CIDR text, an exact address and an octet pattern ending in "*". Each of these is stored
 * through setcidr as a masked address with a prefix length; anything else stays a wildcard text
 * marked banmasknotcidr. banmaskmatch compares two address records bit-wise and otherwise falls
 * back to matchmask on the texts, then checks the user part. makebantarget builds the
 * exact-address record a user is matched as, and whoipmatch chooses between the address test and
 * the text test for WHO.
 */
#include "core/vbanmask.h"

#include <cstring>

#include "core/vutil.h"

namespace {

// The host text as a pattern of whole IPv4 octets followed by "*"
// ("10.1.*", "10.*.*", "*.*"): true with the address and the count of
// numbers when valid. Numbers come before the first "*"; a pattern of fewer
// than four parts must end in "*".
bool parseoctetpattern(const std::string& host, tbinip& address, int& numbers)
{
    std::uint8_t octets[4] = {0, 0, 0, 0};
    int parts = 0;
    bool star = false;
    bool laststar = false;
    numbers = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t dot = host.find('.', pos);
        std::string_view part(host.data() + pos, (dot == std::string::npos ? host.size() : dot) - pos);
        // A fifth part or an empty part (as in "10..*" or a trailing ".") rejects the text.
        if (++parts > 4 || part.empty()) return false;
        if (part == "*") {
            star = true;
            laststar = true;
        } else {
            int value = parseipv4part(part);
            // Setting star when "*" appears makes any later number fail, so "10.*.1" is rejected.
            if (value < 0 || star) return false;
            octets[numbers++] = static_cast<std::uint8_t>(value);
            laststar = false;
        }
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    if (parts < 4 && !laststar) return false;
    address = tbinip();
    address.family = 2;
    std::memcpy(address.ip6, octets, 4);
    return true;
}

void setcidr(tbanmask& mask, const tbinip& address, int bits)
{
    mask.address = address;
    applyprefixlen(mask.address, bits);
    mask.prefixlen = static_cast<std::uint8_t>(bits);
}

// host with "/": an address and a prefix length, IPv4 texts with missing
// trailing octets completed by ".0" ("10/8" is 10.0.0.0/8).
bool parsecidr(tbanmask& mask, const std::string& host, std::size_t slash)
{
    std::string addrtext = host.substr(0, slash);
    // A missing or unreadable length becomes -1, which the range checks in both branches reject.
    std::int32_t bits = strtointdef(std::string_view(host).substr(slash + 1), -1);
    tbinip address;
    if (addrtext.find(':') != std::string::npos) {
        if (bits < 0 || bits > 128 || !strtoip6(addrtext, address.ip6)) return false;
        address.family = 10;
    } else {
        std::size_t dots = 0;
        for (char c : addrtext) dots += c == '.';
        for (; dots < 3; ++dots) addrtext += ".0";
        // An IPv4-looking text must parse to family 2. The range 0..32 for bits is checked only
        // after that.
        if (!strtobinip(addrtext, address) || address.family != 2) return false;
        if (bits < 0 || bits > 32) return false;
    }
    setcidr(mask, address, bits);
    return true;
}

bool isiplikebyte(unsigned char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == '*' || c == '?' || c == ':' || (c >= 'A' && c <= 'F') ||
           (c >= 'a' && c <= 'f');
}

}  // namespace

void parsebanmask(tbanmask& mask, const std::string& text)
{
    mask = tbanmask();
    std::size_t at = text.find('@');
    if (at != std::string::npos) {
        mask.user = text.substr(0, at);
        // The host is cut to banmaskhostlen bytes only when the text has an "@". A bare host is
        // kept whole.
        mask.host = text.substr(at + 1, banmaskhostlen);
        if (mask.user == "*") {
            mask.user.clear();
            mask.anyuser = true;
        }
    } else {
        mask.anyuser = true;
        mask.host = text;
    }

    const std::string& host = mask.host;
    if (!host.empty() && host != "*") {
        std::size_t slash = host.find('/');
        if (slash != std::string::npos) {
            if (parsecidr(mask, host, slash)) return;
        } else {
            tbinip address;
            if (strtobinip(host, address)) {
                // An exact address becomes a full-length prefix: 128 for family 10 and 32
                // otherwise.
                setcidr(mask, address, address.family == 10 ? 128 : 32);
                return;
            }
            int numbers = 0;
            if (parseoctetpattern(host, address, numbers)) {
                // Each number in an octet pattern contributes 8 bits, so "10.1.*" gets a prefix of
                // 16.
                setcidr(mask, address, 8 * numbers);
                return;
            }
        }
    }

    // A wildcard text.
    mask.prefixlen = banmasknotcidr;
    // Any partial address left behind by a failed parse is reset, so text masks always carry
    // family 0.
    mask.address = tbinip();
    // A host text that could still spell an address stays eligible for matching against the
    // target's address text in banmaskmatch.
    mask.hostisname = !ishostmaskiplike(host);
}

tbanmask parsebanmask(const std::string& text)
{
    tbanmask mask;
    parsebanmask(mask, text);
    return mask;
}

void makebantarget(tbanmask& target, const std::string& usertext, const std::string& host, const tbinip& address)
{
    target.address = address;
    switch (address.family) {
    case 10: target.prefixlen = 128; break;
    case 2: target.prefixlen = 32; break;
    // A target without a known family gets text-only matching, as in any other non-address record.
    default: target.prefixlen = banmasknotcidr; break;
    }
    target.user = usertext;
    target.host = host;
    target.hostisname = false;
    target.anyuser = false;
}

bool banmaskmatch(const tbanmask& mask, const tbanmask& target)
{
    bool hostok;
    if (mask.prefixlen != banmasknotcidr && target.prefixlen != banmasknotcidr) {
        if (mask.address.family != target.address.family) return false;
        if (target.prefixlen < mask.prefixlen) return false;
        tbinip cut = target.address;
        applyprefixlen(cut, mask.prefixlen);
        hostok = comparebinip(cut, mask.address);
    } else {
        hostok = matchmask(mask.host, target.host);
        // An address-like mask may still name the target's address text;
        // a target without an address has no such text to match.
        if (!hostok && !mask.hostisname && target.address.family != 0)
            hostok = matchmask(mask.host, binipstr(target.address));
    }
    // The user part is checked only after the host matched, and it is skipped for anyuser masks.
    if (hostok && !mask.anyuser) return matchmask(mask.user, target.user);
    return hostok;
}

bool banmaskiscidr(const tbanmask& mask) { return mask.prefixlen != banmasknotcidr; }

void applyprefixlen(tbinip& address, int bits)
{
    // The length is clamped to 0..128, so any int is accepted.
    if (bits < 0) bits = 0;
    if (bits > 128) bits = 128;
    // Whole bytes are cleared from ceil(bits/8) onward, and then the partial byte is masked. With
    // bits 20, bytes 3..15 are zeroed and byte 2 keeps its top 4 bits (&= 0xF0).
    for (int i = (bits + 7) / 8; i < 16; ++i) address.ip6[i] = 0;
    if (bits % 8 != 0) address.ip6[bits / 8] &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
}

bool ishostmaskiplike(const std::string& text)
{
    std::size_t at = text.find('@');
    std::size_t start = at == std::string::npos ? 0 : at + 1;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!isiplikebyte(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

std::string banmasktostring(const tbanmask& mask)
{
    // An anyuser mask prints "*" even when the text had no "@", so "host" comes back as "*@host".
    std::string s = mask.anyuser ? std::string("*") : mask.user;
    s += '@';
    s += mask.host;
    return s;
}

bool whoipmatch(const tpremask& premask, const tbanmask& mask, const tbanmask& target, const std::string& masktext,
                const std::string& addresstext)
{
    bool targethasaddress = target.address.family != 0;
    // An address mask is tested bit-wise against a target that has an address. Without an address,
    // the test falls through to the text test below.
    if (banmaskiscidr(mask)) {
        if (targethasaddress) return banmaskmatch(mask, target);
    } else if (targethasaddress && mask.hostisname) {
        // A host that cannot be an address never matches a user who has one.
        return false;
    }
    // premask must match the address text before the full matchmask test runs.
    return matchpremaskci(premask, addresstext) && matchmask(masktext, addresstext);
}
