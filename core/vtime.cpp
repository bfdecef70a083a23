/*
 * Keeps the machine's local clock and the network clock, which is the local clock plus
 * clockoffset, caches both once per tick, tracks the zone offset and builds the date texts. The
 * first updatetime runs inittime. After that, each tick re-reads both clocks, and on a second
 * divisible by 64 it also recomputes the zone. The date texts go through splitlocaltime, which
 * uses floor division, so times before 1970 also split correctly.
 */
#include "core/vtime.h"

#include <sys/time.h>
#include <time.h>

std::int64_t unixtime = 0;
std::int64_t irctime = 0;
std::int64_t clockoffset = 0;
std::int32_t tzoffset = 0;
std::string tztext = "+00:00";

namespace {

// Day number 0 (1 January 1970) was a Thursday, so a weekday index of days mod 7 starts the table
// there.
constexpr const char* daynames[7] = {"Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
constexpr const char* monthnames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// Rounds toward minus infinity: floordiv(-1, 86400) is -1, so one second before the epoch is day
// -1 at 23:59:59, where plain division would give day 0.
constexpr std::int64_t floordiv(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void appendtwodigits(std::string& s, int v)
{
    s.push_back(static_cast<char>('0' + v / 10));
    s.push_back(static_cast<char>('0' + v % 10));
}

// hh:mm:ss
void appendclock(std::string& s, const tlocaltime& lt)
{
    appendtwodigits(s, lt.hour);
    s.push_back(':');
    appendtwodigits(s, lt.minute);
    s.push_back(':');
    appendtwodigits(s, lt.second);
}

}  // namespace

std::int64_t unixtimeint()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

double unixtimefloat()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

std::int64_t irctimeint() { return unixtimeint() + clockoffset; }

void settime(std::int64_t t)
{
    // A zero t clears the offset. For example, a t 1000 seconds ahead of the machine's clock
    // stores an offset of 1000.
    clockoffset = t != 0 ? t - unixtimeint() : 0;
    irctime = irctimeint();
}

void calctimezone()
{
    tzset();  // pick up a changed zone (daylight saving, TZ)
    const time_t u = static_cast<time_t>(unixtimeint());
    tm local{};
    localtime_r(&u, &local);
    // The C library knows the zone's offset exactly; a difference of clock
    // readings cannot tell +12:00 from -12:00, nor place zones beyond +12.
    const std::int64_t offset = local.tm_gmtoff;
    tzoffset = static_cast<std::int32_t>(offset);

    // Uses the absolute offset in whole minutes: -19800 seconds gives 330 minutes and the text
    // "-05:30". The % 100 keeps the hours at two digits.
    const int minutes = (tzoffset < 0 ? -tzoffset : tzoffset) / 60;
    tztext.clear();
    tztext.push_back(tzoffset < 0 ? '-' : '+');
    appendtwodigits(tztext, minutes / 60 % 100);
    tztext.push_back(':');
    appendtwodigits(tztext, minutes % 60);
}

void inittime()
{
    clockoffset = 0;
    calctimezone();
    unixtime = unixtimeint();
    irctime = irctimeint();
}

void updatetime()
{
    if (unixtime == 0) inittime();
    unixtime = unixtimeint();
    irctime = irctimeint();
    // The zone is checked only when a tick falls on a second divisible by 64.
    if (unixtime % 64 == 0) {
        calctimezone();
        unixtime = unixtimeint();
        irctime = irctimeint();
    }
}

double unixtodatetime(std::int64_t t) { return static_cast<double>(t) / 86400.0 + 25569.0; }

// Whole days and seconds of the day, then the proleptic Gregorian date of the
// day number in integer arithmetic (eras of 400 years starting 1 March).
tlocaltime splitlocaltime(std::int64_t t)
{
    const std::int64_t local = t + tzoffset;
    const std::int64_t days = floordiv(local, 86400);
    const std::int64_t secs = local - days * 86400;

    tlocaltime lt{};
    lt.hour = static_cast<int>(secs / 3600);
    lt.minute = static_cast<int>(secs / 60 % 60);
    lt.second = static_cast<int>(secs % 60);
    lt.weekday = static_cast<int>(days - floordiv(days, 7) * 7);

    // Counts days from 1 March of year 0. For t = 0 this gives z 719468, era 4, doe 135080, yoe
    // 369, doy 306 and mp 10, which is 1 January 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floordiv(z, 146097);
    const std::int64_t doe = z - era * 146097;                                       // 0..146096
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // 0..11, March first
    lt.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    lt.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Years run from March, so January and February belong to the following calendar year.
    lt.year = yoe + era * 400 + (lt.month <= 2 ? 1 : 0);
    return lt;
}

std::string timestr(std::int64_t t)
{
    const tlocaltime lt = splitlocaltime(t);
    std::string s;
    s.reserve(24);
    s.append(daynames[lt.weekday], 3);
    s.push_back(' ');
    s.append(monthnames[lt.month - 1], 3);
    s.push_back(' ');
    s.append(std::to_string(lt.day));
    s.push_back(' ');
    appendclock(s, lt);
    s.push_back(' ');
    s.append(std::to_string(lt.year));
    return s;
}

std::string longtimestr(std::int64_t t)
{
    const tlocaltime lt = splitlocaltime(t);
    std::string s;
    s.reserve(48);
    s.append(daynames[lt.weekday]);
    s.push_back(' ');
    s.append(monthnames[lt.month - 1]);
    s.push_back(' ');
    s.append(std::to_string(lt.day));
    s.push_back(' ');
    s.append(std::to_string(lt.year));
    s.append(" -- ");
    appendclock(s, lt);
    s.push_back(' ');
    s.append(tztext);
    return s;
}
