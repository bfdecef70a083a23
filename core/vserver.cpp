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

bool iswildcard(char c) { return c == '*' || c == '?'; }

// The servers whose uplink is server (itself excluded: this server is its
// own uplink).
template <class F>
void fordownlinks(tserver* server, F&& f)
{
    for (tlinklist* n = serverlist; n;) {
        auto* s = static_cast<tserver*>(n);
        n = n->next;
        if (s != server && s->uplink == server) f(s);
    }
}

// text (mapped through the case table) holds part at position at.
bool partat(std::string_view part, std::string_view text, std::size_t at)
{
    for (std::size_t i = 0; i < part.size(); ++i)
        if (ircupperchar(text[at + i]) != part[i]) return false;
    return true;
}

// part starts somewhere in [from, to] of text.
bool partwithin(std::string_view part, std::string_view text, std::size_t from, std::size_t to)
{
    if (part.empty()) return true;
    for (std::size_t q = from; q <= to; ++q)
        if (partat(part, text, q)) return true;
    return false;
}

}  // namespace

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
    if (numeric >= 0 && numeric <= maxservernumeric) serversbynumeric[numeric] = s;
    user->numeric = normalizenumeric(inttobase64(static_cast<std::uint32_t>(numeric), 2));
    s->mask = std::max(mask, 0);
    s->uplink = uplink;
    s->clients.assign(static_cast<std::size_t>(s->mask) + 1, nullptr);
    ++servercount;
    return s;
}

tserver::~tserver() { freeserver(this); }

void freeserver(tserver* server)
{
    if (server->clients.empty()) return;  // already removed (or never entered)

    const std::string reason = server->user ? server->user->quitreason : std::string();
    for (tlinklist* n = userlist; n;) {
        auto* u = static_cast<tuser*>(n);
        n = n->next;
        if (u->server != server || !isclient(u)) continue;
        setflags(u->flags, ufnoserverquit);
        u->quitreason = reason;
        destroyuser(u);
    }

    if (server->flags & sfbursting) {
        clearflags(server->flags, sfbursting);
        --burstingservers;
        freeemptychannels();
    }

    server->clients.clear();
    server->clients.shrink_to_fit();
    server->clientcount = 0;
    if (server->numeric >= 0 && server->numeric <= maxservernumeric &&
        serversbynumeric[server->numeric] == server)
        serversbynumeric[server->numeric] = nullptr;
    --servercount;

    const tserver* own = me ? me->server : nullptr;
    if (server->uplink == own && server->slot >= 0 && server->slot < linkslotcount &&
        linkslots[server->slot] == server)
        linkslots[server->slot] = nullptr;

    linklistdel(serverlist, server);
    server->next = server->prev = nullptr;
    if (server->user && server->user->server == server) server->user->server = nullptr;
}

// ---- Split marks -----------------------------------------------------------

void markdownlinks(tserver* server)
{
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

// ---- Time ------------------------------------------------------------------

std::int64_t uniquelinkts()
{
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
    server->tsoffset = irctime - timestamp;
    if (!ReliableClock) return;
    const std::int64_t diff = timestamp - irctime;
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
    if (!byname) return nullptr;
    for (tlinklist* n = serverlist; n; n = n->next) {
        auto* s = static_cast<tserver*>(n);
        if (s->user && matchmask(text, s->user->name)) return s->user;
    }
    return nullptr;
}

std::size_t firstwildcard(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (iswildcard(text[i])) return i + 1;
    return 0;
}

std::size_t lastwildcard(std::string_view text)
{
    for (std::size_t i = text.size(); i > 0; --i)
        if (iswildcard(text[i - 1])) return i;
    return 0;
}

// ---- Precompiled masks -----------------------------------------------------

void compilemask(tpremask& premask, std::string_view mask)
{
    // Upper-cased here as well, so a caller's lower-case mask cannot make the
    // filter stricter than matchmask.
    const std::string m = ircupper(mask);
    premask = tpremask{};
    premask.minlength = static_cast<std::size_t>(std::count(m.begin(), m.end(), '?'));

    const std::size_t first = firstwildcard(m);
    if (first == 0) {
        premask.prefix = m;
    } else {
        premask.prefix = m.substr(0, first - 1);
        const std::string_view rest = std::string_view(m).substr(first);
        const std::size_t last = lastwildcard(rest);
        if (last == 0) {
            premask.suffix = rest;
        } else {
            premask.suffix = rest.substr(last);
            std::string_view middle = rest.substr(0, last - 1);
            while (!middle.empty() && iswildcard(middle.front())) middle.remove_prefix(1);
            while (!middle.empty() && iswildcard(middle.back())) middle.remove_suffix(1);
            const std::size_t mfirst = firstwildcard(middle);
            if (mfirst == 0) {
                premask.middle1 = middle;
            } else {
                premask.middle1 = middle.substr(0, mfirst - 1);
                premask.middle2 = middle.substr(lastwildcard(middle));
            }
        }
    }
    premask.minlength += premask.prefix.size() + premask.middle1.size() + premask.middle2.size() +
                         premask.suffix.size();
}

bool matchpremaskci(const tpremask& premask, std::string_view text)
{
    const std::size_t n = text.size();
    if (n < premask.minlength) return false;
    const std::size_t plen = premask.prefix.size();
    const std::size_t m1 = premask.middle1.size();
    const std::size_t m2 = premask.middle2.size();
    const std::size_t slen = premask.suffix.size();
    // minlength covers all four parts, so none of these bounds underflows.
    if (!partat(premask.prefix, text, 0)) return false;
    if (!partat(premask.suffix, text, n - slen)) return false;
    if (!partwithin(premask.middle1, text, plen, n - slen - m2 - m1)) return false;
    return partwithin(premask.middle2, text, plen + m1, n - slen - m2);
}
