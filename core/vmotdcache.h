// The cache of message-of-the-day files.
//
// Each file is read once, on first request, into its reply lines: a date line
// ":- <date of the file's last change>" and then ":- <line>" for each line of
// the file. A missing, unreadable or empty file is cached as an empty list.
// The cache owns the lists; clearfilecache (at every rehash) empties it.
// Senders add the numeric and target in front of each line.
#pragma once

#include <ctime>
#include <string>
#include <vector>

using ttextlist = std::vector<std::string>;

// The cached lines of the file (names compared byte for byte). The reference
// stays valid until clearfilecache.
const ttextlist& getcachedfile(const std::string& filename);

// Frees every cached list.
void clearfilecache();

// "2004-7-13 20:05": local time in whole minutes, no leading zeros except the
// two digits of the minutes.
std::string filedatetext(std::time_t filetime);
