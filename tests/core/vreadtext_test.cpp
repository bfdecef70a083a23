/*
 * Exercises the Treadtext reader. readtextopen binds a reader to a file; readtextgetc and
 * readtextpeek step through its bytes; readtextln returns one line without its end; readtexteof
 * reports when nothing is left. Lines may end in CR, LF or CRLF, and a zero byte ends the text. A
 * failing read ends the text quietly and leaves its errno in error and a message in
 * readtextproblem. Each test writes its files into a fresh scratch directory.
 */
#include "core/vreadtext.h"

#include "tests/core/testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

class ReadText : public testing::Test {
protected:
    void SetUp() override
    {
        scratch.emplace("vreadtext", false);
        dir = scratch->path();
    }
    void TearDown() override { scratch.reset(); }
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Reads until readtexteof, so a last line without an end is still returned, and no empty entry
    // follows a final line end.
    static std::vector<std::string> lines(const std::string& path)
    {
        Treadtext r;
        EXPECT_TRUE(readtextopen(r, path));
        std::vector<std::string> out;
        while (!readtexteof(r)) out.push_back(readtextln(r));
        readtextclose(r);
        return out;
    }

    std::optional<tscratchdir> scratch;
    std::string dir;
};

TEST_F(ReadText, AllLineEndsGiveTheSameLines)
{
    const std::vector<std::string> expected = {"one", "", "three"};
    EXPECT_EQ(lines(write("crlf", "one\r\n\r\nthree\r\n")), expected);
    EXPECT_EQ(lines(write("lf", "one\n\nthree\n")), expected);
    // A lone CR ends a line too, so this file gives the same three lines as the CRLF one.
    EXPECT_EQ(lines(write("cr", "one\r\rthree\r")), expected);
    // Mixed line ends with no end after the last line still give exactly three lines.
    EXPECT_EQ(lines(write("noend", "one\n\r\nthree")), expected);
}

TEST_F(ReadText, ExactlyOneBufferIsReadWholeThenEnds)
{
    // buffersize - 1 bytes plus the LF fill one buffer exactly, so the reader reaches the point
    // where a refill finds nothing.
    std::string content(Treadtext::buffersize - 1, 'x');
    content.push_back('\n');
    const auto got = lines(write("full", content));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), static_cast<std::size_t>(Treadtext::buffersize - 1));

    Treadtext r;
    ASSERT_TRUE(readtextopen(r, dir + "/full"));
    // Every byte of the full buffer comes back non-zero; 0 is kept for the end.
    for (int i = 0; i < Treadtext::buffersize; ++i) ASSERT_NE(readtextgetc(r), 0) << i;
    EXPECT_TRUE(readtexteof(r));
    // Past the end, readtextgetc goes on returning 0 instead of failing.
    EXPECT_EQ(readtextgetc(r), 0);
    EXPECT_EQ(readtextgetc(r), 0);  // stays at the end
}

TEST_F(ReadText, LinesCrossBufferBoundaries)
{
    std::string content;
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) {
        expected.push_back("line " + std::to_string(i));
        content += expected.back() + (i % 2 ? "\r\n" : "\n");
    }
    EXPECT_EQ(lines(write("many", content)), expected);

    // A CR at the very end of one buffer and its LF at the start of the next.
    std::string split(Treadtext::buffersize - 1, 'a');
    // The CR is the last byte of the first buffer and the LF the first byte of the second; the
    // pair must still make one line end, not an extra empty line.
    split += "\r\nb";
    const std::vector<std::string> two = {std::string(Treadtext::buffersize - 1, 'a'), "b"};
    EXPECT_EQ(lines(write("split", split)), two);
}

TEST_F(ReadText, ZeroByteEndsTheText)
{
    // The s suffix keeps the embedded zero byte in the file; reading stops there, so neither "ef"
    // nor "gh" is returned.
    EXPECT_EQ(lines(write("nul", "ab\ncd\0ef\ngh\n"s)), (std::vector<std::string>{"ab", "cd"}));
}

TEST_F(ReadText, PeekDoesNotTake)
{
    Treadtext r;
    ASSERT_TRUE(readtextopen(r, write("p", "xy")));
    EXPECT_EQ(readtextpeek(r), 'x');
    EXPECT_EQ(readtextpeek(r), 'x');
    EXPECT_EQ(readtextgetc(r), 'x');
    EXPECT_EQ(readtextgetc(r), 'y');
    EXPECT_TRUE(readtexteof(r));
}

TEST_F(ReadText, MissingFileAndEmptyFile)
{
    Treadtext r;
    EXPECT_FALSE(readtextopen(r, dir + "/absent"));
    EXPECT_TRUE(readtexteof(r));  // a closed reader reads as empty
    ASSERT_TRUE(readtextopen(r, write("empty", "")));
    EXPECT_TRUE(readtexteof(r));
    // readtextln on an empty text gives an empty string.
    EXPECT_EQ(readtextln(r), "");
}

TEST_F(ReadText, ReadErrorEndsTheTextAndIsKeptForTheCaller)
{
    // A directory opens for reading but every read of it fails.
    testing::internal::CaptureStdout();
    Treadtext r;
    ASSERT_TRUE(readtextopen(r, dir));
    EXPECT_TRUE(readtexteof(r));
    EXPECT_EQ(readtextln(r), "");
    // The failure prints nothing and is only recorded in the reader.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.error, EISDIR);
    // rfind from position 0 checks that the message starts with "exception: ".
    EXPECT_EQ(readtextproblem(r).rfind("exception: ", 0), 0u) << readtextproblem(r);

    // The next file starts clean.
    ASSERT_TRUE(readtextopen(r, write("good", "line\n")));
    EXPECT_EQ(readtextln(r), "line");
    // Opening the next file with the same reader clears the error left by the failed one.
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(readtextproblem(r), "");
}

}  // namespace
