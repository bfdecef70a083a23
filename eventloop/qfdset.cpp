/*
 * Holds the throws fdsetadd and fdsetremove call for descriptors outside 0..8191.
 */
#include "eventloop/qfdset.h"

#include <stdexcept>
#include <string>

void fdsetaddrange(int fd) { throw std::runtime_error("FD_set fd out of range: " + std::to_string(fd)); }

void fdsetremoverange(int fd) { throw std::runtime_error("FD_Clr fd out of range: " + std::to_string(fd)); }
