// Servers: the record that only a server's tuser has (its client table,
// uplink, link timestamp, link-state flags and link slot), the tables that
// find servers by numeric and by link slot, the split marks of a netsplit,
// unique link timestamps, the clock check against timestamps that servers
// send, the target-server lookup of remote commands, and precompiled
// wildcard masks for the quick rejection of WHO and WHOIS candidates.
//
// Ownership: a tserver is owned by the tuser it stands for (tuser::server of
// a server points back at it) and is deleted by that user's exit; deleting
// it removes the server (freeserver). serverlist, serversbynumeric and
// linkslots only point at records; the client table only points at users.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/vutil.h"
#include "eventloop/vlinklist.h"

class tuser;

// ---- Server flags (tserver::flags) -----------------------------------------

constexpr std::uint32_t sfuline = 0x1;       // matches a U: line (services)
constexpr std::uint32_t sfbursting = 0x2;    // burst not finished; counted in burstingservers
constexpr std::uint32_t sfsplit = 0x4;       // going away in a netsplit
constexpr std::uint32_t sfsquitdone = 0x8;   // no SQUIT is to be sent for it any more
constexpr std::uint32_t sfsplitroot = 0x10;  // root of a split in progress
constexpr std::uint32_t sfeobacked = 0x20;   // end of burst acknowledged
constexpr std::uint32_t sfhub = 0x40;        // introduced with flag letter h
constexpr std::uint32_t sfservice = 0x80;    // introduced with flag letter s
constexpr std::uint32_t sfghost = 0x100;     // direct link accepted in place of an older entry

constexpr int maxservernumeric = 4095;
constexpr int linkslotcount = 32;  // slot 0 is this server, 1..31 direct links

// The lowest link or start timestamp taken as real; anything earlier is bogus.
constexpr std::int64_t minvalidts = 780000000;
// A clock difference of this many seconds makes a ReliableClock server send
// SETTIME; links with settimequeuelimit bytes queued or more are not sent one.
constexpr std::int64_t settimethreshold = 30;
constexpr std::int32_t settimequeuelimit = 8000;

// A server's client table: one slot per client number of its mask (mask + 1
// slots, client n at n & mask). Memory follows the clients, not the mask:
// slots come in pages of 64 that are made when a client first enters one
// and freed when the last leaves, and the page index only reaches the
// highest page ever used. Lookups are two array reads. Holds pointers only.
class tclienttable {
public:
    // Empties the table and gives it size slots (0: no table).
    void reset(std::size_t size);
    // The number of slots (mask + 1), 0 before reset and after clear.
    std::size_t size() const { return slots; }
    // The user in slot index; null for an empty slot or an index at or past size.
    tuser* find(std::size_t index) const
    {
        const std::size_t p = index >> pagebits;
        if (p >= pages.size() || !pages[p]) return nullptr;
        return pages[p]->user[index & pagemask];
    }
    // Puts user (null: nobody) in slot index; an index at or past size is ignored.
    void set(std::size_t index, tuser* user);
    // Every slot and page gone; size 0.
    void clear();
    // Pages in use (memory held, for the tests).
    std::size_t pagecount() const { return usedpages; }

private:
    static constexpr std::size_t pagebits = 6;
    static constexpr std::size_t pagemask = (std::size_t{1} << pagebits) - 1;
    struct tpage {
        std::array<tuser*, pagemask + 1> user{};
        std::size_t filled = 0;
    };
    std::vector<std::unique_ptr<tpage>> pages;
    std::size_t slots = 0;
    std::size_t usedpages = 0;
};

class tserver : public tlinklist {
public:
    tserver() = default;
    // Removes the server (freeserver): its clients are destroyed, it leaves
    // every table and serverlist.
    ~tserver() override;

    tuser* user = nullptr;        // the server's own user record (not owned)
    std::int32_t numeric = 0;     // 0..4095
    tclienttable clients;         // mask + 1 slots, client n at n & mask
    std::int32_t mask = 0;        // client mask, 2^k - 1
    std::int32_t clientcount = 0;
    tserver* uplink = nullptr;  // this server's own record is its own uplink
    std::int64_t linkts = 0;    // link timestamp
    std::int64_t tsoffset = 0;  // network time minus the server's clock
    std::uint32_t flags = 0;    // sf... bits
    std::int32_t slot = 0;      // link slot of the direct link it lies behind
    std::int32_t protocol = 10;
};

// ---- Global state ----------------------------------------------------------

extern tserver* serverlist;  // newest first
extern std::array<tserver*, maxservernumeric + 1> serversbynumeric;
extern std::array<tserver*, linkslotcount> linkslots;  // 0: this server
extern std::int32_t highestlinkslot;                   // highest slot ever used; never lowered
extern std::int32_t burstingservers;                   // servers with sfbursting
extern std::int64_t lastlinkts;                        // last link timestamp handed out
extern std::int64_t starttime;                         // this server's start timestamp (network time)
// servercount (records) is kept with the user counters in core/vuser.h.

// ---- Creation and removal --------------------------------------------------

// A new record for user (protocol 10) at the head of serverlist, entered in
// serversbynumeric; user gets ufserver, its server pointer and its numeric
// (two base64 characters in the form in use). A client table of mask + 1
// empty slots (a negative mask counts as 0). servercount + 1. The caller sets linkts,
// flags and slot. Owned by user: delete it (through the user's exit).
tserver* newserver(tuser* user, std::int32_t numeric, std::int32_t mask, tserver* uplink);

// The removal the destructor runs: destroys every registered client of the
// server with the server's quit reason and ufnoserverquit (no Q lines), then
// takes the record out of serversbynumeric, linkslots and serverlist. A table
// entry is cleared only while it still points at this record.
void freeserver(tserver* server);

// ---- Split marks -----------------------------------------------------------

// Marks server and, recursively, everything behind it with sfsplit.
void markdownlinks(tserver* server);
// Marks server as the root of a split (sfsplit, sfsplitroot) and everything
// behind it with sfsplit; a server already marked stays as it is.
void marksquit(tserver* server);

// ---- Bursts ----------------------------------------------------------------

// True while server, or a server between it and this one, has not sent its
// end of burst: users of server then arrive as part of a burst. A server
// that a burst introduces as finished ("P10") is still inside that burst.
bool inburst(const tserver* server);

// ---- Time ------------------------------------------------------------------

// A link timestamp above irctime's floor, above every link timestamp in use
// on the link slots and above every one handed out before.
std::int64_t uniquelinkts();

// Records the clock offset of user's server from a timestamp it sent (a nick
// change or a CREATE). Timestamps below minvalidts are ignored. With
// ReliableClock, a difference of 30 seconds or more sends SETTIME over the
// user's route (unless 8000 bytes or more wait there) and tells operators.
void checkservertime(tuser* user, std::int64_t timestamp);

// ---- Lookups ---------------------------------------------------------------

// The server a remote command is aimed at: "" or "*" is this server; without
// byname the text is a numeric; with it, the server of the user or server
// that the name finds, else the first server whose name matches the text as a
// wildcard mask. Null when nothing matches.
tuser* findtargetserver(std::string_view text, bool byname);
