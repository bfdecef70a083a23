#include "core/vircdunit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/vtime.h"
#include "tests/core/testsupport.h"
#include "tests/eventloop/descriptorfill.h"

namespace {

// Runs each test in a fresh directory as a fresh process would (nothing
// logged yet), in universal time so date lines are predictable.
class LogWriter : public testing::Test {
protected:
    void SetUp() override
    {
        scratch.emplace("vircdunit", true);
        setenv("TZ", "UTC0", 1);
        inittime();
    }
    void TearDown() override { scratch.reset(); }
    static std::string content()
    {
        std::ifstream f("stdout.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::optional<tscratchdir> scratch;
};

TEST_F(LogWriter, FirstWriteEmptiesTheFileAndStartsWithADateLine)
{
    std::ofstream("stdout.txt") << "left from the previous run\n";
    unixtime = 1089749100;
    writelog("server started successfully");
    EXPECT_EQ(content(), "Tuesday July 13 2004 -- 20:05:00 +00:00\n   server started successfully\n");
    EXPECT_NEAR(static_cast<double>(loglastwrite), static_cast<double>(unixtimeint()), 1.0);
}

TEST_F(LogWriter, DateLineOnlyAfterMoreThanTenSeconds)
{
    writelog("a");
    const std::int64_t first = loglastwrite;
    const std::string afterfirst = content();

    unixtime = first + 5;  // shares the date line
    writelog("b");
    EXPECT_EQ(content(), afterfirst + "   b\n");

    unixtime = loglastwrite + 10;  // exactly 10: still no date line
    writelog("c");
    EXPECT_EQ(content(), afterfirst + "   b\n   c\n");

    unixtime = loglastwrite + 11;
    writelog("d");
    EXPECT_EQ(content(), afterfirst + "   b\n   c\n" + longtimestr(unixtime) + "\n   d\n");
}

TEST_F(LogWriter, EmptyTextWritesOnlyADueDateLine)
{
    writelog("");
    const std::string once = content();
    EXPECT_EQ(once, longtimestr(unixtime) + "\n");
    unixtime = loglastwrite + 1;
    writelog("");
    EXPECT_EQ(content(), once);
}

TEST_F(LogWriter, WriteBeforeTheClocksAreReadGetsTheRealDate)
{
    unixtime = 0;
    writelog("M:line has not enough fields, check colons.");
    const std::string c = content();
    EXPECT_EQ(c.find("1970"), std::string::npos) << c;
    EXPECT_NE(c.find("\n   M:line has not enough fields, check colons.\n"), std::string::npos) << c;
}

TEST_F(LogWriter, ControlBytesFromPeersAreShownAsQuestionMarks)
{
    // A refused link's name and reason come from the peer.
    writelog(std::string("Link with a\x1b[2Jb\x01.\x7f refused: Bogus protocol (\tx)"));
    const std::string c = content();
    EXPECT_NE(c.find("\n   Link with a?[2Jb?.? refused: Bogus protocol (?x)\n"), std::string::npos) << c;
}

TEST_F(LogWriter, UnopenableFileLosesTheLineSilently)
{
    ASSERT_EQ(mkdir("stdout.txt", 0755), 0);
    writelog("lost");
    EXPECT_EQ(loglastwrite, 0);  // the next write still starts a new log
}

TEST_F(LogWriter, ALineGetsThroughWhenTheProcessHasNoDescriptorLeftAndTheFileMayStillMove)
{
    writelog("first");
    {
        const tdescriptorfill fill;
        writelog("out of descriptors");
        writelog("still out");  // the reserve is back after each line
    }
    const std::string text = content();
    EXPECT_NE(text.find("   first\n   out of descriptors\n   still out\n"), std::string::npos) << text;

    // Not held open: a moved file keeps what it had, the next line starts anew.
    ASSERT_EQ(::rename("stdout.txt", "moved.txt"), 0);
    writelog("after the move");
    EXPECT_EQ(content(), "   after the move\n");
}

TEST_F(LogWriter, TheFileWaitsForThePidLockAndTheStartSaysEachLineOnStandardErrorOnce)
{
    std::ofstream("stdout.txt") << "the running copy's\n";
    unixtime = 1089749100;

    // Before the lock: standard error only, the file is not touched.
    deferlog();
    testing::internal::CaptureStderr();
    writelog("P:line refused");
    writelog("");
    logstartfailure("unable to write vircd.ini");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vircd: P:line refused\nvircd: unable to write vircd.ini\n");
    EXPECT_EQ(content(), "the running copy's\n");
    EXPECT_EQ(loglastwrite, 0);

    // Locked: a new log, and the start's lines on standard error too, each
    // once however often the start reads the files.
    openlog();
    testing::internal::CaptureStderr();
    writelog("a");
    writelog("b");
    writelog("a");
    logstartfailure("b");
    logstartfailure("c");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vircd: a\nvircd: b\nvircd: c\n");
    const std::string date = "Tuesday July 13 2004 -- 20:05:00 +00:00\n";
    EXPECT_EQ(content(), date + "   a\n   b\n   c\n");

    // Started: the file alone, every line, the shutdown's too.
    serverstarted = true;
    testing::internal::CaptureStderr();
    writelog("server started successfully");
    writelog("a");
    serverstarted = false;
    writelog("server shutdown: x");
    writelog("server shutdown: x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(content(), date +
                             "   a\n   b\n   c\n   server started successfully\n   a\n   server shutdown: x\n"
                             "   server shutdown: x\n");
}

}  // namespace
