// The server's two clocks and its date texts.
//
// The local clock is the machine's unix time; the network clock (IRC time)
// is the local clock plus clockoffset, which SETTIME and link timestamps
// adjust. Both are cached once per main-timer tick in unixtime and irctime,
// so every handler of one tick sees the same time. All times are 64-bit
// seconds. The unit also keeps the local time-zone offset and its text.
#pragma once

#include <cstdint>
#include <string>

extern std::int64_t unixtime;     // cached local unix time; 0 until the first read
extern std::int64_t irctime;      // cached network time: unixtime + clockoffset
extern std::int64_t clockoffset;  // network time minus local time
extern std::int32_t tzoffset;     // local time minus universal time, in seconds
extern std::string tztext;        // tzoffset as "+hh:mm" or "-hh:mm"

// The current unix time in whole seconds.
std::int64_t unixtimeint();
// The current unix time with microseconds.
double unixtimefloat();
// unixtimeint() + clockoffset.
std::int64_t irctimeint();

// Makes the network clock read t now (t = 0: no offset) and refreshes the
// cached irctime at once.
void settime(std::int64_t t);

// Zero offset, time zone, both cached clocks; run once before the server starts.
void inittime();
// First job of every main-timer tick: refresh both cached clocks; every 64
// seconds also the time zone.
void updatetime();
// Recomputes tzoffset and tztext from the machine's local clock.
void calctimezone();

// t / 86400 + 25569: days since 30 December 1899 with the time of day as
// fraction. The date texts do not use it (they split times exactly).
double unixtodatetime(std::int64_t t);

// Calendar fields of t + tzoffset (the machine's local time).
struct tlocaltime {
    std::int64_t year;
    int month;    // 1..12
    int day;      // 1..31
    int hour;     // 0..23
    int minute;   // 0..59
    int second;   // 0..59
    int weekday;  // 0 = Thursday .. 6 = Wednesday
};
tlocaltime splitlocaltime(std::int64_t t);

// "Thu Jan 1 00:00:00 1970" (local time).
std::string timestr(std::int64_t t);
// "Thursday January 1 1970 -- 00:00:00 +00:00" (local time and tztext).
std::string longtimestr(std::int64_t t);
