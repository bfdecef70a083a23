#include "eventloop/vfifo.h"

#include <algorithm>
#include <cstring>

namespace {

// One chunk: the node and its 1420-byte block in one allocation; p points at block.
struct tfifochunk : tplinklist {
    tfifochunk() { p = block; }
    char block[fifochunksize];
};

char* blockof(tplinklist* chunk) { return static_cast<char*>(chunk->p); }

}  // namespace

tfifo::~tfifo() { discard(size); }

void tfifo::add(const char* data, int32_t len)
{
    if (len <= 0) return;
    size += len;
    while (len > 0) {
        if (writepos == fifochunksize) {
            tfifochunk* chunk = new tfifochunk;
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
            delete gone;
            readpos = 0;
        }
    }
    if (size == 0) {
        if (oldest) {
            linklistdel(newest, oldest);
            delete oldest;
        }
        newest = oldest = nullptr;
        writepos = fifochunksize;
        readpos = 0;
    }
}
