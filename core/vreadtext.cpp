/*
 * Implements the Treadtext reader as free functions over one read position. readtextopen sets pos
 * to the buffer's end so that the first peek calls fillbuffer. readtextpeek refills whenever pos
 * reaches the end, and readtextgetc advances past the peeked byte. readtextln and readtexteof are
 * built on those two, and a zero byte in the buffer is the end of the text.
 */
#include "core/vreadtext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads up to a buffer of bytes; the unfilled rest becomes zero bytes, which
// reads as the end of the text. A read error is kept in the reader and the
// bytes read so far are kept.
void fillbuffer(Treadtext& reader)
{
    char* buf = reader.buffer.get();
    int got = 0;
    while (got < Treadtext::buffersize) {
        const ssize_t n = ::read(reader.fd, buf + got, static_cast<std::size_t>(Treadtext::buffersize - got));
        if (n > 0) {
            got += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && reader.error == 0) reader.error = errno;
        break;
    }
    // The zero padding is what makes peek report the end after the last byte read.
    std::memset(buf + got, 0, static_cast<std::size_t>(Treadtext::buffersize - got));
    reader.pos = 0;
}

}  // namespace

Treadtext::~Treadtext() { readtextclose(*this); }

bool readtextopen(Treadtext& reader, const std::string& filename)
{
    readtextclose(reader);
    reader.error = 0;
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    reader.fd = fd;
    reader.buffer = std::make_unique<char[]>(Treadtext::buffersize);
    reader.pos = Treadtext::buffersize;
    return true;
}

char readtextpeek(Treadtext& reader)
{
    // A closed reader reads as the end.
    if (!reader.buffer) return 0;
    if (reader.pos >= Treadtext::buffersize) fillbuffer(reader);
    return reader.buffer[reader.pos];
}

char readtextgetc(Treadtext& reader)
{
    const char c = readtextpeek(reader);
    // Not advancing at 0 leaves the reader at the end on every later call.
    if (c != 0) ++reader.pos;
    return c;
}

bool readtexteof(Treadtext& reader) { return readtextpeek(reader) == 0; }

std::string readtextln(Treadtext& reader)
{
    std::string line;
    for (;;) {
        const char c = readtextgetc(reader);
        if (c == 0 || c == '\n') break;
        if (c == '\r') {
            // CR LF is taken as one line end, so it does not yield an extra empty line.
            if (readtextpeek(reader) == '\n') readtextgetc(reader);
            break;
        }
        line.push_back(c);
    }
    return line;
}

std::string readtextproblem(const Treadtext& reader)
{
    if (reader.error == 0) return {};
    return std::string("exception: ") + std::strerror(reader.error);
}

void readtextclose(Treadtext& reader)
{
    if (reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
    reader.buffer.reset();
    reader.pos = Treadtext::buffersize;
}
