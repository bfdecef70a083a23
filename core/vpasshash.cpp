/*
 * Builds salted MD5 password tokens and checks passwords against stored texts. passhashraw places
 * the two salt bytes and the digest in 18 bytes. encode18 turns those into 24 characters through
 * inttobase64, and decode24 reverses this with base64toint. checkpass takes the salt back out of a
 * 24-character stored text, rehashes the given password with it and compares the tokens through
 * constanttimeequal.
 */
#include "core/vpasshash.h"

#include <cstring>

#include "core/md5.h"
#include "core/vutil.h"

tpasshashraw passhashraw(std::string_view text, std::uint16_t salt)
{
    tpasshashraw raw{};
    // Salt 0x1234 gives raw[0] = 0x12 and raw[1] = 0x34.
    raw[0] = static_cast<std::uint8_t>(salt >> 8);
    raw[1] = static_cast<std::uint8_t>(salt & 0xFF);

    Tmd5state state;
    md5init(state);
    md5update(state, raw.data(), 2);
    md5update(state, text.data(), text.size());
    Tmd5 digest;
    md5final(state, digest);
    // The 2 salt bytes plus the 16-byte digest fill all 18 bytes.
    std::memcpy(raw.data() + 2, digest.data(), digest.size());
    return raw;
}

std::string passhash(std::string_view text, std::uint16_t salt) { return encode18(passhashraw(text, salt)); }

std::string encode18(const tpasshashraw& bytes)
{
    std::string result;
    result.reserve(24);
    for (std::size_t g = 0; g < 6; ++g) {
        // Three bytes make a 24-bit value, written as four 6-bit characters; six groups give 24
        // characters.
        const std::uint32_t v =
            std::uint32_t{bytes[3 * g]} << 16 | std::uint32_t{bytes[3 * g + 1]} << 8 | std::uint32_t{bytes[3 * g + 2]};
        result.append(inttobase64(v, 4));
    }
    return result;
}

tpasshashraw decode24(std::string_view text)
{
    tpasshashraw bytes{};
    for (std::size_t g = 0; g < 6; ++g) {
        const std::string_view group = g * 4 < text.size() ? text.substr(g * 4, 4) : std::string_view{};
        const std::uint32_t v = static_cast<std::uint32_t>(base64toint(group));
        bytes[3 * g] = static_cast<std::uint8_t>(v >> 16);
        bytes[3 * g + 1] = static_cast<std::uint8_t>(v >> 8);
        bytes[3 * g + 2] = static_cast<std::uint8_t>(v);
    }
    return bytes;
}

bool constanttimeequal(std::string_view given, std::string_view stored)
{
    // Walk given whole, comparing against stored cyclically, and fold the
    // length difference in; no early exit.
    unsigned diff = given.size() != stored.size() ? 1u : 0u;
    if (stored.empty()) return given.empty();
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(stored[i % stored.size()]);
    // Keep the compiler from turning the loop into an early-exit compare.
    volatile unsigned result = diff;
    return result == 0;
}

bool checkpass(std::string_view given, std::string_view stored)
{
    if (stored.size() == 24) {
        const tpasshashraw raw = decode24(stored);
        // The salt is the first two decoded bytes, high byte first, as passhashraw wrote them.
        const std::uint16_t salt = static_cast<std::uint16_t>(raw[0] << 8 | raw[1]);
        return constanttimeequal(passhash(given, salt), stored);
    }
    return constanttimeequal(given, stored);
}
