#include "core/vipcheck.h"

#include <algorithm>
#include <string>

#include "core/vaddrhash.h"
#include "core/vbanmask.h"
#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"

std::array<tipcheck*, ipcheckbucketcount> ipchecktable{};

namespace {

// The throttle's ceiling on attempts, shown in the notice as the allowance.
constexpr std::int32_t maxattempts = throttleattempts + 1;
// The target clock never lags more than this behind now: 20 targets at once.
constexpr std::int64_t maxtargetlag = (recenttargetcount - 1) * targetinterval;
// Every refused new target pushes the clock this much further.
constexpr std::int64_t refusalpenalty = 2;

// Purge rules: cadence in ticks and the idle ages of a record.
constexpr std::int32_t purgeticks = 16;
constexpr std::int64_t purgeattemptage = 200;
constexpr std::int64_t purgetargetage = 2560;

// The target clock of a fresh client: StartTargets targets free.
std::int64_t starttargetfloor() { return unixtime - (static_cast<std::int64_t>(StartTargets) - 1) * targetinterval; }

void raiseclock(tipcheck* r, std::int64_t floor) { r->targetclock = std::max(r->targetclock, floor); }

// Finds or makes the record of address; a new one goes to the head of its bucket.
tipcheck* findorcreate(const tbinip& address)
{
    if (tipcheck* r = ipcheckfind(address)) return r;
    auto* r = new tipcheck;
    r->address = address;
    linklistadd(ipchecktable[ipcheckbucket(address)], r);
    return r;
}

// The throttle step: true when the attempt is allowed. Every attempt, a
// refused one too, restarts the window.
bool ipcheckallow(tipcheck* r)
{
    if (unixtime - r->lastattempt >= throttlewindow || NoThrottle) r->attempts = 0;
    r->lastattempt = unixtime;
    ++r->attempts;
    if (r->attempts <= throttleattempts) return true;
    r->attempts = maxattempts;
    return false;
}

// Puts key first; the entries in front of position from move back one place
// (from = the last position: the last entry falls out).
void movetofront(std::array<std::uint8_t, recenttargetcount>& recent, std::size_t from, std::uint8_t key)
{
    for (std::size_t i = from; i > 0; --i) recent[i] = recent[i - 1];
    recent[0] = key;
}

}  // namespace

std::uint32_t ipcheckbucket(const tbinip& address)
{
    return static_cast<std::uint32_t>(addresshash(address) & (ipcheckbucketcount - 1));
}

tipcheck* ipcheckfind(const tbinip& address)
{
    // comparebinip compares the family too: an IPv4 address and the IPv6
    // address with the same leading bytes are two addresses, also when they
    // happen to share a bucket.
    for (tlinklist* n = ipchecktable[ipcheckbucket(address)]; n; n = n->next) {
        auto* r = static_cast<tipcheck*>(n);
        if (comparebinip(r->address, address)) return r;
    }
    return nullptr;
}

void ipcheckclear()
{
    for (tipcheck*& head : ipchecktable) {
        while (head) {
            tipcheck* r = head;
            linklistdel(head, r);
            delete r;
        }
    }
}

tipcheck* ipcheckaccept(const tbinip& address)
{
    tipcheck* r = findorcreate(address);
    if (!ipcheckallow(r)) return nullptr;
    ++r->clients;
    return r;
}

void ipcheckattach(tuser* user)
{
    // Counted once per user, whatever the caller did before.
    if (user->ipcheck) ipcheckrelease(user->ipcheck);
    tipcheck* r = findorcreate(user->ip);
    user->ipcheck = r;
    // A burst only announces users that connected long ago; a user that
    // connected to a linked server just now is an attempt from its address,
    // though it is never refused here.
    if (!inburst(user->server)) ipcheckallow(r);
    ++r->clients;
    raiseclock(r, starttargetfloor());
}

void ipcheckrelease(tipcheck* record)
{
    if (record) --record->clients;
}

void ipcheckserverlink(tipcheck* record)
{
    if (!record) return;
    --record->attempts;
    --record->clients;
}

void ipchecknotice(tuser* user)
{
    tipcheck* r = user->ipcheck;
    if (!r) return;
    const char* tr = r->targetclock != 0 ? " tr" : "";
    raiseclock(r, starttargetfloor());
    const std::int64_t freetargets = r->targetclock > unixtime ? 0 : (unixtime - r->targetclock) / targetinterval + 1;
    if (NoThrottle) return;
    std::string text = ":on ";
    text += inttostr(r->clients);
    text += " ca ";
    text += inttostr(r->attempts);
    text += '(';
    text += inttostr(maxattempts);
    text += ") ft ";
    text += inttostr(freetargets);
    text += '(';
    text += inttostr(StartTargets);
    text += ')';
    text += tr;
    sendfromme(user, idxnotice, text);
}

void ipcheckpurge(std::int32_t tick)
{
    if (tick % purgeticks != 0) return;
    for (std::size_t b = ipchecktable.size(); b-- > 0;) {
        for (tlinklist* n = ipchecktable[b]; n;) {
            auto* r = static_cast<tipcheck*>(n);
            n = n->next;
            if (r->clients <= 0 && unixtime - r->lastattempt > purgeattemptage &&
                unixtime - r->targetclock >= purgetargetage) {
                linklistdel(ipchecktable[b], r);
                delete r;
            }
        }
    }
}

std::uint8_t targetkey(const tthing* target)
{
    // The record's address is its identity for as long as it exists; mix
    // its bits so that neighbouring allocations get different keys.
    const auto p = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(target));
    const std::uint64_t h = (p * 0x9E3779B97F4A7C15ull) >> 32;
    return static_cast<std::uint8_t>(1 + h % 255);
}

bool checktargetlimit(tuser* user, const tthing* target)
{
    tipcheck* r = user->ipcheck;
    if (NoThrottle || (isglobaloper(user) && OperNoTargetLimit) || !islocal(user) || !r || !target) return false;

    const std::uint8_t key = targetkey(target);
    auto& recent = r->recenttargets;
    if (recent[0] == key) return false;
    for (std::size_t i = 1; i < recent.size(); ++i) {
        if (recent[i] == key) {
            movetofront(recent, i, key);
            return false;
        }
    }

    raiseclock(r, unixtime - maxtargetlag);
    if (r->targetclock > unixtime) {
        r->targetclock += refusalpenalty;
        sendfromme(user, 1439, target->name + " " + rpl1(1439, inttostr(r->targetclock - unixtime)));
        return true;
    }
    r->targetclock += targetinterval;
    movetofront(recent, recent.size() - 1, key);
    return false;
}

std::int32_t countprefixclients(const tbinip& address, int bits)
{
    const int width = address.family == 10 ? 128 : 32;
    bits = std::clamp(bits, 0, width);
    tbinip mine = address;
    applyprefixlen(mine, bits);
    std::int32_t count = 0;
    for (tlinklist* n = userlist; n; n = n->next) {
        const auto* u = static_cast<const tuser*>(n);
        if (!isclient(u) || u->ip.family != address.family) continue;
        tbinip theirs = u->ip;
        applyprefixlen(theirs, bits);
        if (comparebinip(theirs, mine)) ++count;
    }
    return count;
}
