/*
 * Resolves each new connection's host name before it may register: a reverse lookup of the
 * address, then a forward lookup of the name found, which must give back the same address.
 * startlookups starts this and the ident query, and each outcome sets ufdnsdone and calls
 * tryregister. A lookup is tied to its row through Tag and row.dns, and every reply first checks
 * that the row still holds it, so a reply for a closed or cancelled lookup does nothing. Names
 * found go into the DNS cache, and checklookuptimeouts gives up on lookups that take too long.
 */
#include "core/vdns.h"

#include <exception>
#include <string_view>
#include <vector>

#include "core/vconfig.h"
#include "core/vdnscache.h"
#include "core/vident.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/dnsasync.h"

namespace {

// Timeouts are checked only on seconds that are a multiple of this: at unixtime 1000 they run,
// from 1001 to 1003 they do not.
constexpr std::int64_t timeoutcadence = 4;

// Kept across calls so that lookups take the DNSserver addresses in turn; it goes back to 0 when
// the list has shrunk below it.
std::size_t nextserverindex = 0;  // turn of the DNSserver entries

// The row and its user while lookup is still that row's host-name lookup.
tuser* lookupowner(tdnsasync* lookup, tconnection*& row)
{
    row = connectionrow(lookup->Tag);
    // A row that was reused, or whose dns names a newer lookup, no longer belongs to this reply,
    // so the stale reply is dropped.
    if (!row || !row->inuse || !row->user || row->dns != lookup) return nullptr;
    return row->user;
}

// The last step of every host-name lookup.
void endlookup(tconnection& row, tuser* user)
{
    // The object is freed later rather than now, since this runs inside its own reply.
    if (tdnsasync* lookup = row.dns) {
        row.dns = nullptr;
        lookup->freelater();
    }
    clearflags(user->flags, ufforwarddns);
    setflags(user->flags, ufdnsdone);
    tryregister(user);
}

// A lookup without a usable name: the address text stands for the host.
void failedlookup(tconnection& row, tuser* user, std::string_view notice)
{
    user->host = ipstr(user->ip);
    dnscacheadd(user->ip, user->host);
    sendauthnotice(user, notice);
    endlookup(row, user);
}

void reversedone(tdnsasync* lookup, tconnection& row, tuser* user)
{
    const std::string name = lookup->resultstr();
    if (name.empty()) {
        failedlookup(row, user, "Couldn't look up your hostname");
        return;
    }
    // A name that could not stand in a line as a host never becomes one.
    if (!validhostname(name)) {
        failedlookup(row, user, "Invalid hostname");
        return;
    }
    user->host = name;
    // The flag tells ondnsreply that the next reply answers the forward stage; the family asks for
    // an address of the client's kind, which forwarddone compares.
    setflags(user->flags, ufforwarddns);
    lookup->forwardfamily = user->ip.family;
    try {
        // An address literal fires the forward event inside this call, which
        // may end the lookup: nothing is touched after it.
        lookup->forwardlookup(name);
    } catch (const std::exception&) {
        failedlookup(row, user, "Couldn't look up your hostname");
    }
}

void forwarddone(tdnsasync* lookup, tconnection& row, tuser* user)
{
    const tbinip resolved = lookup->resultbin();
    if (resolved.family == 0) {
        failedlookup(row, user, "Couldn't look up your hostname");
        return;
    }
    // A name whose forward lookup gives another address is not taken: the client keeps its address
    // text and operators are told.
    if (!comparebinip(resolved, user->ip)) {
        sendauthnotice(user, "Your forward and reverse DNS do not match, ignoring hostname");
        sendsnotice(snoipmismatch,
                    "IP# Mismatch: " + ipstr(user->ip) + " != " + user->host + "[" + ipstr(resolved) + "]");
        user->host = ipstr(user->ip);
    } else {
        sendauthnotice(user, "Found your hostname");
    }
    dnscacheadd(user->ip, user->host);
    endlookup(row, user);
}

void ondnsreply(tdnsasync* lookup, std::uint16_t)
{
    tconnection* row;
    tuser* user = lookupowner(lookup, row);
    if (!user) return;
    if (user->flags & ufforwarddns)
        forwarddone(lookup, *row, user);
    else
        reversedone(lookup, *row, user);
}

// The row of user while it still holds user.
tconnection* ownrow(tuser* user)
{
    // A step that can end the connection may have destroyed the user or let the row be reused;
    // this tells whether the user still stands.
    tconnection* row = connectionrow(user->connindex);
    return row && row->inuse && row->user == user ? row : nullptr;
}

bool separator(char c) { return c == ' ' || c == ',' || c == '\t'; }

}  // namespace

std::string localhostname(const tbinip& address)
{
    // Only family 2 addresses whose first byte is 127 get the server's own name and skip the
    // lookup; any other address gives the empty text.
    if (address.family != 2 || !me) return std::string();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.ip);
    return bytes[0] == 127 ? me->name : std::string();
}

std::string nextdnsserver()
{
    std::vector<std::string_view> literals;
    const std::string_view text = DNSserver;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && separator(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !separator(text[end])) ++end;
        tbinip ip;
        if (end > pos && strtobinip(text.substr(pos, end - pos), ip)) literals.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    if (literals.empty()) return std::string();
    if (nextserverindex >= literals.size()) nextserverindex = 0;
    return std::string(literals[nextserverindex++]);
}

void startlookups(tuser* user)
{
    const bool dns = DNSlookup;
    const bool ident = Ident;
    if (dns)
        startdnslookup(user);
    else
        setflags(user->flags, ufdnsdone);
    // Starting the lookup can end the connection at once, so ident starts only if the row still
    // holds the user.
    if (!ownrow(user)) return;
    if (ident)
        startident(user);
    else
        setflags(user->flags, ufidentdone);
    if (!ownrow(user)) return;
    // A skipped step has its done flag set already, so registration is tried here as well.
    if (!dns || !ident) tryregister(user);
}

void startdnslookup(tuser* user)
{
    tconnection* row = ownrow(user);
    if (!row) return;
    const std::string local = localhostname(user->ip);
    if (!local.empty()) {
        user->host = local;
        setflags(user->flags, ufdnsdone);
        tryregister(user);
        return;
    }
    sendauthnotice(user, "Looking up your hostname");
    if (const tdnscache* cached = dnscachefind(user->ip)) {
        sendauthnotice(user, "Found your hostname, cached");
        user->host = cached->host;
        setflags(user->flags, ufdnsdone);
        tryregister(user);
        return;
    }

    auto* lookup = new tdnsasync;
    row->dns = lookup;
    lookup->dnsserver = nextdnsserver();
    // The connection index, not the user pointer, goes with the lookup; lookupowner maps it back
    // to the row.
    lookup->Tag = user->connindex;
    lookup->onrequestdone = ondnsreply;
    try {
        // May end at once (and end the lookup) inside the call.
        lookup->reverselookup(user->ip);
    } catch (const std::exception&) {
        // An early end inside the call may already have cleared row.dns, so it is cleared only
        // while it still names this lookup.
        if (row->dns == lookup) row->dns = nullptr;
        lookup->freelater();
        sendauthnotice(user, "Couldn't look up your hostname");
        setflags(user->flags, ufdnsdone);
        tryregister(user);
    }
}

void cancelhostlookup(tconnection& row)
{
    tdnsasync* lookup = row.dns;
    if (!lookup) return;
    row.dns = nullptr;
    lookup->freelater();
}

void checklookuptimeouts()
{
    if (unixtime % timeoutcadence != 0) return;
    // Example: LookupTimeout 30 at second 1000 gives up on unregistered rows last active before
    // 970.
    const std::int64_t limit = unixtime - LookupTimeout;
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        tconnection& row = conntable[static_cast<std::size_t>(i)];
        tuser* user = row.user;
        if (!row.inuse || !user || !isunregistered(user) || row.lastactive >= limit) continue;
        if (!(user->flags & ufidentdone)) {
            // Reports "No ident response" and goes on.
            cancelidentquery(row);
            if (!ownrow(user)) continue;
        }
        // A host-name lookup still running is ended as failed, and the address text becomes the
        // host.
        if (!(user->flags & ufdnsdone)) failedlookup(row, user, "Couldn't look up your hostname");
    }
}
