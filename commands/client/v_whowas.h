// WHOWAS: the identities of the last 256 users who left the network or
// changed their nick, in a fixed ring that overwrites its oldest entry, and
// the query that reads them back, newest first.
//
// Ownership: the ring belongs to this unit; entries are copies, never
// pointers to users. NICK records the old identity directly; the user exit
// (core) reaches addwhowas through its hook, set at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/vutil.h"

class tuser;

// One recorded identity; all texts as they were when recorded.
struct Twhowas {
    std::string nick;
    std::string shownuser;
    std::string realname;
    std::string shownhost;
    std::string realhost;
    std::string realuser;
    std::string servername;
    std::int32_t time = 0;  // network time of the recording
};

constexpr std::size_t whowassize = 256;

// The ring and the slot the next entry overwrites (once the ring is full,
// the oldest entry; the newest sits just before it).
extern std::array<Twhowas, whowassize> whowasring;
extern std::uint32_t whowaspos;

// Records user's current identity, overwriting the oldest entry.
void addwhowas(tuser* user);

// Empties the ring (start-up, and tests).
void clearwhowas();

// WHOWAS <nick> [<count>]: 314 and 312 per matching entry, newest first, up
// to count (missing, 0 or not a number: 10; negative: all); 406 when none
// matched; then 369. 431 without a nick.
void cmdwhowas(tuser* link, tuser* source, int count, const tparams& params);
