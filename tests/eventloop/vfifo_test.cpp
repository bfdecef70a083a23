/*
 * Tests tfifo, a byte queue built from chunks of 1420 bytes linked from the newest chunk to the
 * oldest. writepos marks the end of the data in the newest chunk, and readpos marks the first
 * unread byte in the oldest. Readers look at a contiguous block through peekblock, or at gathered
 * iovecs through peekblocks, and then discard what they used. Emptied chunks go to a spare pool
 * shared by all fifos, which trimafterburst empties once the queues have stayed quiet.
 */
#include "eventloop/vfifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string pattern(int n, int seed = 0)
{
    std::string s(static_cast<size_t>(n), '\0');
    // Taking the bytes modulo the prime 251 keeps the pattern from lining up with chunk
    // boundaries, so a misplaced chunk would show; seed makes each piece differ.
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + seed) % 251);
    return s;
}

// Takes everything out through peekblock and discard, as the readers do.
std::string drain(tfifo& f, int32_t step)
{
    std::string out;
    const char* p;
    // The loop ends when peekblock returns 0, which happens only once the fifo is empty.
    while (int32_t n = f.peekblock(p, step)) {
        out.append(p, static_cast<size_t>(n));
        f.discard(n);
    }
    return out;
}

TEST(vfifo, EmptyFifoHoldsNoChunk)
{
    tfifo f;
    EXPECT_EQ(f.newest, nullptr);
    EXPECT_EQ(f.oldest, nullptr);
    // An empty fifo keeps writepos at 1420, as if its newest chunk were full, so the first add
    // starts a new chunk.
    EXPECT_EQ(f.writepos, 1420);
    EXPECT_EQ(f.readpos, 0);
    EXPECT_EQ(f.size, 0);
    // p starts out non-null to show that peekblock clears it.
    const char* p = reinterpret_cast<const char*>(1);
    EXPECT_EQ(f.peekblock(p, 100), 0);
    EXPECT_EQ(p, nullptr);
}

TEST(vfifo, ExactChunkFillsOneAndNextByteStartsAnother)
{
    tfifo f;
    f.add(pattern(1420));
    ASSERT_NE(f.newest, nullptr);
    EXPECT_EQ(f.newest, f.oldest);
    EXPECT_EQ(f.writepos, 1420);
    EXPECT_EQ(f.size, 1420);

    f.add("x", 1);
    EXPECT_NE(f.newest, f.oldest);
    EXPECT_EQ(f.oldest->prev, f.newest);  // reading walks toward the head
    EXPECT_EQ(f.newest->next, f.oldest);
    // The single byte opened a new chunk, so writepos is now 1.
    EXPECT_EQ(f.writepos, 1);
    EXPECT_EQ(f.size, 1421);
}

TEST(vfifo, PeekblockStopsAtTheOldestChunksEnd)
{
    tfifo f;
    std::string data = pattern(3000);
    f.add(data);
    f.discard(100);
    EXPECT_EQ(f.readpos, 100);
    const char* p;
    // Asking for 2920 bytes gives 1420 - 100 = 1320, the rest of the oldest chunk only.
    ASSERT_EQ(f.peekblock(p, 2920), 1320);
    EXPECT_EQ(std::string(p, 1320), data.substr(100, 1320));
    EXPECT_EQ(f.size, 2900);  // nothing consumed

    struct {
        int32_t maxlen, expect;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {1319, 1319}, {1321, 1320}};
    for (auto c : cases) EXPECT_EQ(f.peekblock(p, c.maxlen), c.expect) << c.maxlen;
}

// A gathered write takes these parts: the bytes in order from the oldest
// unread one, bounded by the part count and the length.
TEST(vfifo, PeekblocksPointsAtTheUnreadBytesChunkAfterChunk)
{
    struct {
        int32_t queued, skipped;
        int maxparts;
        int32_t maxlen;
        std::vector<size_t> lengths;
    } cases[] = {
        {0, 0, 8, 65536, {}},
        {100, 0, 8, 65536, {100}},
        {3000, 0, 8, 65536, {1420, 1420, 160}},
        {3000, 100, 8, 65536, {1320, 1420, 160}},  // the first part is peekblock's
        {3000, 0, 2, 65536, {1420, 1420}},         // bounded by the parts
        {3000, 0, 8, 2000, {1420, 580}},           // bounded by the length
        {3000, 1420, 8, 65536, {1420, 160}},
    };
    for (const auto& c : cases) {
        tfifo f;
        const std::string data = pattern(c.queued);
        f.add(data);
        f.discard(c.skipped);
        iovec parts[8];
        const int count = f.peekblocks(parts, c.maxparts, c.maxlen);
        std::vector<size_t> lengths;
        std::string seen;
        for (int i = 0; i < count; ++i) {
            lengths.push_back(parts[i].iov_len);
            seen.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
        }
        EXPECT_EQ(lengths, c.lengths) << c.queued << " queued, " << c.skipped << " read";
        EXPECT_EQ(seen, data.substr(static_cast<size_t>(c.skipped), seen.size()));
        EXPECT_EQ(f.size, c.queued - c.skipped) << "nothing consumed";
    }
}

TEST(vfifo, PeekblockIsBoundedBySize)
{
    tfifo f;
    f.add("abcde", 5);
    f.discard(2);
    const char* p;
    // Only 3 bytes remain, so 1000 is cut to the size.
    ASSERT_EQ(f.peekblock(p, 1000), 3);
    EXPECT_EQ(std::string(p, 3), "cde");
}

TEST(vfifo, DiscardBeyondSizeEmptiesAndFreesEverything)
{
    tfifo f;
    f.add(pattern(3000));
    // A discard larger than the size is clamped, and it leaves the fifo as a new one would be.
    f.discard(5000);
    EXPECT_EQ(f.size, 0);
    EXPECT_EQ(f.newest, nullptr);
    EXPECT_EQ(f.oldest, nullptr);
    EXPECT_EQ(f.writepos, 1420);
    EXPECT_EQ(f.readpos, 0);
}

TEST(vfifo, DiscardingTheLastByteFreesTheChunkAndTheNextAddStartsAtZero)
{
    tfifo f;
    f.add("abc", 3);
    f.discard(2);
    f.discard(1);
    EXPECT_EQ(f.newest, nullptr);
    const char* p = "";
    EXPECT_EQ(f.peekblock(p, 10), 0);
    EXPECT_EQ(p, nullptr);

    f.add("de", 2);
    // A fifo that has been emptied starts its new chunk with readpos 0.
    EXPECT_EQ(f.readpos, 0);
    EXPECT_EQ(f.writepos, 2);
    ASSERT_EQ(f.peekblock(p, 10), 2);
    EXPECT_EQ(std::string(p, 2), "de");
}

TEST(vfifo, NonPositiveLengthsChangeNothing)
{
    tfifo f;
    // Adds of zero or negative length are ignored, as are such discards below.
    f.add("abc", 0);
    f.add("abc", -1);
    EXPECT_EQ(f.size, 0);
    EXPECT_EQ(f.newest, nullptr);
    f.add("abc", 3);
    f.discard(0);
    f.discard(-7);
    EXPECT_EQ(f.size, 3);
}

TEST(vfifo, BytesComeOutInOrderWhateverThePieceSizes)
{
    struct {
        std::vector<int> adds;
        int32_t take;
    } cases[] = {
        {{1, 1419, 1, 1420, 3000}, 1},    {{1420, 1420, 1420}, 1420}, {{700, 700, 700, 700}, 2920}, {{5000}, 999},
        {{1, 2, 3, 1414, 1, 2839}, 1421},
    };
    for (const auto& c : cases) {
        tfifo f;
        std::string all;
        int seed = 0;
        for (int n : c.adds) {
            std::string piece = pattern(n, seed++);
            f.add(piece);
            all += piece;
        }
        EXPECT_EQ(f.size, static_cast<int32_t>(all.size()));
        EXPECT_EQ(drain(f, c.take), all) << "take " << c.take;
        EXPECT_EQ(f.newest, nullptr);
    }
}

TEST(vfifo, InterleavedAddAndDiscardKeepsSizeAndChunkInvariants)
{
    tfifo f;
    std::string expect;
    const char* p;
    for (int round = 0; round < 50; ++round) {
        // Piece sizes run from 1 to 2000 and takes from 0 to 1699. For example, round 3 adds 292
        // bytes and takes up to 993.
        std::string piece = pattern(97 * round % 2000 + 1, round);
        f.add(piece);
        expect += piece;
        int32_t take = (round * 331) % 1700;
        int32_t got = 0;
        while (got < take && f.size > 0) {
            int32_t n = f.peekblock(p, take - got);
            ASSERT_GT(n, 0);
            ASSERT_EQ(std::string(p, static_cast<size_t>(n)), expect.substr(0, static_cast<size_t>(n)));
            f.discard(n);
            expect.erase(0, static_cast<size_t>(n));
            got += n;
        }
        ASSERT_EQ(f.size, static_cast<int32_t>(expect.size()));
        ASSERT_GE(f.readpos, 0);
        ASSERT_LT(f.readpos, 1420);
        ASSERT_LE(f.writepos, 1420);
        // Every chunk but the newest is full.
        int chunks = 0;
        for (tlinklist* c = f.newest; c; c = c->next) ++chunks;
        if (f.size > 0) {
            // Every chunk but the newest is full, minus readpos in the oldest. For example, 3
            // chunks with readpos 100 and writepos 160 hold 2*1420 + 160 - 100 = 2900 bytes.
            ASSERT_EQ(f.size, (chunks - 1) * 1420 + f.writepos - f.readpos);
        }
    }
    EXPECT_EQ(drain(f, 2920), expect);
}


TEST(vfifo, AnEmptiedFifoGivesItsChunksToTheSparesAndTheNextAddReusesOne)
{
    // fifochunkcount counts chunks across all fifos, so it is checked against its starting value.
    const int32_t inuse = fifochunkcount;
    {
        tfifo f;
        f.add(pattern(3 * fifochunksize));
        EXPECT_EQ(fifochunkcount, inuse + 3);
        const int32_t spare = fifosparecount();
        f.discard(f.size);
        EXPECT_EQ(f.newest, nullptr);
        EXPECT_EQ(fifochunkcount, inuse);
        // The three freed chunks become spares.
        EXPECT_EQ(fifosparecount(), spare + 3);
        f.add("x");
        // The next add takes one of those spares instead of a new chunk.
        EXPECT_EQ(fifosparecount(), spare + 2);
        EXPECT_EQ(drain(f, 100), "x");
    }
    EXPECT_EQ(fifochunkcount, inuse);
}

TEST(vfifo, TrimUnmapsTheFreeSlabsOnlyOnceTheQueuesAreQuiet)
{
    // Each of the 3 * trimchunks fifos holds one chunk.
    std::vector<tfifo> queues(static_cast<size_t>(3 * trimchunks));
    for (tfifo& f : queues) f.add("line\r\n");
    // Only the first third is drained, so chunks are still in use.
    for (size_t i = 0; i < static_cast<size_t>(trimchunks); ++i) queues[i].discard(queues[i].size);
    EXPECT_FALSE(trimafterburst());  // busy and more than trimchunks in use

    for (tfifo& f : queues) f.discard(f.size);
    for (tfifo& f : queues) {
        f.add("more\r\n");
        f.discard(f.size);
    }
    EXPECT_FALSE(trimafterburst());  // drained, but busy since the last check
    // A second quiet check in a row gives the spares back.
    EXPECT_TRUE(trimafterburst());
    EXPECT_EQ(fifosparecount(), 0);
    EXPECT_FALSE(trimafterburst());  // nothing left to give back

    // A slab with a chunk in use stays, with its spares.
    tfifo f;
    f.add(pattern(2 * fifochunksize));
    EXPECT_FALSE(trimafterburst());
    // As long as a chunk stays in use, repeated checks keep that chunk's slab and its spares.
    EXPECT_FALSE(trimafterburst());
    EXPECT_GT(fifosparecount(), 0);
    f.discard(f.size);
    // Once the last chunk is freed, the slab goes at the next check.
    EXPECT_TRUE(trimafterburst());
    EXPECT_EQ(fifosparecount(), 0);
    f.add("again");
    EXPECT_EQ(drain(f, 10), "again");
}

}  // namespace
