// Parsed ban masks: a user@host mask text turned into a record that can be
// matched against users (and against other masks). An address host part
// ("10.0.0.0/8", "2001:db8::/32", "10.1.*", a plain address) is kept as an
// address with a prefix length and compared bit-wise; any other host part is
// a wildcard text compared with matchmask.
//
// tbanmask is a plain value type: channel bans, silence entries, G-lines,
// configuration lines and listeners each keep their own copy.
#pragma once

#include <cstdint>
#include <string>

#include "eventloop/ipaddr.h"

// Prefix length of a record that is not an address mask.
constexpr std::uint8_t banmasknotcidr = 255;
// Longest host part kept from a mask text that has an "@".
constexpr std::size_t banmaskhostlen = 63;

struct tbanmask {
    tbinip address{};                         // family 0 when the mask is not an address mask
    std::string user;                         // part before "@"; empty when it was "*"
    std::string host;                         // part after "@" as written (whole text without "@")
    std::uint8_t prefixlen = banmasknotcidr;  // 32/128 for an exact address
    bool hostisname = false;                  // host holds a byte no address pattern can hold
    bool anyuser = false;                     // user part "*", or no "@" in the text
};

// A user as a match target: its real target plus the two alternate
// nick!user@host texts (virtual or set host); empty texts are not tried.
struct tbanmask_user : tbanmask {
    std::string alt1;
    std::string alt2;
};

// Parses a mask text of the form user@host (or a bare host) into mask.
void parsebanmask(tbanmask& mask, const std::string& text);
tbanmask parsebanmask(const std::string& text);

// A match target for a user: the user text, host text and exact address
// (prefix 32 or 128; 255 when address has family 0).
void makebantarget(tbanmask& target, const std::string& usertext, const std::string& host, const tbinip& address);

// True when mask covers target. target may itself be a parsed mask: a wider
// network is never covered by a narrower one.
bool banmaskmatch(const tbanmask& mask, const tbanmask& target);

// True when the mask is an address mask (prefix length not 255).
bool banmaskiscidr(const tbanmask& mask);

// Clears every address bit after the first bits bits (0..128).
void applyprefixlen(tbinip& address, int bits);

// True when every byte of the host part (after the first "@", or the whole
// text) is a digit, ".", "*", "?", ":" or a hex letter.
bool ishostmaskiplike(const std::string& text);

// "user@host" back from a parsed mask ("*" for any user).
std::string banmasktostring(const tbanmask& mask);

struct tpremask;

// The address test of WHO: premask is the compiled form of masktext, target
// the user's target and addresstext its address as text.
bool whoipmatch(const tpremask& premask, const tbanmask& mask, const tbanmask& target, const std::string& masktext,
                const std::string& addresstext);
