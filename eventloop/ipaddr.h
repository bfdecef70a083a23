// tbinip: the one address type of the whole system (client addresses, ban
// masks, the throttle table, DNS results, socket addresses), and the exact
// text forms users and operators see. The conversions here are our own and
// deliberately not inet_pton/inet_ntop, whose texts differ from ours.
// Byte order: htons and htonl are the system's, from <arpa/inet.h>.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>

// An IPv4 or IPv6 address, copied and compared as a value. family is 2 (IPv4),
// 10 (IPv6) or 0 (none). ip overlays the first four bytes of ip6; both hold
// network byte order. An IPv4-mapped IPv6 address stays family 10 until
// converttov4.
struct tbinip {
    int32_t family = 0;
    union {
        uint32_t ip;
        uint8_t ip6[16];
    };
    tbinip() : ip6{} {}
};

// One dotted-quad part: 0..255, or -1 unless the whole text is decimal digits
// without a leading 0 (0, 00 and 000 are all 0).
int parseipv4part(std::string_view text);

// A dotted quad in host byte order (first part highest); 0 when not valid.
uint32_t parseipv4(std::string_view text);

// Reads an IPv4 or IPv6 literal. False with out.family 0 when not valid.
bool strtobinip(std::string_view text, tbinip& out);

// The address as text; empty for family 0.
std::string binipstr(const tbinip& a);

// IPv6 text of 16 address bytes: the longest zero run (the first among equal
// ones, also a single group) written as "::", mapped IPv4 with a dotted tail.
std::string ip6tostr(const uint8_t (&bytes)[16]);

// Lower-case hexadecimal without leading zeros ("0" for 0).
std::string hexword(uint16_t value);

// Reads an IPv6 text into out; out is written only on success.
bool strtoip6(std::string_view text, uint8_t (&out)[16]);

// Equal families and addresses (four bytes for IPv4, sixteen for IPv6).
bool comparebinip(const tbinip& a, const tbinip& b);

// Turns an IPv4-mapped IPv6 address into the IPv4 address; others unchanged.
void converttov4(tbinip& a);
