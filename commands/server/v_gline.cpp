/*
 * Keeps the G-line and BADCHAN store as a linked list headed by glinelist, changed through
 * addgline, activategline and deactivategline and read by the checks and the listings. The two
 * command handlers turn an operator's GLINE or a server's GL line into flags, a version (lastmod)
 * and a duration, pass requests aimed at another server on, and otherwise add, activate or
 * deactivate depending on whether findgline finds the mask. Each change is announced as a server
 * notice, propagated unless local, enforced on local clients or channels, and schedules the expiry
 * sweep. expireglines removes due entries and recomputes glinenextcheck from the earliest expiry
 * left.
 */
#include "commands/server/v_gline.h"

#include <algorithm>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

tgline* glinelist = nullptr;
std::int64_t glinenextcheck = 0;

namespace {

// Longest mask kept from a GL line.
constexpr std::size_t glinemasklen = 500;

const char* glinesigntext(bool flag) { return flag ? "+" : "-"; }
const char* glinetypetext(bool flag) { return flag ? "BADCHAN" : "GLINE"; }

// The source's server (a server's own record) matches a U: line.
bool isulined(const tuser* source) { return source->server && (source->server->flags & sfuline); }

// The next expiry sweep runs at the next timer tick, whatever the change did
// to the earliest expiry.
void scheduleglinesweep() { glinenextcheck = irctime + 1; }

// A global change's version: a newer one is taken, else the stored one
// moves on by one. Unversioned entries stay unversioned.
void versiongline(tgline* entry, std::int64_t lastmod)
{
    // A stored version of 100 becomes 150 for an incoming 150, but 101 for an incoming 90.
    if (entry->lastmod == 0) return;
    entry->lastmod = lastmod > entry->lastmod ? lastmod : entry->lastmod + 1;
}

// A global change goes on to the other servers with its own "!", whatever
// the entry's last change had.
void takeforce(tgline* entry, std::uint32_t flags) { entry->flags = (entry->flags & ~gfforced) | (flags & gfforced); }

void glinenotice(const std::string& text) { sendsnotice(snogline, text); }

std::string changetext(const tuser* source, std::string_view action, bool badchan, const std::string& mask,
                       std::int64_t expire, const std::string& reason)
{
    std::string text = source->name;
    text += ' ';
    text += action;
    text += ' ';
    text += glinetypetext(badchan);
    text += " for ";
    text += mask;
    text += ", expiring at ";
    text += inttostr(expire);
    text += ": ";
    text += reason;
    return text;
}

// The duration rule of an operator's request; false (after 515) when it
// is refused.
bool durationallowed(tuser* source, std::uint32_t flags, std::int64_t seconds)
{
    // Without "!", 172800 seconds is refused and 3600 accepted; with "!" any positive duration
    // passes; 0 or a negative value is always refused.
    if (seconds > 0 && (seconds <= glinemaxseconds || (flags & gfforced))) return true;
    sendfromme(source, 1515, inttostr(seconds) + " :Bad expire time");
    return false;
}

void kickfrombadchannel(const tgline& entry, tchannel* channel)
{
    const std::string reason = ":Bad channel (" + entry.reason + ")";
    const bool global = !(channel->flags & cflocal);
    // The head of localmembers is read again on each pass because deluserchan unlinks the member
    // just kicked.
    while (channel->localmembers) {
        tuser* member = channel->localmembers->user();
        // Other servers never heard of a "&" channel.
        if (global) sendtoservers(me, p10prefix(me, "K") + channel->name + " " + member->numeric + " " + reason);
        sendline(member, ":" + me->name + " KICK " + channel->name + " " + member->name + " " + reason);
        // membercount is read before deluserchan, since removing the last member frees the channel
        // and it must not be touched again.
        const bool last = channel->membercount <= 1;
        deluserchan(member, channel);
        if (last) return;  // the channel is gone
    }
}

void applybadchan(const tgline& entry)
{
    for (tchannel* c = channellist; c;) {
        // The next channel is taken first because kicking the last member may free c.
        tchannel* next = nextchannel(c);
        if (matchmask(entry.mask, c->name)) kickfrombadchannel(entry, c);
        c = next;
    }
}

void applyuserentry(const tgline& entry)
{
    // With HeadInSandGline others see only "G-lined"; the user still gets the reason in the 465
    // reply.
    const std::string quit = HeadInSandGline ? std::string("G-lined") : "G-lined (" + entry.reason + ")";
    const std::string reply = ":*** " + entry.reason + ".";
    tbanmask target;
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        const tconnection& row = conntable[static_cast<std::size_t>(i)];
        // Only registered client rows are checked; servers and unregistered connections are
        // skipped.
        if (!row.inuse || !row.user || !isclient(row.user)) continue;
        tuser* u = row.user;
        makebantarget(target, u->username, u->host, u->ip);
        if (!banmaskmatch(entry.parsedmask, target)) continue;
        glinenotice("G-line active for " + u->name + "[" + u->username + "@" + u->host + "]");
        sendfromme(u, 1465, reply);
        u->quitreason = quit;
        destroyuser(u);
    }
}

std::string signedmask(const tgline& entry, bool withforce)
{
    std::string s;
    // "!" is written only when the caller asks for it and the entry's last change was forced.
    if (withforce && (entry.flags & gfforced)) s += '!';
    s += glinesigntext(entry.isactive());
    s += entry.mask;
    return s;
}

}  // namespace

// ---- Start-up and texts ----------------------------------------------------

void glineinit()
{
    while (glinelist) removegline(glinelist);
    // Zero lets the first expireglines call sweep at once.
    glinenextcheck = 0;
}

std::string glinestatusletters(const tgline& entry)
{
    std::string s;
    if (entry.isactive())
        s += '+';
    else if (entry.isglobalactive())
        s += '=';
    else
        s += '-';
    // An entry active network-wide but deactivated here, versioned and not local, shows as "=o".
    if (entry.lastmod != 0) s += 'o';
    if (entry.islocal()) s += 'l';
    return s;
}

// ---- The store -------------------------------------------------------------

tgline* findgline(std::string_view mask)
{
    // An empty mask never matches a stored entry.
    if (mask.empty()) return nullptr;
    for (tgline* g = glinelist; g; g = nextgline(g))
        if (ircequal(g->mask, mask)) return g;
    return nullptr;
}

std::string normalizeglinemask(const std::string& mask)
{
    if (mask[0] == '&' || mask[0] == '#' || mask[0] == '$' || mask.find('@') != std::string::npos) return mask;
    return "*@" + mask;
}

std::int64_t glineexpiretime(std::int64_t seconds)
{
    // At irctime 1000, seconds -5000 gives 0 (already past), and a sum above glinenever gives
    // glinenever.
    return std::clamp<std::int64_t>(irctime + seconds, 0, glinenever);
}

tgline* addgline(tuser* link, tuser* source, const std::string& mask, std::uint32_t flags, std::int64_t lastmod,
                 std::int64_t seconds, const std::string& reason)
{
    tbanmask parsed;
    // A channel mask becomes a BADCHAN entry and is not parsed, so parsedmask keeps its default.
    if (ischanprefix(mask[0]))
        setflags(flags, gfbadchan);
    else
        parsebanmask(parsed, mask);
    const bool badchan = (flags & gfbadchan) != 0;

    // An operator is held to the one-day limit: here, or on the server a
    // remote operator aimed the request at.
    if (isclient(source) && (islocal(source) || (flags & gflocal)) && !durationallowed(source, flags, seconds))
        return nullptr;

    const std::int64_t expire = glineexpiretime(seconds);
    if (!badchan) {
        for (tgline* g = glinelist; g; g = nextgline(g))
            if (!g->isbadchan() && banmaskmatch(g->parsedmask, parsed) && g->expire >= expire) return nullptr;
        // Entries the new mask covers and that expire no later are removed; next is read before
        // removegline frees g.
        for (tgline* g = glinelist; g;) {
            tgline* next = nextgline(g);
            if (!g->isbadchan() && banmaskmatch(parsed, g->parsedmask) && g->expire <= expire) removegline(g);
            g = next;
        }
    }

    glinenotice(changetext(source, (flags & gflocal) ? "adding local" : "adding", badchan, mask, expire, reason));

    // From here glinelist owns the entry.
    auto* entry = new tgline;
    entry->flags = flags;
    entry->mask = mask;
    entry->parsedmask = parsed;
    entry->expire = expire;
    entry->lastmod = lastmod;
    entry->reason = reason;
    linklistadd(glinelist, entry);

    propagategline(link, source, *entry);
    scheduleglinesweep();
    // Applying comes last and may destroy local users; the returned entry stays in the list.
    applygline(entry);
    return entry;
}

void activategline(tuser* link, tuser* source, tgline* entry, std::uint32_t flags, std::int64_t lastmod,
                   std::int64_t seconds, const std::string& reason, const std::string& mask)
{
    const bool local = (flags & gflocal) != 0;
    const std::uint32_t before = entry->flags;
    // A local request only clears gflocaloff; a global one also sets gfactive. Flags active plus
    // local-off (9) become 1 for either; flags 1 stay 1 for a global request.
    const std::uint32_t after = local ? before & ~gflocaloff : (before | gfactive) & ~gflocaloff;
    const bool unchanged = after == before;
    // An operator's activation of an entry already active here changes
    // nothing, its version included.
    if (unchanged && !isserver(source)) return;
    entry->flags = after;
    if (!local) {
        versiongline(entry, lastmod);
        takeforce(entry, flags);
    }
    // Only a server's request resets the expiry; an operator's activation keeps the old one and
    // ignores seconds.
    if (isserver(source)) entry->expire = glineexpiretime(seconds);

    // A server request that changed no flags is logged as an expiry reset.
    glinenotice(changetext(source, unchanged ? "resetting expiration time on" : "activating", entry->isbadchan(), mask,
                           entry->expire, reason));
    if (!local) propagategline(link, source, *entry);
    scheduleglinesweep();
    applygline(entry);
}

void deactivategline(tuser* link, tuser* source, tgline* entry, std::uint32_t flags, std::int64_t lastmod)
{
    constexpr std::uint32_t state = gfactive | gflocaloff;
    const std::uint32_t before = entry->flags & state;
    const bool local = (flags & gflocal) != 0;
    const char* action;
    // A local entry is always removed outright.
    if (entry->islocal()) {
        action = "removing local";
    } else if (entry->lastmod == 0 && !local) {
        action = "removing";
        clearflags(entry->flags, gfactive);
    } else {
        action = "deactivating";
        // The entry is kept inactive but cannot outlive one more day.
        entry->expire = std::min(entry->expire, irctime + glinemaxseconds);
        if (local) {
            // Only an entry active network-wide can be marked off here; otherwise nothing changes.
            if (entry->flags & gfactive) setflags(entry->flags, gflocaloff);
        } else {
            clearflags(entry->flags, state);
            versiongline(entry, lastmod);
        }
        // No change in the active and local-off bits means no notice, no propagation and no
        // removal.
        if ((entry->flags & state) == before) return;
    }

    glinenotice(changetext(source, action, entry->isbadchan(), entry->mask, entry->expire, entry->reason));
    if (!local) {
        takeforce(entry, flags);
        propagategline(link, source, *entry);
    }
    // Removal follows the notice and propagation because both still read the entry.
    if (entry->islocal() || entry->lastmod == 0)
        removegline(entry);
    else
        scheduleglinesweep();
}

void removegline(tgline* entry)
{
    linklistdel(glinelist, entry);
    delete entry;
}

void applygline(tgline* entry)
{
    // Entries deactivated here, or inactive network-wide, are not enforced.
    if (!entry->isactive()) return;
    if (entry->isbadchan())
        applybadchan(*entry);
    else
        applyuserentry(*entry);
}

void expireglines()
{
    // glinenextcheck is at most irctime + 1 after any change, so a sweep runs on the next tick.
    if (irctime < glinenextcheck) return;
    for (tgline* g = glinelist; g;) {
        tgline* next = nextgline(g);
        if (g->expire <= irctime) {
            glinenotice(std::string(glinetypetext(g->isbadchan())) + " for " + g->mask + " expired (" + g->reason +
                        ")");
            removegline(g);
        }
        g = next;
    }
    // With the list empty glinenextcheck stays glinenever until a change schedules a sweep.
    glinenextcheck = glinenever;
    for (const tgline* g = glinelist; g; g = nextgline(g)) glinenextcheck = std::min(glinenextcheck, g->expire);
}

// ---- Checks ----------------------------------------------------------------

bool checkglines(tuser* user, std::string& reason)
{
    tbanmask target;
    makebantarget(target, user->username, user->host, user->ip);
    for (const tgline* g = glinelist; g; g = nextgline(g)) {
        // Only active address-form (CIDR) user entries whose user part matches any user are tested
        // here.
        if (g->isbadchan() || !banmaskiscidr(g->parsedmask) || !g->parsedmask.anyuser) continue;
        if (g->isactive() && banmaskmatch(g->parsedmask, target)) {
            reason = g->reason;
            return true;
        }
    }
    return false;
}

bool glinecovers(const tbanmask& target, std::string& reason)
{
    for (const tgline* g = glinelist; g; g = nextgline(g)) {
        if (!g->isbadchan() && g->isactive() && banmaskmatch(g->parsedmask, target)) {
            reason = g->reason;
            return true;
        }
    }
    return false;
}

bool isbadchannel(std::string_view name)
{
    for (const tgline* g = glinelist; g; g = nextgline(g))
        if (g->isbadchan() && g->isactive() && matchmask(g->mask, name)) return true;
    return false;
}

// ---- Propagation and listing -----------------------------------------------

void propagategline(tuser* link, tuser* source, const tgline& entry)
{
    if (entry.islocal()) return;
    std::string line = p10prefix(source, "GL");
    line += "* ";
    line += signedmask(entry, true);
    // Only a U-lined server's change of an unversioned entry goes out without a version; a
    // deactivation of such an entry carries the mask alone.
    const bool unversioned = entry.lastmod == 0 && isserver(source) && isulined(source);
    if (!unversioned) {
        line += ' ';
        // Expiry travels as seconds from now; the receiver adds its own irctime.
        line += inttostr(entry.expire - irctime);
        line += ' ';
        // Servers drop a versioned line of version 0: an operator's change of
        // a services entry goes out with the time of the change.
        line += inttostr(entry.lastmod != 0 ? entry.lastmod : irctime);
        line += " :";
        line += entry.reason;
    } else if (entry.isactive()) {
        line += ' ';
        line += inttostr(entry.expire - irctime);
        line += " :";
        line += entry.reason;
    }
    // sendtoservers leaves out link, so the change does not go back where it came from.
    sendtoservers(link, line);
}

void burstglines(tuser* link)
{
    for (const tgline* g = glinelist; g; g = nextgline(g)) {
        // Unversioned and local entries are never bursted; the sign uses the network-wide state,
        // so a deactivation made only here is not passed on.
        if (g->lastmod == 0 || g->islocal()) continue;
        sendline(link, p10prefix(me, "GL") + "* " + glinesigntext(g->isglobalactive()) + g->mask + " " +
                           inttostr(g->expire - irctime) + " " + inttostr(g->lastmod) + " :" + g->reason);
    }
}

void sendglinelist(tuser* user, const std::string& filter)
{
    const tbanmask parsed = parsebanmask(filter);
    for (const tgline* g = glinelist; g; g = nextgline(g)) {
        if (!banmaskmatch(parsed, g->parsedmask)) continue;
        sendfromme(user, 1247,
                   "G " + g->mask + " " + inttostr(g->expire) + " " + glinestatusletters(*g) + " :" + g->reason);
    }
}

// ---- Commands --------------------------------------------------------------

void cmdglineserver(tuser* link, tuser* source, int count, const tparams& params)
{
    // params[1] is the target and params[2] the mask, so count 3 is "GL <target> -mask" with no
    // duration.
    if (count < 3) return;
    std::string_view mask = params[2];
    std::uint32_t flags = 0;
    if (!mask.empty() && mask[0] == '!') {
        setflags(flags, gfforced);
        mask.remove_prefix(1);
    }
    if (mask.empty() || (mask[0] != '+' && mask[0] != '-')) return;
    const bool activate = mask[0] == '+';
    if (activate) setflags(flags, gfactive);
    mask.remove_prefix(1);
    // A leading "*!" is dropped: "+*!*@h" is stored as "*@h".
    if (mask.substr(0, 2) == "*!") mask.remove_prefix(2);
    if (mask.empty()) return;
    const std::string glmask(mask.substr(0, glinemasklen));

    std::int64_t lastmod = 0;
    // Unversioned forms (a bare "-" line, or count 5 with duration and reason) are taken only from
    // U-lined servers; count 6 or more carries lastmod in params[4]; count 4 is dropped.
    if ((count == 3 && !activate) || count == 5) {
        if (!isulined(source)) return;
    } else if (count >= 6) {
        lastmod = readtimestamp(params[4]);
        if (lastmod == 0) return;
    } else {
        return;
    }

    // The target: every server, this one, or one to pass the line on to.
    tuser* target = me;
    const std::string& targettext = params[1];
    if (targettext != "*") {
        target = findbynumeric(targettext);
        if (!target) target = finduser(targettext);
        if (!target || !isserver(target)) return;
        if (target != me) {
            // The line is passed on to the named server with the same target and mask; lastmod is
            // rewritten from the parsed value.
            std::string line = p10prefix(source, "GL") + targettext + " " + params[2];
            if (count > 3) {
                line += " " + params[3];
                if (lastmod != 0) line += " " + inttostr(lastmod);
                line += " :" + params[static_cast<std::size_t>(count - 1)];
            }
            sendline(target, line);
            return;
        }
        // A request aimed at this server alone is kept local here.
        setflags(flags, gflocal);
    }

    // A remote operator's request for this server: the operator's limits
    // hold. A server's "!" stays as it came (servers are never held to the
    // one-day limit, forced or not).
    if (!isserver(source) && (flags & gflocal) && !haspriv(source, privglineforce)) clearflags(flags, gfforced);

    const std::string reason = count > 3 ? params[static_cast<std::size_t>(count - 1)] : std::string();
    const std::int64_t seconds = count > 3 ? readduration(params[3]) : 0;
    // A duration that reaches back before the epoch is not a real one.
    if (activate && irctime + seconds < 0) return;
    tgline* entry = findgline(glmask);

    // A deactivation of an unknown, unversioned mask is still passed on so other servers can act
    // on it.
    if (!activate && !entry && lastmod == 0) {
        sendtoservers(source, p10prefix(source, "GL") + targettext + " " + params[2]);
        return;
    }
    if (entry) {
        // A global request turns a local entry into a network-wide one.
        if (!(flags & gflocal)) clearflags(entry->flags, gflocal);
        // Stale versions are dropped: a stored 200 ignores an incoming 200 or lower.
        if (entry->lastmod != 0 && lastmod != 0 && entry->lastmod >= lastmod) return;
        if (activate)
            activategline(link, source, entry, flags, lastmod, seconds, reason, glmask);
        else
            deactivategline(link, source, entry, flags, lastmod);
        return;
    }
    // Deactivating an unknown versioned mask does nothing.
    if (activate) addgline(link, source, glmask, flags, lastmod, seconds, reason);
}

void cmdgline(tuser* link, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    std::string_view mask = params[1];
    std::uint32_t flags = 0;
    // Without the force privilege the "!" is stripped silently.
    if (mask[0] == '!') {
        if (haspriv(source, privglineforce)) setflags(flags, gfforced);
        mask.remove_prefix(1);
    }
    if (mask.empty()) return;

    // Without a sign the text is a filter for listing, not a change.
    if (mask[0] != '+' && mask[0] != '-') {
        sendglinelist(source, std::string(mask));
        sendnumeric(source, 281);
        return;
    }
    const bool activate = mask[0] == '+';
    if (activate) setflags(flags, gfactive);
    mask.remove_prefix(1);
    if (mask.empty()) return;

    if (!haspriv(source, privgline)) {
        sendnumeric(source, 481);
        return;
    }
    // OperGline 0 refuses every change; 598 requires 2 for a remote one.
    if (OperGline == 0) {
        sendnumeric(source, 517, "GLINE");
        return;
    }
    if (needmoreparams(source, curcmd, 3, count, params)) return;
    // The duration is next to last and the reason last: "GLINE +m 3600 :r" has count 4, while
    // "GLINE +m srv 3600 :r" has count 5 with the target in params[2].
    const std::int64_t seconds = readduration(params[static_cast<std::size_t>(count - 2)]);
    const std::string& reason = params[static_cast<std::size_t>(count - 1)];

    // Target: every server (null), one server, or this one alone.
    tuser* target = me;
    if (count > 4 && !params[4].empty()) {
        if (params[2] == "*") {
            target = nullptr;
        } else if (!(target = findtargetserver(params[2], true))) {
            errnosuchserver(source, params[2]);
            return;
        }
    }
    if (target != me) {
        if (!haspriv(source, privglineremote)) {
            sendnumeric(source, 481);
            return;
        }
        if (OperGline != 2) {
            sendnumeric(source, 517, "GLINE");
            return;
        }
    } else {
        setflags(flags, gflocal);
    }

    const std::string glmask = normalizeglinemask(std::string(mask));
    // A request for one other server carries the operator's numeric and irctime as version, so the
    // target applies its limits to the operator.
    if (target && target != me) {
        // The operator's own numeric: the target applies its limits and names it.
        std::string line = p10prefix(source, "GL") + target->numeric + " ";
        if (flags & gfforced) line += '!';
        line += glinesigntext(activate) + glmask + " " + inttostr(seconds) + " " + inttostr(irctime) + " :" + reason;
        sendline(target, line);
        return;
    }

    // Operator changes use irctime as version, so each one is newer than older network versions.
    if (tgline* entry = findgline(glmask)) {
        if (activate)
            activategline(link, source, entry, flags, irctime, seconds, reason, glmask);
        else
            deactivategline(link, source, entry, flags, irctime);
        return;
    }
    addgline(link, source, glmask, flags, irctime, seconds, reason);
}
