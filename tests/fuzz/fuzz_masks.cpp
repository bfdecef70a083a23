// matchmask and ban masks. The input is "mask NUL text": the mask is
// matched against the text and parsed as a ban mask, which is matched
// against the text parsed as a target; a mask without wildcards or escapes
// matches itself and "*" matches everything.
#include <cstdlib>

#include "core/vbanmask.h"
#include "core/vutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\0');
    const std::string_view mask = all.substr(0, cut);
    const std::string_view text = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);

    (void)matchmask(mask, text);
    if (!matchmask("*", text)) std::abort();
    if (mask.find_first_of("*?\\") == std::string_view::npos && !matchmask(mask, mask)) std::abort();

    const tbanmask ban = parsebanmask(std::string(mask));
    (void)banmasktostring(ban);
    (void)banmaskiscidr(ban);
    const tbanmask target = parsebanmask(std::string(text));
    (void)banmaskmatch(ban, target);
    (void)ishostmaskiplike(std::string(mask));
    (void)completemask(mask);
    return 0;
}
