// tfdset: an 8192-bit descriptor set in the bit layout select() reads, so a
// set is handed to select() as it is. Descriptor fd is bit (fd mod 32) of
// word (fd div 32). The whole descriptor machinery keeps to 0..8191.
#pragma once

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

// The set as select() takes it; the kernel reads as many bits as nfds says.
inline fd_set* fdsetptr(tfdset& set) { return reinterpret_cast<fd_set*>(set.words); }
