/*
 * Keeps the host-name cache as a table of chains that grows by doubling. dnscacheadd files a new
 * entry at the head of the chain chosen by the address hash masked with the bucket count minus
 * one, dnscachefind walks that chain, and dnscacheexpire frees entries whose time is up. The
 * bucket vector and entrycount are shared by all of these. The mask only reaches every bucket
 * because the count stays a power of two.
 */
#include "core/vdnscache.h"

#include <algorithm>
#include <vector>

#include "core/vaddrhash.h"
#include "core/vircdunit.h"
#include "core/vtime.h"

namespace {

// Expiry runs on one tick in 16, so an entry can stay up to 15 ticks past its expire time.
constexpr std::int32_t expireticks = 16;
constexpr std::size_t firstbucketcount = 256;  // a power of two, as every count after it

// Each bucket a chain of entries, newest first.
std::vector<townedlist<tdnscache>> buckets(firstbucketcount);
std::size_t entrycount = 0;

// With 256 buckets the mask is 255, so the low eight bits of the hash pick the chain.
tdnscache*& chainof(const tbinip& address) { return buckets[addresshash(address) & (buckets.size() - 1)].head; }

tdnscache* findin(tdnscache* chain, const tbinip& address)
{
    for (tlinklist* n = chain; n; n = n->next) {
        auto* e = static_cast<tdnscache*>(n);
        if (comparebinip(e->ip, address)) return e;
    }
    return nullptr;
}

// Twice the buckets, every entry refiled.
void grow()
{
    std::vector<townedlist<tdnscache>> old(buckets.size() * 2);
    old.swap(buckets);
    for (townedlist<tdnscache>& chain : old) {
        // The new, empty vector was swapped in first, so chainof here files each drained entry
        // into the doubled table.
        while (tdnscache* e = chain.head) {
            linklistdel(chain.head, e);
            linklistadd(chainof(e->ip), e);
        }
    }
}

}  // namespace

tdnscache* dnscachefind(const tbinip& address) { return findin(chainof(address), address); }

void dnscacheadd(const tbinip& address, const std::string& host)
{
    // Growth comes before the duplicate check: with 256 entries in 256 buckets, even a repeated
    // address doubles the table to 512.
    if (entrycount >= buckets.size()) grow();
    tdnscache*& chain = chainof(address);
    // A repeated address keeps its first host and expiry.
    if (findin(chain, address)) return;
    auto* e = new tdnscache;
    e->host = host;
    e->ip = address;
    e->expire = unixtime + dnscachetime;
    linklistadd(chain, e);
    ++entrycount;
}

void dnscacheexpire()
{
    if (tickcount % expireticks != 0) return;
    for (townedlist<tdnscache>& chain : buckets) {
        for (tlinklist* n = chain.head; n;) {
            auto* e = static_cast<tdnscache*>(n);
            // The next node is read before e may be deleted.
            n = n->next;
            if (e->expire <= unixtime) {
                linklistdel(chain.head, e);
                delete e;
                --entrycount;
            }
        }
    }
}

void cleardnscache()
{
    // Starts over at 256 buckets, whatever size the table had grown to.
    buckets = std::vector<townedlist<tdnscache>>(firstbucketcount);
    entrycount = 0;
}

std::size_t dnscachelongestchain()
{
    std::size_t longest = 0;
    for (const townedlist<tdnscache>& chain : buckets) {
        std::size_t length = 0;
        for (const tlinklist* n = chain.head; n; n = n->next) ++length;
        longest = std::max(longest, length);
    }
    return longest;
}
