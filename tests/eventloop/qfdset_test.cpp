/*
 * Checks the fixed-size descriptor bitmap that the event loop hands to select(). It holds 8192
 * descriptors in 256 32-bit words, with descriptor fd at bit fd%32 of word fd/32. Each test fills
 * tfdset values with fdsetzero and fdsetadd, then reads them back through the raw words,
 * fdsetcontains, select() via fdsetptr, or the bounded helpers fdsetscan, fdsetcopy, fdsetclear
 * and fdsetwords. Descriptors outside the table must raise std::runtime_error and leave the set as
 * it was.
 */
#include "eventloop/qfdset.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// True when no word holds a bit, which is what fdsetzero produced; used to show that a refused
// call or a remove left nothing behind.
bool allzero(const tfdset& s)
{
    for (uint32_t w : s.words)
        if (w) return false;
    return true;
}

TEST(qfdset, OutOfRangeDescriptorsRaiseAndChangeNothing)
{
    // -1 and INT_MIN lie below the table, 8192 is the first number past its last slot 8191, and
    // INT_MAX is the top of int.
    for (int fd : {-1, 8192, 8193, INT_MAX, INT_MIN}) {
        tfdset set;
        fdsetzero(set);
        try {
            fdsetadd(fd, set);
            ADD_FAILURE() << "no exception for add " << fd;
        } catch (const std::runtime_error& e) {
            // The add and remove messages differ in their prefixes, and each carries the
            // descriptor number, so the exact text is pinned.
            EXPECT_EQ(std::string(e.what()), "FD_set fd out of range: " + std::to_string(fd));
        }
        try {
            fdsetremove(fd, set);
            ADD_FAILURE() << "no exception for remove " << fd;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "FD_Clr fd out of range: " + std::to_string(fd));
        }
        EXPECT_TRUE(allzero(set));
        // fdsetcontains takes the same out-of-range descriptors without raising and answers false.
        EXPECT_FALSE(fdsetcontains(fd, set));
    }
}

TEST(qfdset, BitLayout)
{
    // Each case gives a descriptor, its word and its single bit; for example, fd 33 goes to word
    // 33/32 = 1, bit 33%32 = 1, which is the value 2.
    struct {
        int fd, word;
        uint32_t bit;
    } cases[] = {
        {0, 0, 1u}, {31, 0, 1u << 31}, {32, 1, 1u}, {33, 1, 2u}, {8191, 255, 1u << 31},
    };
    for (auto c : cases) {
        tfdset set;
        fdsetzero(set);
        fdsetadd(c.fd, set);
        EXPECT_EQ(set.words[c.word], c.bit) << c.fd;
        EXPECT_TRUE(fdsetcontains(c.fd, set));
        fdsetremove(c.fd, set);
        // Removing clears exactly the bit that add set, so no other bit is left anywhere.
        EXPECT_TRUE(allzero(set));
    }
}

TEST(qfdset, MatchesTheLayoutSelectReads)
{
    tfdset set;
    fdsetzero(set);
    for (int fd : {0, 5, 63, 64, 100, 1023}) fdsetadd(fd, set);
    // FD_ISSET on fdsetptr's view must agree with fdsetcontains for every descriptor the system
    // fd_set covers, so the word and bit order is the one select() reads; 63 and 64 sit on either
    // side of a word boundary.
    for (int fd = 0; fd < FD_SETSIZE; ++fd) EXPECT_EQ(FD_ISSET(fd, fdsetptr(set)) != 0, fdsetcontains(fd, set)) << fd;
}

TEST(qfdset, SelectReportsThroughTheSet)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // One byte in the pipe makes the read end readable before select() is called.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    tfdset rd, wr;
    fdsetzero(rd);
    fdsetzero(wr);
    fdsetadd(p[0], rd);
    fdsetadd(p[1], rd);  // the write end never becomes readable
    timeval tv{0, 0};
    int maxfd = p[0] > p[1] ? p[0] : p[1];
    // A zero timeout makes select() poll; it rewrites rd in place so that it keeps only the ready
    // read end, hence the result 1 and the cleared bit of the write end.
    EXPECT_EQ(select(maxfd + 1, fdsetptr(rd), fdsetptr(wr), nullptr, &tv), 1);
    EXPECT_TRUE(fdsetcontains(p[0], rd));
    EXPECT_FALSE(fdsetcontains(p[1], rd));
    close(p[0]);
    close(p[1]);
}

// What the loop builds its list of ready descriptors from: every descriptor
// below the bound that is in either set, once, ascending.
TEST(qfdset, ScanVisitsEachDescriptorInEitherSetBelowTheBoundOnce)
{
    // Each case gives the two sets, the bound (visited descriptors must be below it) and the
    // expected visits in order.
    struct {
        std::vector<int> a, b;
        int fds;
        std::vector<int> seen;
    } cases[] = {
        {{}, {}, 8192, {}},
        {{3, 40}, {3, 7}, 41, {3, 7, 40}},         // in both sets: once
        {{31, 32, 63, 64}, {}, 64, {31, 32, 63}},  // 64 is at the bound
        {{0, 8191}, {100}, 8192, {0, 100, 8191}},  // the whole table
        {{5, 6}, {}, 6, {5}},                      // a bound inside a word
        {{5}, {}, 0, {}},
    };
    for (const auto& c : cases) {
        tfdset a, b;
        fdsetzero(a);
        fdsetzero(b);
        for (int fd : c.a) fdsetadd(fd, a);
        for (int fd : c.b) fdsetadd(fd, b);
        std::vector<int> seen;
        // The bound-0 case visits nothing even though 5 is set.
        fdsetscan(a, b, c.fds, [&](int fd) { seen.push_back(fd); });
        EXPECT_EQ(seen, c.seen) << "bound " << c.fds;
    }
}

// The select() loop hands over and clears only the words below maxfd + 1.
TEST(qfdset, CopyAndClearTouchOnlyTheWordsBelowTheBound)
{
    tfdset from, to;
    fdsetzero(from);
    for (int fd : {1, 33, 64, 8191}) fdsetadd(fd, from);
    // All-ones makes any word that the copy or clear skips show as 0xffffffff.
    std::memset(to.words, 0xff, sizeof to.words);
    // fdsetwords(40) rounds 40/32 up to 2, so descriptors 0..39 span words 0 and 1.
    fdsetcopy(to, from, 40);  // words 0 and 1
    EXPECT_EQ(to.words[0], from.words[0]);
    EXPECT_EQ(to.words[1], from.words[1]);
    EXPECT_EQ(to.words[2], 0xffffffffu);
    fdsetclear(to, 33);  // words 0 and 1: the word of descriptor 32
    EXPECT_EQ(to.words[0], 0u);
    EXPECT_EQ(to.words[1], 0u);
    EXPECT_EQ(to.words[2], 0xffffffffu);
    fdsetcopy(to, from, fdsetsize);
    EXPECT_EQ(std::memcmp(to.words, from.words, sizeof to.words), 0);
    fdsetclear(to, fdsetsize);
    EXPECT_TRUE(allzero(to));
    // The word count rounds up: 0 descriptors need none, 32 fill one word and 33 need a second.
    EXPECT_EQ(fdsetwords(0), 0);
    EXPECT_EQ(fdsetwords(1), 1);
    EXPECT_EQ(fdsetwords(32), 1);
    EXPECT_EQ(fdsetwords(33), 2);
}

}  // namespace
