// G-lines and bad channels: the network-wide bans of user@host and address
// masks, and the BADCHAN entries (masks starting with "#" or "&") that keep
// non-operators out of matching channels. The unit holds the store (adding,
// activating, deactivating, removing, applying, the expiry sweep and the
// checks of connection set-up, registration and JOIN), the GL line of the
// server links, the operators' GLINE, the burst of G-lines to a new link and
// the G-line list replies (247) of GLINE and STATS G.
//
// Ownership: glinelist owns every tgline; an entry leaves it only through
// removegline (deactivation, a covering add, the expiry sweep). Users,
// channels and links passed in are never owned here; applying an entry may
// destroy local users and channels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/vbanmask.h"
#include "core/vutil.h"
#include "eventloop/vlinklist.h"

class tuser;

// ---- Entry and request flags (tgline::flags) -------------------------------

constexpr std::uint32_t gfactive = 1;    // active network-wide (request: "+")
constexpr std::uint32_t gfbadchan = 2;   // channel mask
constexpr std::uint32_t gflocal = 4;     // this server only: never propagated or bursted
constexpr std::uint32_t gflocaloff = 8;  // deactivated here while the network has it active
constexpr std::uint32_t gfforced = 16;   // last change came with "!": relayed with it; an add has no one-day limit

// Longest duration a local operator may give without "!".
constexpr std::int64_t glinemaxseconds = 86400;
// Expiry meaning "never"; expiries are kept within 0..glinenever.
constexpr std::int64_t glinenever = 2147483647;

class tgline : public tlinklist {
public:
    std::int64_t expire = 0;   // network time of expiry, 0..glinenever
    std::int64_t lastmod = 0;  // version; 0 = unversioned
    std::uint32_t flags = 0;
    std::string mask;  // as stored
    std::string reason;
    tbanmask parsedmask;  // empty for a BADCHAN entry

    bool isactive() const { return (flags & (gfactive | gflocaloff)) == gfactive; }
    bool isglobalactive() const { return (flags & gfactive) != 0; }
    bool isbadchan() const { return (flags & gfbadchan) != 0; }
    bool islocal() const { return (flags & gflocal) != 0; }
};

inline tgline* nextgline(const tgline* g) { return static_cast<tgline*>(g->next); }

// ---- Global state ----------------------------------------------------------

extern tgline* glinelist;            // newest first (owned)
extern std::int64_t glinenextcheck;  // network time of the next expiry sweep

// Empties the list and zeroes glinenextcheck (start-up of the unit).
void glineinit();

// ---- Texts -----------------------------------------------------------------

// "+" when active here, "=" when deactivated only here, "-" otherwise; then
// "o" for a versioned entry and "l" for a local one.
std::string glinestatusletters(const tgline& entry);

// ---- The store -------------------------------------------------------------

// The first entry whose mask equals mask (IRC case); null for "".
tgline* findgline(std::string_view mask);

// An operator's mask as stored: "*@" in front of a text that has no "@" and
// does not start with "&", "#" or "$". mask is not empty.
std::string normalizeglinemask(const std::string& mask);

// irctime + seconds in 64 bits, kept within 0..glinenever: a sum past the
// 32-bit range means "never", one below 0 lies in the past.
std::int64_t glineexpiretime(std::int64_t seconds);

// In all of the changes below link is the connection the request came on
// (the operator itself for a local operator) and source who issued it.

// Adds an entry with the request's flags; announces, propagates and applies
// it. A local operator's duration outside 1..86400 (1.. when forced) is
// answered with 515 and nothing happens; so is a remote operator's request
// aimed at this server alone. Nothing is added (nor announced) when an entry
// with an equal or later expiry covers the mask; entries the new one covers
// are removed. Returns the new entry or null. May destroy local users.
tgline* addgline(tuser* link, tuser* source, const std::string& mask, std::uint32_t flags, std::int64_t lastmod,
                 std::int64_t seconds, const std::string& reason);

// Activates or refreshes an existing entry (a local request only lifts the
// local deactivation); announces, propagates and applies it when it changed.
// May destroy local users.
void activategline(tuser* link, tuser* source, tgline* entry, std::uint32_t flags, std::int64_t lastmod,
                   std::int64_t seconds, const std::string& reason, const std::string& mask);

// Deactivates an existing entry, or removes it when it is local or
// unversioned (entry is then freed). A versioned entry stays, inactive, with
// its expiry cut to at most one day ahead.
void deactivategline(tuser* link, tuser* source, tgline* entry, std::uint32_t flags, std::int64_t lastmod);

// Unlinks entry from glinelist and frees it.
void removegline(tgline* entry);

// Enforces an entry that is active here: a BADCHAN entry kicks the local
// members of every matching channel, a user entry disconnects every matching
// registered local client. May destroy users and channels.
void applygline(tgline* entry);

// The expiry sweep of the main timer: once glinenextcheck is reached, every
// entry whose expiry has come is announced and removed.
void expireglines();

// ---- Checks ----------------------------------------------------------------

// Connection set-up: an active address-form entry for any user covers the
// new connection's address; reason gets its reason.
bool checkglines(tuser* user, std::string& reason);

// Registration: the first active user entry whose mask covers target;
// reason gets its reason.
bool glinecovers(const tbanmask& target, std::string& reason);

// JOIN: an active BADCHAN entry matches the channel name.
bool isbadchannel(std::string_view name);

// ---- Propagation and listing -----------------------------------------------

// Sends a change of entry to every server link except link's; nothing for a
// local entry.
void propagategline(tuser* link, tuser* source, const tgline& entry);

// The versioned, non-local entries as GL lines to a newly linked server
// (called by the burst after the channels).
void burstglines(tuser* link);

// One 247 line to user for every entry whose parsed mask the filter covers.
// The caller sends the end line.
void sendglinelist(tuser* user, const std::string& filter);

// ---- Commands --------------------------------------------------------------

// GL <target> [!]+|-<mask> [<seconds> [<lastmod>] :<reason>] from a server
// link. Malformed, unauthorised and stale lines are dropped silently.
void cmdglineserver(tuser* link, tuser* source, int count, const tparams& params);

// GLINE [!]+|-<mask> [<target>] <seconds> :<reason> (a change) and
// GLINE <mask> (a listing, ended by 281) from operators.
void cmdgline(tuser* link, tuser* source, int count, const tparams& params);
