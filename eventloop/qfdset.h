// tfdset: an 8192-bit descriptor set in the bit layout select() reads, so a
// set is handed to select() as it is. Descriptor fd is bit (fd mod 32) of
// word (fd div 32). The whole descriptor machinery keeps to 0..8191.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <sys/select.h>

inline constexpr int fdsetsize = 8192;

struct tfdset {
    uint32_t words[fdsetsize / 32];
};

// 32-bit words laid end to end match the kernel's bit order only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little);

// Raise the plain exception for a descriptor outside 0..8191.
[[noreturn]] void fdsetaddrange(int fd);
[[noreturn]] void fdsetremoverange(int fd);

inline bool fdinrange(int fd) { return static_cast<unsigned>(fd) < static_cast<unsigned>(fdsetsize); }

inline void fdsetzero(tfdset& set)
{
    for (uint32_t& w : set.words) w = 0;
}

// Throws "FD_set fd out of range: <fd>" and changes nothing when fd is outside 0..8191.
inline void fdsetadd(int fd, tfdset& set)
{
    if (!fdinrange(fd)) fdsetaddrange(fd);
    set.words[fd >> 5] |= uint32_t{1} << (fd & 31);
}

// Throws "FD_Clr fd out of range: <fd>" and changes nothing when fd is outside 0..8191.
inline void fdsetremove(int fd, tfdset& set)
{
    if (!fdinrange(fd)) fdsetremoverange(fd);
    set.words[fd >> 5] &= ~(uint32_t{1} << (fd & 31));
}

// False for a descriptor outside 0..8191.
inline bool fdsetcontains(int fd, const tfdset& set) { return fdinrange(fd) && (set.words[fd >> 5] >> (fd & 31)) & 1; }

// The words that hold descriptors 0..fds-1: a set handed to select() with
// nfds = fds is read and written only there.
inline int fdsetwords(int fds) { return fds <= 0 ? 0 : (std::min(fds, fdsetsize) + 31) / 32; }

// Descriptors 0..fds-1 of from into to; the rest of to is left as it is.
inline void fdsetcopy(tfdset& to, const tfdset& from, int fds) { std::copy_n(from.words, fdsetwords(fds), to.words); }

// Clears descriptors 0..fds-1 (and the rest of their last word).
inline void fdsetclear(tfdset& set, int fds) { std::fill_n(set.words, fdsetwords(fds), uint32_t{0}); }

// Calls visit(fd) for every descriptor below fds that is in a or b, once
// each, in ascending order; words with no bit set cost one test.
template <class F>
void fdsetscan(const tfdset& a, const tfdset& b, int fds, F&& visit)
{
    const int words = fdsetwords(fds);
    for (int word = 0; word < words; ++word) {
        uint32_t bits = a.words[word] | b.words[word];
        if (word == words - 1 && fds % 32 != 0 && fds < fdsetsize) bits &= (uint32_t{1} << (fds % 32)) - 1;
        for (; bits != 0; bits &= bits - 1) visit(word * 32 + std::countr_zero(bits));
    }
}

// The set as select() takes it; the kernel reads as many bits as nfds says.
inline fd_set* fdsetptr(tfdset& set) { return reinterpret_cast<fd_set*>(set.words); }
