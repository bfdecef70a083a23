/*
 * Keeps the network's server records. newserver enters a record in serverlist and
 * serversbynumeric; freeserver, run by the destructor, destroys the server's clients and takes the
 * record out again. The split marks find downlinks by scanning serverlist for records whose uplink
 * is the server, while inburst walks up the uplinks towards this server. Link timestamps come from
 * lastlinkts, raised past every timestamp on the link slots. The client table allocates pages only
 * where clients are.
 */
#include "core/vserver.h"

#include <algorithm>

#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"

tserver* serverlist = nullptr;
std::array<tserver*, maxservernumeric + 1> serversbynumeric{};
std::array<tserver*, linkslotcount> linkslots{};
std::int32_t highestlinkslot = 0;
std::int32_t burstingservers = 0;
std::int64_t lastlinkts = 0;
std::int64_t starttime = 0;

namespace {

// The servers whose uplink is server (itself excluded: this server is its
// own uplink).
template <class F>
void fordownlinks(tserver* server, F&& f)
{
    // The whole list is scanned for each server, so marking a tree costs one scan per server in
    // it.
    for (tlinklist* n = serverlist; n;) {
        auto* s = static_cast<tserver*>(n);
        n = n->next;
        // Skipping server itself stops this server, its own uplink, from being its own downlink
        // and recursing without end.
        if (s != server && s->uplink == server) f(s);
    }
}

}  // namespace

// ---- Client table ----------------------------------------------------------

void tclienttable::reset(std::size_t size)
{
    clear();
    slots = size;
}

void tclienttable::set(std::size_t index, tuser* user)
{
    if (index >= slots) return;
    // Example: index 130 falls on page 130 >> 6 = 2, at slot 130 & 63 = 2.
    const std::size_t p = index >> pagebits;
    if (p >= pages.size()) {
        // Clearing a slot never creates a page or grows the page index.
        if (!user) return;
        pages.resize(p + 1);
    }
    std::unique_ptr<tpage>& page = pages[p];
    if (!page) {
        if (!user) return;
        page = std::make_unique<tpage>();
        ++usedpages;
    }
    tuser*& slot = page->user[index & pagemask];
    if (!slot && user) ++page->filled;
    if (slot && !user) --page->filled;
    slot = user;
    // The page is freed once its last user leaves, so pagecount follows the clients; the page
    // index itself keeps its length.
    if (page->filled == 0) {
        page.reset();
        --usedpages;
    }
}

void tclienttable::clear()
{
    pages.clear();
    pages.shrink_to_fit();
    slots = 0;
    usedpages = 0;
}

// ---- Creation and removal --------------------------------------------------

tserver* newserver(tuser* user, std::int32_t numeric, std::int32_t mask, tserver* uplink)
{
    auto* s = new tserver;
    s->protocol = 10;
    linklistadd(serverlist, s);
    s->user = user;
    user->server = s;
    setflags(user->flags, ufserver);
    s->numeric = numeric;
    // A numeric outside 0..4095 still gets a record, but no table entry.
    if (numeric >= 0 && numeric <= maxservernumeric) serversbynumeric[numeric] = s;
    user->numeric = normalizenumeric(inttobase64(static_cast<std::uint32_t>(numeric), 2));
    s->mask = std::max(mask, 0);
    s->uplink = uplink;
    // A negative mask becomes 0, giving one slot. A nonzero size is what freeserver takes as a
    // record still entered.
    s->clients.reset(static_cast<std::size_t>(s->mask) + 1);
    ++servercount;
    return s;
}

tserver::~tserver() { freeserver(this); }

void freeserver(tserver* server)
{
    // A second call, such as the destructor after an explicit freeserver, stops here because the
    // table was cleared below.
    if (server->clients.size() == 0) return;  // already removed (or never entered)

    const std::string reason = server->user ? server->user->quitreason : std::string();
    for (tlinklist* n = userlist; n;) {
        auto* u = static_cast<tuser*>(n);
        // next is read before destroyuser runs, so the walk never goes back to u.
        n = n->next;
        if (u->server != server || !isclient(u)) continue;
        setflags(u->flags, ufnoserverquit);
        u->quitreason = reason;
        destroyuser(u);
    }

    // A server that goes while still bursting leaves the count, and channels left empty are freed.
    if (server->flags & sfbursting) {
        clearflags(server->flags, sfbursting);
        --burstingservers;
        freeemptychannels();
    }

    server->clients.clear();
    server->clientcount = 0;
    if (server->numeric >= 0 && server->numeric <= maxservernumeric && serversbynumeric[server->numeric] == server)
        serversbynumeric[server->numeric] = nullptr;
    --servercount;

    const tserver* own = me ? me->server : nullptr;
    // Only a direct link (uplink is this server) holds a link slot, and it is cleared only while
    // the slot still points here.
    if (server->uplink == own && server->slot >= 0 && server->slot < linkslotcount && linkslots[server->slot] == server)
        linkslots[server->slot] = nullptr;

    linklistdel(serverlist, server);
    server->next = server->prev = nullptr;
    if (server->user && server->user->server == server) server->user->server = nullptr;
}

// ---- Split marks -----------------------------------------------------------

void markdownlinks(tserver* server)
{
    // An existing mark ends the walk, so no server is visited twice.
    if (server->flags & sfsplit) return;
    setflags(server->flags, sfsplit);
    fordownlinks(server, [](tserver* s) { markdownlinks(s); });
}

void marksquit(tserver* server)
{
    if (server->flags & sfsplit) return;
    setflags(server->flags, sfsplit | sfsplitroot);
    fordownlinks(server, [](tserver* s) { markdownlinks(s); });
}

// ---- Bursts ----------------------------------------------------------------

bool inburst(const tserver* server)
{
    // This server is its own uplink, so the walk ends there; no path is
    // longer than there are numerics, which also ends a corrupt loop.
    int steps = 0;
    // The walk stops at this server (its own uplink), at a null uplink, or after 4096 steps.
    for (const tserver* s = server; s && s->uplink != s && steps <= maxservernumeric; s = s->uplink, ++steps)
        if (s->flags & sfbursting) return true;
    return false;
}

// ---- Time ------------------------------------------------------------------

std::int64_t uniquelinkts()
{
    // Example: lastlinkts 100 and irctime 100 give 101; a link slot holding 101 then raises it to
    // 102.
    std::int64_t ts = lastlinkts >= irctime ? lastlinkts + 1 : irctime;
    for (int i = 0; i <= highestlinkslot && i < linkslotcount; ++i) {
        const tserver* s = linkslots[i];
        if (s && s->linkts >= ts) ts = s->linkts + 1;
    }
    lastlinkts = ts;
    return ts;
}

void checkservertime(tuser* user, std::int64_t timestamp)
{
    if (timestamp < minvalidts || !user->server || !me) return;
    tserver* server = user->server;
    // The offset is recorded even without ReliableClock.
    server->tsoffset = irctime - timestamp;
    if (!ReliableClock) return;
    const std::int64_t diff = timestamp - irctime;
    // Example: a difference of 29 or -29 seconds does nothing; 30 or -30 sends SETTIME.
    if (diff > -settimethreshold && diff < settimethreshold) return;
    if (queuedbytes(user) >= settimequeuelimit) return;
    sendline(user, me->numeric + " SE " + inttostr(irctime));
    const std::string name = server->user ? server->user->name : std::string();
    sendsnotice(snogeneral, "TS difference of " + inttostr(diff) + " seconds from " + name + ", sent SETTIME.");
}

// ---- Lookups ---------------------------------------------------------------

tuser* findtargetserver(std::string_view text, bool byname)
{
    if (text.empty() || text == "*") return me;
    tuser* u = byname ? finduser(text) : findbynumeric(text);
    if (u) {
        if (isserver(u)) return u;
        // A client stands for the server it is on.
        if (isclient(u) && u->server) return u->server->user;
    }
    // A numeric gets no wildcard fallback.
    if (!byname) return nullptr;
    for (tlinklist* n = serverlist; n; n = n->next) {
        auto* s = static_cast<tserver*>(n);
        // The first match in list order wins, so the newest matching server is returned.
        if (s->user && matchmask(text, s->user->name)) return s->user;
    }
    return nullptr;
}
