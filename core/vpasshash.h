// Salted password tokens and password checks.
//
// A token is 24 characters of the P10 base64 alphabet encoding 18 bytes: the
// 16-bit salt (high byte first) and the MD5 digest of those two salt bytes
// followed by the password. Operator passwords may be stored as tokens; the
// hashed virtual host is built from one. Every password comparison goes
// through constanttimeequal so that its time does not depend on where the
// texts differ.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using tpasshashraw = std::array<std::uint8_t, 18>;

// The two salt bytes followed by the MD5 digest of them and the text.
tpasshashraw passhashraw(std::string_view text, std::uint16_t salt);
// The 24-character token of text with salt.
std::string passhash(std::string_view text, std::uint16_t salt);

// 18 bytes as 24 base64 characters (six big-endian 3-byte groups).
std::string encode18(const tpasshashraw& bytes);
// The inverse of encode18; a group with a byte outside the alphabet gives
// three 0xFF bytes. Text beyond 24 characters is ignored, missing text
// reads as empty groups.
tpasshashraw decode24(std::string_view text);

// True when the two texts are equal byte for byte. The time taken depends on
// the length of given only, never on the content of either text.
bool constanttimeequal(std::string_view given, std::string_view stored);

// True when given is the password for stored: a stored text of exactly 24
// characters is a token (salt from its first bytes), any other is compared
// as plain text (case counts).
bool checkpass(std::string_view given, std::string_view stored);
