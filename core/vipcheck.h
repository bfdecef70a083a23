// Per-address records of client addresses, serving two limits: the
// connection throttle (a fourth connection attempt from one address within
// 30 seconds is refused) with the count of clients per address, and the
// target-change limit (a client starts talking to at most 20 new targets at
// once, then one new target per 128 seconds).
//
// Ownership: ipchecktable owns its records; only ipcheckpurge frees them, and
// only once no user counts a record any more. A user's tuser::ipcheck points
// at the record counted for it without owning it; a record owns no users.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "eventloop/ipaddr.h"
#include "eventloop/vlinklist.h"

class tuser;
class tthing;

constexpr int ipcheckbucketcount = 4096;
constexpr int recenttargetcount = 20;

// Attempts allowed within throttlewindow seconds of the previous attempt.
constexpr std::int32_t throttleattempts = 3;
constexpr std::int64_t throttlewindow = 30;
// Seconds each new target advances the target clock.
constexpr std::int64_t targetinterval = 128;

// One client address.
class tipcheck : public tlinklist {
public:
    tbinip address;                                               // the exact client address, family included
    std::int32_t clients = 0;                                     // users currently counted for the address
    std::int64_t targetclock = 0;                                 // unix time; a new target is free while it is <= now
    std::int64_t lastattempt = 0;                                 // unix time of the last connection attempt
    std::int32_t attempts = 0;                                    // 0..4 in the current window
    std::array<std::uint8_t, recenttargetcount> recenttargets{};  // keys, most recent first
};

// Bucket heads, each a list of records, newest first.
extern std::array<tipcheck*, ipcheckbucketcount> ipchecktable;

// The bucket of an address: its keyed hash (addresshash) and 4095. The key
// is new at every start, so a peer cannot choose addresses that crowd into
// one bucket.
std::uint32_t ipcheckbucket(const tbinip& address);

// The record of exactly this address (family and bytes); null when none.
tipcheck* ipcheckfind(const tbinip& address);

// Frees every record (start-up; users must not hold records then).
void ipcheckclear();

// A connection attempt from address at accept: the record, counted for the
// new connection, or null when the throttle refuses (the record stays).
tipcheck* ipcheckaccept(const tbinip& address);

// A user introduced by a server: counts it in the record of its address,
// which it keeps in tuser::ipcheck. Outside a burst (inburst) it is also a
// connection attempt from the address, which the throttle counts but
// cannot refuse.
void ipcheckattach(tuser* user);

// A counted user is gone (or accept gave up after counting): clients - 1.
// Null: nothing.
void ipcheckrelease(tipcheck* record);

// The local connection is a server link: its attempt and its count are
// taken back. Null: nothing.
void ipcheckserverlink(tipcheck* record);

// The throttle notice sent after registration (nothing without a record;
// only the target-clock floor with NoThrottle).
void ipchecknotice(tuser* user);

// Main-timer job, given the tick counter: on every 16th tick frees the
// records that no user counts, without an attempt for more than 200 seconds
// and whose target clock is at least 2560 seconds old.
void ipcheckpurge(std::int32_t tick);

// True when user may not start talking to target (a user or channel) now;
// the user has then been told with 439 and the caller does nothing more for
// that target. False also when the limit does not apply to the user.
bool checktargetlimit(tuser* user, const tthing* target);

// The one-byte key of a target, fixed while the target record exists; never
// 0, so the unused entries of a fresh record match no target.
std::uint8_t targetkey(const tthing* target);

// Registered clients on the whole network whose address has the family of
// address and equals it in the first bits bits (0..128; IPv4 uses at most
// 32). IPv4 and IPv6 clients are never counted together.
std::int32_t countprefixclients(const tbinip& address, int bits);
