#include "eventloop/vfifo.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

int32_t fifochunkcount = 0;

namespace {

struct tslab;

// One chunk: the node and its 1420-byte block; p points at block.
struct tfifochunk : tplinklist {
    explicit tfifochunk(tslab* s) : slab(s) { p = block; }
    tslab* slab;  // the slab it lives in
    char block[fifochunksize];
};

// Chunks are carved from slabs mapped straight from the system, not from
// the heap: a burst of queued output then cannot leave heap pages that a
// few long-lived records keep from being given back, and a slab whose
// chunks are all spare is unmapped whole.
constexpr int32_t slabchunks = 64;

struct tslab {
    tslab* next = nullptr;  // all slabs, newest first
    int32_t used = 0;       // its chunks in use
    tfifochunk* chunk(int32_t i);
};

constexpr size_t slabheader = (sizeof(tslab) + alignof(tfifochunk) - 1) / alignof(tfifochunk) * alignof(tfifochunk);
constexpr size_t slabbytes = slabheader + slabchunks * sizeof(tfifochunk);

tfifochunk* tslab::chunk(int32_t i)
{
    return reinterpret_cast<tfifochunk*>(reinterpret_cast<char*>(this) + slabheader) + i;
}

tslab* slabs = nullptr;
int32_t emptyslabs = 0;  // slabs with no chunk in use

// Spare chunks, linked through next.
tlinklist* spares = nullptr;
// Chunks taken since the last trimafterburst.
int32_t recenttakes = 0;

char* blockof(tplinklist* chunk) { return static_cast<char*>(chunk->p); }

void newslab()
{
    void* m = mmap(nullptr, slabbytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    tslab* slab = new (m) tslab;
    slab->next = slabs;
    slabs = slab;
    ++emptyslabs;
    for (int32_t i = slabchunks - 1; i >= 0; --i) {
        tfifochunk* chunk = new (slab->chunk(i)) tfifochunk(slab);
        chunk->next = spares;
        spares = chunk;
    }
}

tplinklist* takechunk()
{
    if (!spares) newslab();
    auto* chunk = static_cast<tfifochunk*>(spares);
    spares = chunk->next;
    ++fifochunkcount;
    ++recenttakes;
    if (chunk->slab->used++ == 0) --emptyslabs;
    return chunk;
}

void freechunk(tplinklist* node)
{
    auto* chunk = static_cast<tfifochunk*>(node);
    --fifochunkcount;
    chunk->next = spares;
    spares = chunk;
    if (--chunk->slab->used == 0) ++emptyslabs;
}

// Unmaps every slab without a chunk in use, after taking its chunks off the spare list.
void unmapemptyslabs()
{
    tlinklist** link = &spares;
    while (tlinklist* node = *link) {
        if (static_cast<tfifochunk*>(node)->slab->used == 0)
            *link = node->next;
        else
            link = &node->next;
    }
    tslab** slablink = &slabs;
    while (tslab* slab = *slablink) {
        if (slab->used != 0) {
            slablink = &slab->next;
            continue;
        }
        *slablink = slab->next;
        for (int32_t i = 0; i < slabchunks; ++i) slab->chunk(i)->~tfifochunk();
        slab->~tslab();
        munmap(slab, slabbytes);
    }
    emptyslabs = 0;
}

}  // namespace

tfifo::~tfifo() { discard(size); }

void tfifo::add(const char* data, int32_t len)
{
    if (len <= 0) return;
    size += len;
    while (len > 0) {
        if (writepos == fifochunksize) {
            tplinklist* chunk = takechunk();
            if (!oldest) oldest = chunk;
            linklistadd(newest, chunk);
            writepos = 0;
        }
        int32_t step = std::min(len, fifochunksize - writepos);
        std::memcpy(blockof(newest) + writepos, data, static_cast<size_t>(step));
        data += step;
        len -= step;
        writepos += step;
    }
}

int32_t tfifo::peekblock(const char*& p, int32_t maxlen) const
{
    int32_t n = std::min({maxlen, size, fifochunksize - readpos});
    if (n <= 0) {
        p = nullptr;
        return 0;
    }
    p = blockof(oldest) + readpos;
    return n;
}

int tfifo::peekblocks(iovec* parts, int maxparts, int32_t maxlen) const
{
    int32_t left = std::min(maxlen, size);
    int count = 0;
    int32_t from = readpos;
    for (const tlinklist* chunk = oldest; chunk && left > 0 && count < maxparts; chunk = chunk->prev) {
        const int32_t n = std::min(left, fifochunksize - from);
        parts[count++] =
            iovec{static_cast<char*>(static_cast<const tplinklist*>(chunk)->p) + from, static_cast<size_t>(n)};
        left -= n;
        from = 0;
    }
    return count;
}

void tfifo::discard(int32_t n)
{
    if (n <= 0) return;
    n = std::min(n, size);
    size -= n;
    while (n > 0) {
        int32_t step = std::min(n, fifochunksize - readpos);
        readpos += step;
        n -= step;
        if (readpos == fifochunksize) {
            tplinklist* gone = oldest;
            oldest = static_cast<tplinklist*>(gone->prev);
            linklistdel(newest, gone);
            freechunk(gone);
            readpos = 0;
        }
    }
    if (size == 0) {
        if (oldest) {
            linklistdel(newest, oldest);
            freechunk(oldest);
        }
        newest = oldest = nullptr;
        writepos = fifochunksize;
        readpos = 0;
    }
}

int32_t fifosparecount()
{
    int32_t mapped = 0;
    for (const tslab* slab = slabs; slab; slab = slab->next) mapped += slabchunks;
    return mapped - fifochunkcount;
}

bool trimafterburst()
{
    const int32_t takes = recenttakes;
    recenttakes = 0;
    if (emptyslabs == 0 || fifochunkcount > trimchunks || takes > trimchunks) return false;
    unmapemptyslabs();
    malloc_trim(0);
    return true;
}
