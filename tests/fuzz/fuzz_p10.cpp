// P10 base64 and numerics: decoding never fails on any text, encodings of
// up to 30 bits read back exactly, and the numeric lookups and forms take
// any text.
#include <cstdlib>
#include <cstring>

#include "tests/fuzz/fuzzworld.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::size_t len = 0; len <= 6 && len <= text.size(); ++len) {
        const std::string_view head = text.substr(0, len);
        const std::int32_t value = base64toint(head);
        if (value >= 0 && len >= 1 && len <= 5) {
            // Five characters hold 30 bits, so nothing is lost.
            if (inttobase64(static_cast<std::uint32_t>(value), static_cast<int>(len)) != head) std::abort();
        }
    }
    if (size >= 4) {
        std::uint32_t v;
        std::memcpy(&v, data, 4);
        for (int len = 1; len <= 6; ++len) {
            const std::string encoded = inttobase64(v, len);
            if (encoded.size() != static_cast<std::size_t>(len)) std::abort();
            const std::uint32_t kept = len >= 6 ? v : v & ((1u << (6 * len)) - 1);
            if (static_cast<std::uint32_t>(base64toint(encoded)) != kept) std::abort();
        }
    }
    tfuzzworld world;
    const std::string_view numeric = text.substr(0, std::min<std::size_t>(text.size(), 8));
    (void)findbynumeric(numeric);
    (void)numericext(numeric);
    (void)normalizenumeric(numeric);
    (void)finduserornumeric(true, numeric);
    return 0;
}
