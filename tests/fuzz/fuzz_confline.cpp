// The ircd.conf reader: the input is the whole file.
#include "core/vconfline.h"
#include "core/vircdunit.h"
#include "tests/fuzz/fuzzfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = writefuzzfile("conf", data, size);
    if (path.empty()) return 0;
    serverstarted = false;
    conffilename = path;
    (void)loadconf();
    std::remove(path.c_str());
    return 0;
}
