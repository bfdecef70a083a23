// The settings file reader: the input is the whole file.
#include "core/vconfig.h"
#include "core/vircdunit.h"
#include "tests/fuzz/fuzzfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = writefuzzfile("ini", data, size);
    if (path.empty()) return 0;
    serverstarted = false;
    inifilename = path;
    loadini();
    std::remove(path.c_str());
    return 0;
}
