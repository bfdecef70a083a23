/*
 * Decides what happens when a server about to join clashes by name or numeric with one already
 * known, and then carries out that verdict. servercollision looks up the name and the
 * two-character numeric and runs a fixed order of tests: clashes with this server or with services
 * come first, then ghosts and loops. It then closes the new link, sends an SQ back through it, or
 * removes the known server. A loop goes to resolveloop, which gathers both uplink chains, finds
 * the youngest and second youngest link timestamps and cuts the second youngest, breaking ties
 * with the upper-cased name pair of the link's ends.
 */
#include "commands/server/v_servercollision.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "core/vutil.h"

namespace {

// Gives the name of the server's user record, or an empty string when the server or its record is
// absent, so namepair still gets a value for a chain end without an uplink record.
const std::string& nameof(const tserver* s)
{
    static const std::string none;
    return s && s->user ? s->user->name : none;
}

// The two ends of a link, upper-cased, the larger first.
std::pair<std::string, std::string> namepair(std::string_view a, std::string_view b)
{
    std::string x = ircupper(a);
    std::string y = ircupper(b);
    // Ordering the pair means the pair of a link does not depend on which end is named first.
    if (x < y) std::swap(x, y);
    return {std::move(x), std::move(y)};
}

// A server and its uplinks, up to but not including this server.
void appendchain(std::vector<tserver*>& chain, tserver* s)
{
    const tserver* own = me ? me->server : nullptr;
    // guard limits the walk to one more step than there are server numerics, so an uplink cycle
    // cannot spin forever; a server that is its own uplink ends the chain.
    for (int guard = 0; s && s != own && guard <= maxservernumeric + 1; ++guard) {
        chain.push_back(s);
        if (s->uplink == s) break;
        s = s->uplink;
    }
}

void closeuser(tuser* user, const std::string& reason)
{
    user->quitreason = reason;
    destroyuser(user);
}

// Removes a known server. One behind a link learns of it on its own side
// too: the exit tells only the other links.
void removeserver(tuser* server, const std::string& reason)
{
    // A server reached through another link is sent an SQ naming it with its link timestamp before
    // the local record is destroyed; a direct link is just closed.
    if (server->route && server->route != server && server->server)
        sendline(server, p10prefix(me, "SQ") + server->name + " " + inttostr(server->server->linkts) + " :" + reason);
    closeuser(server, reason);
}

void sendsquitback(tuser* linkarg, const std::string& name, std::int64_t newlinkts, const std::string& reason)
{
    sendline(linkarg, p10prefix(me, "SQ") + name + " " + inttostr(newlinkts) + " :" + reason);
}

// An outgoing link still dialling the server, other than the new link itself.
void closeotherdirections(const std::string& name, const tuser* linkarg)
{
    // When linkarg is a direct link, its own row is skipped so the new link itself is not closed.
    const std::int32_t own = linkarg->route == linkarg ? linkarg->connindex : 0;
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        tconnection& row = conntable[static_cast<std::size_t>(i)];
        if (!row.inuse || !row.user || i == own || !isoutgoing(row.user)) continue;
        // Only outgoing connections whose configured link name matches the new server are closed.
        if (ircequal(row.linkname, name)) closeuser(row.user, "server got introduced from different direction");
    }
}

// The known server k is introduced again behind linkarg: cut the second
// youngest link of the loop.
int resolveloop(tserver* k, const std::string& name, tuser* linkarg, std::string& reason, std::int64_t newlinkts)
{
    std::vector<tserver*> chain;
    appendchain(chain, k);
    appendchain(chain, linkarg->server);

    // Youngest (null: the new link).
    tserver* youngest = k;
    // Example: chain timestamps 100, 200 and 300 with newlinkts 400 make the new link youngest
    // (null) with ty 400, so t2 is 300 and that server is removed; with newlinkts 250 instead, ty
    // is 300, t2 becomes 250 and the new link is refused.
    for (tserver* e : chain)
        if (e->linkts > youngest->linkts) youngest = e;
    std::int64_t ty = youngest->linkts;
    if (newlinkts > ty) {
        ty = newlinkts;
        youngest = nullptr;
    }

    // Second youngest.
    std::int64_t t2 = 0;
    for (const tserver* e : chain)
        if (e != youngest && e->linkts <= ty && e->linkts > t2) t2 = e->linkts;
    if (youngest && newlinkts <= ty && newlinkts > t2) t2 = newlinkts;

    // The candidate with the greatest name pair.
    tserver* chosen = nullptr;
    std::pair<std::string, std::string> best;
    // Several links may share t2; the one whose end names form the greatest pair is cut, and the
    // new link competes on the same terms below.
    for (tserver* e : chain) {
        if (e->linkts != t2) continue;
        auto pair = namepair(nameof(e), nameof(e->uplink));
        if (!chosen || pair > best) {
            chosen = e;
            best = std::move(pair);
        }
    }
    bool newchosen = false;
    if (newlinkts == t2) {
        auto pair = namepair(name, linkarg->name);
        if (!chosen || pair > best) newchosen = true;
    }

    reason = "loop: second youngest link";
    // chosen stays null when no chain entry has t2; then the new link is the one refused.
    if (newchosen || !chosen) {
        sendsnotice(snonetwork, "loop: " + name + ", second youngest link");
        sendsquitback(linkarg, name, newlinkts, reason);
        return collisionsquit;
    }
    // Removing a server reached through the same route as linkarg reports collisionsquit;
    // otherwise collisionremoved lets the caller go on.
    const int verdict = chosen->user->route == linkarg->route ? collisionsquit : collisionremoved;
    removeserver(chosen->user, reason);
    return verdict;
}

}  // namespace

int servercollision(std::int32_t numeric, const std::string& name, tuser* linkarg, std::string& reason,
                    std::int64_t newlinkts)
{
    tuser* byname = finduser(name);
    // A client with the same name is not a clash; only server records count.
    if (byname && !isserver(byname)) byname = nullptr;
    tuser* bynumeric = findbynumeric(inttobase64(static_cast<std::uint32_t>(numeric), 2));

    // 1. Nothing known.
    if (!byname && !bynumeric) {
        // Before the server is accepted, any outgoing dial to it is dropped, so it does not end up
        // linked twice.
        closeotherdirections(name, linkarg);
        return collisionnone;
    }

    int verdict = collisionnone;
    tuser* known = byname ? byname : bynumeric;
    if (byname == me) {
        reason = "name collision with me";
        verdict = collisionrefused;
    } else if (bynumeric == me) {
        reason = "numeric collision with me";
        verdict = collisionrefused;
    } else if (byname && (byname->server->flags & sfuline)) {
        reason = "name collision with services";
        verdict = collisionrefused;
    } else if (bynumeric && (bynumeric->server->flags & sfuline)) {
        reason = "numeric collision with services";
        verdict = collisionrefused;
    } else if (byname && byname->server->numeric != numeric) {
        reason = "name collision, different numerics: " + inttostr(numeric) + " " + inttostr(byname->server->numeric);
        verdict = collisionsquit;
    } else if (bynumeric && !ircequal(bynumeric->name, name)) {
        sendwallopsfromme("SERVER Numeric Collision: " + bynumeric->name + " != " + name);
        reason = "NUMERIC collision between " + name + " and " + bynumeric->name + ". Is your server numeric correct ?";
        verdict = collisionsquit;
    } else if (isserver(linkarg) && known->route == linkarg->route) {
        reason = "collision, both servers from same direction. impossible.";
        verdict = collisionrefused;
    } else if (isunregistered(linkarg)) {
        // Example: known linkts 500 and newlinkts 480 refuse the link with "20 seconds younger";
        // newlinkts 520 instead makes the old entry a Ghost that is removed.
        if (known->server->linkts >= newlinkts) {
            reason =
                "server already exists, link is " + inttostr(known->server->linkts - newlinkts) + " seconds younger";
            verdict = collisionrefused;
        } else {
            reason = "Ghost";
            verdict = collisionghost;
        }
    } else if (linkarg->route && linkarg->route->server && (linkarg->route->server->flags & sfghost)) {
        reason = "Ghost loop";
        verdict = collisionremoved;
    } else {
        // resolveloop acts and returns on its own, bypassing the switch below.
        return resolveloop(known->server, name, linkarg, reason, newlinkts);
    }

    switch (verdict) {
    // Closing the route drops the whole link the introduction came through; a linkarg without a
    // route is closed itself.
    case collisionrefused: closeuser(linkarg->route ? linkarg->route : linkarg, reason); break;
    case collisionsquit:
        // Over a server route only the new server is refused, with an SQ sent back; otherwise the
        // connection is closed.
        if (linkarg->route && isserver(linkarg->route))
            sendsquitback(linkarg, name, newlinkts, reason);
        else
            closeuser(linkarg->route ? linkarg->route : linkarg, reason);
        break;
    // collisionremoved and collisionghost both remove the known server and everything behind it.
    default: removeserver(known, reason); break;
    }
    return verdict;
}
