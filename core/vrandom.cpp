/*
 * Keeps a 16-byte random state and stirs input into it with one MD5 compression per call. randmix
 * is the only writer of the state. randosseed feeds it operating-system bytes from randosbytes
 * during static initialization, randseed feeds it a seed text, and random32 feeds it the current
 * time before reading two of its words.
 */
#include "core/vrandom.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/md5.h"
#include "core/vtime.h"

namespace {

std::array<std::uint32_t, 4> state{};

// Seeded before main runs, so even the first ping cookie is unpredictable.
[[maybe_unused]] const bool osseeded = randosseed();

}  // namespace

bool randosbytes(void* bytes, std::size_t length)
{
    // getrandom first; /dev/urandom where it is unavailable or not yet ready.
    auto* buf = static_cast<std::uint8_t*>(bytes);
    std::size_t got = 0;
    while (got < length) {
        // With GRND_NONBLOCK, a pool that is not yet ready makes getrandom fail at once instead of
        // waiting, and the code falls through to /dev/urandom.
        const ssize_t n = getrandom(buf + got, length - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // The fallback keeps the bytes getrandom already gave and reads only the rest.
    if (got == length) return true;

    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (got < length) {
        const ssize_t n = ::read(fd, buf + got, length - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    ::close(fd);
    return got == length;
}

void randmix(const void* bytes, std::size_t length)
{
    // 8 state bytes plus at most 56 input bytes fill the 64-byte block exactly; for a shorter
    // input the rest of the block stays zero.
    length = std::min<std::size_t>(length, 56);
    std::uint8_t block[64] = {};
    std::memcpy(block, state.data(), 8);
    if (length > 0) std::memcpy(block + 8, bytes, length);

    std::array<std::uint32_t, 4> words = md5initwords;
    md5transform(words, block);
    for (int i = 0; i < 4; ++i) state[i] ^= words[i];
}

void randseed(std::string_view text) { randmix(text.data(), text.size()); }

bool randosseed()
{
    std::uint8_t buf[56];
    if (!randosbytes(buf, sizeof buf)) return false;
    randmix(buf, sizeof buf);
    std::memset(buf, 0, sizeof buf);
    return true;
}

std::uint32_t random32()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const std::uint32_t seconds = static_cast<std::uint32_t>(tv.tv_sec);
    const std::uint32_t micros = static_cast<std::uint32_t>(tv.tv_usec);
    const double now = unixtimefloat();

    std::uint8_t buf[16];
    std::memcpy(buf, &seconds, 4);
    std::memcpy(buf + 4, &micros, 4);
    std::memcpy(buf + 8, &now, 8);
    randmix(buf, sizeof buf);
    // Only the last two words are returned, while the first two are what the next mix puts into
    // its block.
    return state[2] ^ state[3];
}
