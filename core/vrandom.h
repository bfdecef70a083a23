// The server's random generator: a 16-byte state stirred through the MD5
// compression function with the RandSeed setting, with the time of day at
// every draw, and once at process start with bytes from the operating
// system. Supplies ping cookies and a server numeric when none is set;
// secret keys come straight from the operating system (randosbytes).
// The state belongs to this unit and lives for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Fills length bytes from the operating system (getrandom, else
// /dev/urandom); false when it supplied fewer.
bool randosbytes(void* bytes, std::size_t length);

// Stirs up to 56 bytes into the state.
void randmix(const void* bytes, std::size_t length);

// Stirs in a seed text (only its first 56 bytes count); run at every rehash
// with RandSeed.
void randseed(std::string_view text);

// Stirs in bytes from the operating system. Runs once by itself at process
// start; returns false when the system supplied none.
bool randosseed();

// A fresh 32-bit value; every call changes the state.
std::uint32_t random32();
