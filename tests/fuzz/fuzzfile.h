// For the fuzz targets of the file readers: the input becomes a file of this
// process's own, which the reader under test then opens by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

// Writes the input to /tmp/vircd-fuzz-<kind>-<pid>; its path, or the empty
// text when it cannot be written.
inline std::string writefuzzfile(const char* kind, const std::uint8_t* data, std::size_t size)
{
    const std::string path = std::string("/tmp/vircd-fuzz-") + kind + "-" + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return {};
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok ? path : std::string();
}
