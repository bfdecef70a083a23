/*
 * Checks that getcachedfile turns a text file into a list whose first line is the file's
 * modification time from filedatetext, with every following line being one line of the file behind
 * ":- ". The list stays cached until clearfilecache runs. The fixture fixes TZ to UTC and clears
 * the cache before and after each test, so no entry outlives the scratch file it came from.
 */
#include "core/vmotdcache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "core/vtime.h"
#include "tests/core/testsupport.h"

namespace {

class MotdCache : public testing::Test {
protected:
    void SetUp() override
    {
        scratch.emplace("vmotdcache", false);
        dir = scratch->path();
        setenv("TZ", "UTC0", 1);
        // Called after setenv so the date lines in these tests are computed in UTC whatever zone
        // the host uses.
        calctimezone();
        // The cache is shared by the whole process, so entries left by an earlier test could
        // otherwise answer for these paths.
        clearfilecache();
    }
    void TearDown() override
    {
        clearfilecache();
        scratch.reset();
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    void write(const char* name, const std::string& content, std::time_t mtime)
    {
        // The temporary stream is closed at the end of this statement, so utime below stamps the
        // finished file.
        std::ofstream(path(name), std::ios::binary) << content;
        // Access and modification time both get mtime; only the modification time shows up in the
        // date line.
        utimbuf times{mtime, mtime};
        ASSERT_EQ(utime(path(name).c_str(), &times), 0);
    }

    std::optional<tscratchdir> scratch;
    std::string dir;
};

TEST_F(MotdCache, FileBecomesDateLineAndPrefixedLines)
{
    // The CR of the CRLF is dropped, and the empty middle line still becomes ":- " with nothing
    // after it.
    write("motd", "Welcome\r\n\nrules apply\n", 1089749100);  // 2004-07-13 20:05 UTC
    const ttextlist& lines = getcachedfile(path("motd"));
    EXPECT_EQ(lines, (ttextlist{":- 2004-7-13 20:05", ":- Welcome", ":- ", ":- rules apply"}));
}

TEST_F(MotdCache, MissingAndEmptyFilesAreEmptyListsUntilCleared)
{
    EXPECT_TRUE(getcachedfile(path("later")).empty());
    write("later", "now here\n", 1089749100);
    // The first lookup cached the missing file as an empty list, so creating the file later
    // changes nothing yet.
    EXPECT_TRUE(getcachedfile(path("later")).empty());  // stays missing until a rehash
    clearfilecache();
    EXPECT_EQ(getcachedfile(path("later")).size(), 2u);

    write("empty", "", 1089749100);
    EXPECT_TRUE(getcachedfile(path("empty")).empty());  // no date line either
}

TEST_F(MotdCache, EditedFileServesOldTextUntilCleared)
{
    write("edited", "old\n", 1089749100);
    const ttextlist& first = getcachedfile(path("edited"));
    // Sixty seconds after the first stamp, so once the cache is cleared the date line shows the
    // following minute.
    write("edited", "new\n", 1089749160);
    // Another entry must not move the first one.
    getcachedfile(path("motd"));
    // The same address: adding other entries leaves an earlier reference valid, so callers may
    // keep it.
    EXPECT_EQ(&getcachedfile(path("edited")), &first);
    EXPECT_EQ(first.back(), ":- old");
    clearfilecache();
    EXPECT_EQ(getcachedfile(path("edited")), (ttextlist{":- 2004-7-13 20:06", ":- new"}));
}

TEST(FileDateText, Format)
{
    setenv("TZ", "UTC0", 1);
    calctimezone();
    // Seconds are cut off rather than rounded: 1089749159 is 59 seconds later and gives the same
    // text.
    EXPECT_EQ(filedatetext(1089749100), "2004-7-13 20:05");
    EXPECT_EQ(filedatetext(1089749159), "2004-7-13 20:05");  // seconds dropped
    EXPECT_EQ(filedatetext(0), "1970-1-1 0:00");
    EXPECT_EQ(filedatetext(984099723), "2001-3-9 1:02");
}

}  // namespace
