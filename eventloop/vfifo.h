// tfifo: a byte FIFO made of fixed 1420-byte chunks; the send and receive
// buffer of every descriptor object. Appending and discarding touch only the
// ends of the chunk list and never move a byte inside the FIFO. The FIFO owns
// its chunks; an emptied FIFO holds no memory. It has no size limit of its
// own: its users bound what they queue. The unit keeps the chunks that all
// FIFOs let go of for reuse and gives them, with the heap's freed memory,
// back to the system once the queues are quiet after a burst.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/uio.h>

#include "eventloop/vlinklist.h"

inline constexpr int32_t fifochunksize = 1420;

// Chunks in use by all FIFOs together. Chunks come from slabs of 64 mapped
// from the system apart from the heap; a discarded chunk goes to a spare
// list that the next add takes from, so the churn of the queues never
// reaches the heap and a burst cannot fragment it.
extern int32_t fifochunkcount;
// The spare chunks: every chunk of a mapped slab that is not in use.
int32_t fifosparecount();

// Queues that hold at most this many chunks (about 90 KB) and have taken no
// more since the last check are quiet.
inline constexpr int32_t trimchunks = 64;

// Once the queues are quiet (at most trimchunks in use and at most as many
// taken since the previous call) and some slab has no chunk in use: unmaps
// every such slab and gives the heap's free memory back to the system
// (malloc_trim); true when it did. A few comparisons when nothing is due:
// the main timer calls it every second, so steady traffic, which keeps
// reusing the spares, is never trimmed.
bool trimafterburst();

class tfifo {
public:
    tfifo() = default;
    ~tfifo();
    tfifo(const tfifo&) = delete;
    tfifo& operator=(const tfifo&) = delete;

    // Appends len bytes (nothing for len <= 0).
    void add(const char* data, int32_t len);
    void add(std::string_view data) { add(data.data(), static_cast<int32_t>(data.size())); }

    // Points p at the oldest unread byte and returns how many bytes from there
    // are contiguous: min(maxlen, size, 1420 - readpos). Returns 0 with p null
    // when there is nothing. Consumes nothing.
    int32_t peekblock(const char*& p, int32_t maxlen) const;

    // Points up to maxparts parts at the oldest unread bytes, chunk after
    // chunk, at most maxlen bytes in all (the first part is peekblock's);
    // returns the number of parts, 0 when there is nothing. Consumes nothing.
    int peekblocks(iovec* parts, int maxparts, int32_t maxlen) const;

    // Drops min(n, size) bytes from the front (nothing for n <= 0).
    void discard(int32_t n);

    // Chunk list: newest is the head (being written), oldest the tail (being
    // read, walking toward the head along prev). Chunks are owned here.
    tplinklist* newest = nullptr;
    tplinklist* oldest = nullptr;
    int32_t writepos = fifochunksize;  // bytes used in newest; 1420: no room
    int32_t readpos = 0;               // bytes consumed from oldest, 0..1419
    int32_t size = 0;                  // unread bytes in the whole FIFO
};
