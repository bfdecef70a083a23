// The channel MODE parser, from a local channel operator (first byte even)
// or from a server link's client (odd): the words of the input become the
// mode string and its parameters.
#include "tests/fuzz/fuzzworld.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    tfuzzworld world;
    const bool fromserver = data[0] & 1;
    tuser* source = fromserver ? world.remote : world.client;
    tuser* link = fromserver ? world.hub : world.client;
    tparams params;
    params[0] = source->numeric;
    params[1] = world.channel->name;
    int count = 2;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t pos = 0;
    while (pos < text.size() && count < static_cast<int>(params.size())) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) params[static_cast<std::size_t>(count++)] = std::string(text.substr(pos, end - pos));
        pos = end + 1;
    }
    if (count < 3) return 0;
    channelmode(world.channel, link, source, count, params, false);
    modebufend(true);
    return 0;
}
