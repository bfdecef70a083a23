/*
 * Checks the time helpers: zone offset and its text, the short and long formats of an instant, the
 * network clock offset, and the day-count conversion. The TimeZone fixture sets TZ and then calls
 * calctimezone, which refreshes the globals tzoffset and tztext that the formatters read. Each
 * test starts in UTC. Teardown also clears any settime offset, so a shifted clock never carries
 * into a later test.
 */
#include "core/vtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Puts the process into a fixed zone for the test and back to UTC after.
class TimeZone : public testing::Test {
protected:
    // setenv overwrites any TZ already set. calctimezone must run after it, or tzoffset and tztext
    // keep the previous zone.
    static void usezone(const char* tz)
    {
        setenv("TZ", tz, 1);
        calctimezone();
    }
    void SetUp() override { usezone("UTC0"); }
    void TearDown() override
    {
        usezone("UTC0");
        // settime(0) puts clockoffset back to zero, as the SetTime test shows.
        settime(0);
    }
};

TEST_F(TimeZone, OffsetAndText)
{
    struct Case {
        const char* tz;
        std::int32_t offset;
        const char* text;
    };
    // POSIX TZ signs run west-positive, so "XXX-5:45" is 5h45 east: tzoffset is 5*3600+45*60 =
    // 20700 seconds and the text is "+05:45". "XXX3" gives -10800 and "-03:00".
    const Case cases[] = {
        {"UTC0", 0, "+00:00"},         {"XXX-5:45", 5 * 3600 + 45 * 60, "+05:45"},
        {"XXX3", -3 * 3600, "-03:00"}, {"XXX-2:30", 9000, "+02:30"},
        {"XXX-12", 43200, "+12:00"},   {"XXX9:30", -(9 * 3600 + 1800), "-09:30"},
        {"XXX12", -43200, "-12:00"},   {"XXX-14", 14 * 3600, "+14:00"},
    };
    for (const auto& c : cases) {
        usezone(c.tz);
        EXPECT_EQ(tzoffset, c.offset) << c.tz;
        EXPECT_EQ(tztext, c.text) << c.tz;
    }
}

TEST_F(TimeZone, FixedInstantsInUtc)
{
    struct Case {
        std::int64_t t;
        const char* shorttext;
        const char* longtext;
    };
    // 2100 is not a leap year, so 23:59:59 on February 28 is followed directly by March 1.
    const Case cases[] = {
        {0, "Thu Jan 1 00:00:00 1970", "Thursday January 1 1970 -- 00:00:00 +00:00"},
        {1089749100, "Tue Jul 13 20:05:00 2004", "Tuesday July 13 2004 -- 20:05:00 +00:00"},
        {951782400, "Tue Feb 29 00:00:00 2000", "Tuesday February 29 2000 -- 00:00:00 +00:00"},
        // The last second of a day stays in that day.
        {951868799, "Tue Feb 29 23:59:59 2000", "Tuesday February 29 2000 -- 23:59:59 +00:00"},
        {1234567890, "Fri Feb 13 23:31:30 2009", "Friday February 13 2009 -- 23:31:30 +00:00"},
        {-1, "Wed Dec 31 23:59:59 1969", "Wednesday December 31 1969 -- 23:59:59 +00:00"},
        // Past 2038 and into the far future: 64-bit times.
        {4102444800, "Fri Jan 1 00:00:00 2100", "Friday January 1 2100 -- 00:00:00 +00:00"},
        {4107542399, "Sun Feb 28 23:59:59 2100", "Sunday February 28 2100 -- 23:59:59 +00:00"},
        {253402300799, "Fri Dec 31 23:59:59 9999", "Friday December 31 9999 -- 23:59:59 +00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestr(c.t), c.shorttext) << c.t;
        EXPECT_EQ(longtimestr(c.t), c.longtext) << c.t;
    }
}

TEST_F(TimeZone, LocalTimeUsesTheZoneOffset)
{
    usezone("XXX3");
    // The epoch minus three hours is 21:00 on the previous day, which also moves the year back to
    // 1969.
    EXPECT_EQ(timestr(0), "Wed Dec 31 21:00:00 1969");
    EXPECT_EQ(longtimestr(0), "Wednesday December 31 1969 -- 21:00:00 -03:00");
    usezone("XXX-5:45");
    // 20:05 UTC plus 5:45 is 25:50, which carries into 01:50 on July 14.
    EXPECT_EQ(longtimestr(1089749100), "Wednesday July 14 2004 -- 01:50:00 +05:45");
}

TEST_F(TimeZone, AgreesWithTheCLibraryEverywhere)
{
    // Sweep a wide range, including the seconds around midnight where a
    // floating day count would round into the next day.
    static const char* const shortdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const shortmonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The step of 997 days is 3 modulo 7, so the weekday and the place in the month change from
    // one sample to the next. Each sampled day is checked at its first two seconds, at noon and at
    // its last second.
    for (std::int64_t day = -800000; day <= 2900000; day += 997) {
        for (std::int64_t sec : {0, 1, 43200, 86399}) {
            const std::int64_t t = day * 86400 + sec;
            const time_t tt = static_cast<time_t>(t);
            tm g{};
            // gmtime_r is the reference. The expected text uses the same layout: unpadded day of
            // month, zero-padded clock, and tm_year plus 1900 widened to 64 bits.
            ASSERT_NE(gmtime_r(&tt, &g), nullptr);
            char clock[16];
            std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", g.tm_hour, g.tm_min, g.tm_sec);
            const std::string expected = std::string(shortdays[g.tm_wday]) + " " + shortmonths[g.tm_mon] + " " +
                                         std::to_string(g.tm_mday) + " " + clock + " " +
                                         std::to_string(static_cast<std::int64_t>(g.tm_year) + 1900);
            ASSERT_EQ(timestr(t), expected) << t;
        }
    }
}

TEST_F(TimeZone, DayOfMonthIsNotPaddedButTheClockIs)
{
    // 9 March 2001, 01:02:03
    EXPECT_EQ(timestr(984099723), "Fri Mar 9 01:02:03 2001");
}

TEST_F(TimeZone, SetTimeMovesTheNetworkClockAtOnce)
{
    inittime();
    EXPECT_EQ(clockoffset, 0);
    const std::int64_t now = unixtimeint();
    // The offset is set relative to the current time. If a second boundary falls between
    // unixtimeint and settime, the offset comes out as 99.
    settime(now + 100);
    // The cache follows at once; allow for a second boundary in between.
    EXPECT_GE(clockoffset, 99);
    EXPECT_LE(clockoffset, 100);
    // irctime already includes the offset, with no updatetime call in between.
    EXPECT_NEAR(static_cast<double>(irctime - unixtime), 100.0, 1.0);

    settime(0);
    EXPECT_EQ(clockoffset, 0);
    EXPECT_NEAR(static_cast<double>(irctime), static_cast<double>(unixtimeint()), 1.0);
}

TEST_F(TimeZone, UpdateTimeInitialisesOnFirstUse)
{
    // A zero unixtime is what makes updatetime take the first-use path through inittime.
    unixtime = 0;
    clockoffset = 77;  // inittime clears it
    updatetime();
    EXPECT_EQ(clockoffset, 0);
    EXPECT_NEAR(static_cast<double>(unixtime), static_cast<double>(unixtimeint()), 1.0);
    EXPECT_EQ(irctime, unixtime);
    EXPECT_NEAR(unixtimefloat(), static_cast<double>(unixtimeint()), 1.5);
}

TEST(DateTimeValue, CountsDaysFrom1899)
{
    // The result is a day count held in a double, with the time of day as its fraction: 43200
    // seconds adds 0.5.
    EXPECT_DOUBLE_EQ(unixtodatetime(0), 25569.0);
    EXPECT_DOUBLE_EQ(unixtodatetime(43200), 25569.5);
}

}  // namespace
