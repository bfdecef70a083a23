/*
 * Keeps the user-mode table and builds mode texts from it, parses a user MODE line from a client
 * or a server, derives and shows virtual hosts, builds the N and S lines that introduce users and
 * servers, and tracks the peak of local connections. The parser walks the mode string letter by
 * letter, updating tuser::modes and shared counters such as opercount and invisiblecount. It then
 * diffs the old modes against the new ones, telling the servers without the hidden rows and the
 * local target with every row. Mode x goes through applyvirtualhost, which calls
 * rejoinafterhostchange to show the user leaving and rejoining under the new host. usermodestring
 * caches the 004 text; setusermodeswitches empties it so that usermodelist rebuilds it.
 */
#include "core/vusermode.h"

#include <algorithm>
#include <cctype>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vnumeric.h"
#include "core/vpasshash.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"
#include "eventloop/ipaddr.h"

// Fields are letter, bit, hidden, disabled, simple. Row order is output order for modeletters, and
// umoderowR must stay the index of R. O is the one hidden row, and only w and R are simple; every
// other letter needs its own case in setusermodes.
std::array<tusermodetable, umoderowcount> usermodetable = {{
    {'i', umodei, false, false, false},
    {'o', umodeo, false, false, false},
    {'O', umodeO, true, false, false},
    {'w', umodew, false, false, true},
    {'s', umodes, false, false, false},
    {'k', umodek, false, false, false},
    {'d', umoded, false, false, false},
    {'R', umodeR, false, true, true},
    {'x', umodex, false, false, false},
    {'g', umodeg, false, false, false},
}};

// Empty means not built yet: usermodelist fills it and setusermodeswitches empties it.
std::string usermodestring;

namespace {

// The letters of the set rows of modes, in table order.
std::string modeletters(std::uint32_t modes, bool hidehidden)
{
    std::string s;
    for (const tusermodetable& row : usermodetable)
        if ((modes & row.bit) && !(hidehidden && row.hidden)) s += row.letter;
    return s;
}

std::uint32_t defaultsnomask(const tuser* user)
{
    // Operators get SnoDefaultOper and everyone else gets snodefaultuser.
    return isoper(user) ? static_cast<std::uint32_t>(SnoDefaultOper) : snodefaultuser;
}

// 008: the mask in decimal, and in hexadecimal inside the reply text.
void sendsnomask(tuser* target)
{
    // For a mask of 255 the reply starts "255 " and its text carries "0xFF".
    sendfromme(target, 1008, inttostr(target->snomask) + " " + rpl1(1008, "0x" + inttohex(target->snomask, 0)));
}

// A decimal notice mask of at most 10 characters; 0 when it is not a number.
std::uint32_t readsnomask(std::string_view text)
{
    // Only the first 10 characters count, so "123456789012" reads as 1234567890.
    text = text.substr(0, 10);
    if (text.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : text) {
        // Any non-digit, a sign included, turns the whole mask into 0.
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The cast keeps only the low 32 bits of v.
    return static_cast<std::uint32_t>(v);
}

// The notice mask after +s or -s with the optional parameter.
std::uint32_t newsnomask(const tuser* target, bool add, bool hasparam, std::string_view param)
{
    // Without a parameter, +s gives the default mask and -s gives 0.
    if (!hasparam) return add ? defaultsnomask(target) : 0;
    const std::uint32_t old = target->snomask;
    // param is non-empty here because hasparam requires it. With an old mask of 5, "+s +2" gives
    // 7, "-s +2" gives 5, and "-s -2" gives 7.
    if (param[0] == '+' || param[0] == '-') {
        const std::uint32_t bits = readsnomask(param.substr(1));
        // Under "-s" the meanings of "+" and "-" swap.
        const bool addbits = (param[0] == '+') == add;
        return addbits ? (old | bits) : (old & ~bits);
    }
    const std::uint32_t bits = readsnomask(param);
    // A plain number replaces the mask under +s and clears those bits under -s, so old 7 with "-s
    // 3" gives 4.
    return add ? bits : (old & ~bits);
}

void applysnomask(tuser* target, tuser* source, bool add, bool fromserver, int count, const tparams& params)
{
    const bool hasparam = count >= 4 && !params[3].empty();
    std::uint32_t mask = newsnomask(target, add, hasparam, params[3]);
    // A source that is not an operator cannot set the snooperonly bits.
    if (!isoper(source)) mask &= ~snooperonly;
    const std::uint32_t old = target->snomask;
    // A mask turning on from 0 is refused (zeroed) for a client that is not an operator while
    // HeadInSand or SecretNotices is set. Otherwise mode s follows whether the mask is zero.
    if (old == 0 && mask != 0) {
        if (!fromserver && !isoper(source) && (HeadInSand || SecretNotices))
            mask = 0;
        else
            setflags(target->modes, umodes);
    } else if (old != 0 && mask == 0) {
        clearflags(target->modes, umodes);
    } else if (old != mask && islocal(target)) {
        setsnomask(target, mask);
        sendsnomask(target);
    }
    // Every path stores the final mask, including a refused mask of 0.
    setsnomask(target, mask);
}

// Per-link member counters: a deaf member is not counted on its channels.
void adjustlinkcounts(tuser* target, std::int32_t delta)
{
    // Users with no server record leave the counters untouched.
    if (!target->server) return;
    const std::int32_t slot = target->server->slot;
    for (tuserchan* m = target->channels; m; m = nextchannelof(m)) addlinkcount(m->channel, slot, delta);
}

}  // namespace

// ---- The mode table --------------------------------------------------------

void setusermodeswitches()
{
    // R is disabled unless QnetModes is set. Clearing the cache makes the next usermodelist
    // reflect the change.
    usermodetable[umoderowR].disabled = !QnetModes;
    usermodestring.clear();
}

const std::string& usermodelist()
{
    if (!usermodestring.empty()) return usermodestring;
    std::string s;
    for (const tusermodetable& row : usermodetable)
        if (!row.hidden && !row.disabled) s += row.letter;
    // The sort ignores case first, then puts lower case first. With QnetModes on the default list
    // becomes "dgikoRswx".
    std::sort(s.begin(), s.end(), [](char a, char b) {
        const int la = std::tolower(static_cast<unsigned char>(a));
        const int lb = std::tolower(static_cast<unsigned char>(b));
        if (la != lb) return la < lb;
        return std::islower(static_cast<unsigned char>(a)) && !std::islower(static_cast<unsigned char>(b));
    });
    usermodestring = s;
    return usermodestring;
}

std::string getumodestr(const tuser* user, bool hidehidden)
{
    // No modes gives an empty text, not " +".
    if (user->modes == 0) return std::string();
    return " +" + modeletters(user->modes, hidehidden);
}

std::string umodediffstr(std::uint32_t oldmodes, std::uint32_t newmodes, bool hidehidden)
{
    // Old modes i and o with new modes i and w give "-o+w".
    const std::string removed = modeletters(oldmodes & ~newmodes, hidehidden);
    const std::string added = modeletters(newmodes & ~oldmodes, hidehidden);
    std::string s;
    if (!removed.empty()) s += "-" + removed;
    if (!added.empty()) s += "+" + added;
    return s;
}

// ---- The parser ------------------------------------------------------------

void setusermodes(tuser* target, tuser* link, tuser* source, int count, const tparams& params)
{
    // The link the line arrived on decides this, not the source.
    const bool fromserver = isserver(link);

    if (!target) {
        // A server relaying a MODE for a nick that is gone is not answered.
        if (!fromserver) sendnumeric(source, 401, params[1]);
        return;
    }
    // Changing another user's modes needs UserModeHacking and a server source whose record carries
    // sfuline; anything else gets 502.
    if (target != source) {
        const bool hack = UserModeHacking && isserver(source) && source->server && (source->server->flags & sfuline);
        if (!hack) {
            sendnumeric(source, 502);
            return;
        }
    }
    // A client that sends no mode string gets 221 with its modes ("+" when it has none). It also
    // gets 008 when s is set with a mask other than the default.
    if (!fromserver && (count < 3 || params[2].empty())) {
        const std::string modes = getumodestr(target, false);
        sendfromme(source, 1221, modes.empty() ? std::string("+") : modes.substr(1));
        if ((source->modes & umodes) && source->snomask != defaultsnomask(source)) sendsnomask(target);
        return;
    }

    // Kept so the change can be diffed after the loop.
    const std::uint32_t oldmodes = target->modes;
    bool add = true;
    for (char c : params[2]) {
        switch (c) {
        case '+': add = true; continue;
        case '-': add = false; continue;
        // A client may only remove O. A +O, or any O from a server, is dropped without a 501.
        case 'O':
            if (!add && !fromserver) clearflags(target->modes, umodeO);
            continue;
        case 'o':
            // Clients cannot give themselves o, and only server lines set it. opercount moves only
            // on a real change, so a repeated +o counts once.
            if (add) {
                if (!fromserver) continue;
                if (!(target->modes & umodeo)) ++opercount;
                setflags(target->modes, umodeo);
            } else {
                if (target->modes & umodeo) --opercount;
                clearflags(target->modes, umodeo);
            }
            continue;
        case 'd':
            // The counters move only when d actually changes, so a repeated +d subtracts only
            // once.
            if (add && !(target->modes & umoded)) adjustlinkcounts(target, -1);
            if (!add && (target->modes & umoded)) adjustlinkcounts(target, +1);
            add ? setflags(target->modes, umoded) : clearflags(target->modes, umoded);
            continue;
        case 'g':
            if (add && !fromserver && !isoper(source) && (HeadInSand || SecretNotices)) continue;
            add ? setflags(target->modes, umodeg) : clearflags(target->modes, umodeg);
            continue;
        case 'i':
            if (add && !(target->modes & umodei)) ++invisiblecount;
            if (!add && (target->modes & umodei)) --invisiblecount;
            add ? setflags(target->modes, umodei) : clearflags(target->modes, umodei);
            continue;
        case 'k':
            if (!fromserver) {
                // A client's k needs an operator source and OperModek, and is dropped silently
                // otherwise. Newly setting it sends a desynch notice.
                if (!(source->modes & umodeo) || !OperModek) continue;
                if (add && !(source->modes & umodek))
                    senddesynchfromme("oper " + source->name + " (" + source->username + "@" + source->host +
                                      ") sets mode +k");
            }
            add ? setflags(target->modes, umodek) : clearflags(target->modes, umodek);
            continue;
        case 's': applysnomask(target, source, add, fromserver, count, params); continue;
        case 'x':
            // With VHostStyle below 1, x falls through to 501 as an unknown letter.
            if (VHostStyle < 1) break;
            if (add) {
                if (target->modes & umodex) continue;
                setflags(target->modes, umodex);
                applyvirtualhost(target);
            } else if (fromserver && (target->modes & umodex)) {
                clearflags(target->modes, umodex);
                applyvirtualhost(target);
            }
            continue;
        case 'h':
            if (!SetHost) break;
            if (add) {
                // SETHOST counts its own parameters: 3 when both texts are given.
                if (hooks.sethostcheck) hooks.sethostcheck(target, params[3], params[4], source, count - 2);
            } else if (target->modes & umodeh) {
                if (hooks.clearsethost) hooks.clearsethost(target);
                clearflags(target->modes, umodeh);
            }
            continue;
        default: {
            const auto row = std::find_if(usermodetable.begin(), usermodetable.end(),
                                          [c](const tusermodetable& r) { return r.letter == c; });
            // This generic path serves the simple, enabled rows: w, and R when enabled.
            if (row != usermodetable.end() && row->simple && !row->disabled) {
                add ? setflags(target->modes, row->bit) : clearflags(target->modes, row->bit);
                continue;
            }
            break;
        }
        }
        // Only a break reaches here, for a letter that is unknown, disabled or switched off. A
        // local source gets one 501 per such letter.
        if (islocal(source)) sendnumeric(source, 501);
    }

    if (target->modes == oldmodes) return;
    // Servers get the diff without hidden rows, so a change to O alone reaches no server.
    const std::string forservers = umodediffstr(oldmodes, target->modes, true);
    if (!forservers.empty()) sendtoservers(source, source->numeric + " M " + target->name + " :" + forservers);
    if (islocal(target)) {
        const std::string forclient = umodediffstr(oldmodes, target->modes, false);
        if (!forclient.empty()) {
            sendline(target, clientprefix(shownsender(source), "MODE") + target->name + " :" + forclient);
        }
    }
}

// ---- Virtual hosts ---------------------------------------------------------

std::string getvirtualhost(const tuser* user)
{
    std::string host;
    // Style 1 appends VhostAccountStr to the account and needs an account. Style 2 crypts the
    // address, and style 3 uses the suffix alone.
    switch (VHostStyle) {
    case 1:
        if (!user->account.empty()) host = user->account + VhostAccountStr;
        break;
    case 2: host = cryptiphost(user); break;
    case 3: host = VhostAccountStr; break;
    default: break;
    }
    // A host never starts with "." (the suffix alone of style 3 does).
    host.erase(0, host.find_first_not_of('.'));
    return host;
}

std::string cryptiphost(const tuser* user)
{
    std::string address = binipstr(user->ip);
    // An address starting with ':' gets a '0' in front, so "::1" is hashed as "0::1".
    if (!address.empty() && address[0] == ':') address.insert(0, 1, '0');
    std::string token = passhash(address + VHostCryptStr, 0);
    std::replace(token.begin(), token.end(), '[', '0');
    std::replace(token.begin(), token.end(), ']', '0');
    // The host is two 6-character slices of the token joined by a dot, plus ".virtual".
    return token.substr(3, 6) + "." + token.substr(9, 6) + ".virtual";
}

void applyvirtualhost(tuser* user)
{
    // Style 0 does nothing, not even clear the ban cache.
    if (VHostStyle == 0) return;
    // The ban cache is cleared before the SETHOST check, so it is cleared for SETHOST users too.
    clearuserbancache(user);
    if (user->modes & umodeh) return;
    const bool hidden = (user->flags & ufhosthidden) != 0;
    const bool x = (user->modes & umodex) != 0;
    // A hidden host without x goes back to the real host. x without a hidden host shows the
    // virtual host, unless that host is empty.
    if (hidden && !x) {
        rejoinafterhostchange(user, std::string(), std::string(), "Host change");
    } else if (x && !hidden) {
        const std::string host = getvirtualhost(user);
        if (!host.empty()) rejoinafterhostchange(user, std::string(), host, VHostQuitReason);
    }
}

bool rejoinafterhostchange(tuser* user, const std::string& newvirtuser, const std::string& newvirthost,
                           const std::string& reason)
{
    if (newvirtuser == user->virtuser && newvirthost == user->virthost) return false;

    // The QUIT goes out before the fields change, so its prefix still shows the old host; the
    // JOINs below show the new one.
    sendtocommonchannels(user, clientprefix(user, "QUIT") + ":" + reason);

    // Captured before the change to decide the form of 396.
    const std::string oldshownuser = getshownuser(user);
    if (!newvirtuser.empty() || !newvirthost.empty())
        setflags(user->flags, ufhosthidden);
    else
        clearflags(user->flags, ufhosthidden);
    user->virtuser = newvirtuser;
    user->virthost = newvirthost;

    const std::string join = clientprefix(user, "JOIN") + ":";
    for (const tuserchan* m = user->channels; m; m = nextchannelof(m)) {
        if (m->flags & mfhidden) continue;
        const tchannel* channel = m->channel;
        sendtochannelbut(user, channel, join + channel->name);
        // The channel modes the rejoin lost, in the order v, h, o.
        std::string letters;
        std::string nicks;
        // Each set letter adds the nick once, so v and o give "+vo nick nick".
        for (const tuserchanmodetable& row : userchanmodetable) {
            if (!(m->flags & row.bit)) continue;
            letters += row.letter;
            nicks += " " + user->name;
        }
        if (!letters.empty())
            sendtochannelbut(user, channel, clientprefix(me, "MODE") + channel->name + " +" + letters + nicks);
    }

    if (islocal(user)) {
        const std::string& shownuser = getshownuser(user);
        // 396 shows user@host only when the shown user changed, else the host alone.
        const std::string shown = shownuser != oldshownuser ? shownuser + "@" + getshownhost(user) : getshownhost(user);
        sendnumeric(user, 396, shown);
    }
    clearuserbancache(user);
    return true;
}

// ---- Introduction lines ----------------------------------------------------

std::string sendnickintro(const tuser* user)
{
    std::string s;
    s.reserve(160);
    // The line begins with the numeric of the user's server, or nothing when there is none.
    s += user->server && user->server->user ? user->server->user->numeric : std::string();
    s += " N ";
    s += user->name;
    s += ' ';
    // The hop count is one more than this server's own count.
    s += inttostr(user->hops + 1);
    s += ' ';
    s += inttostr(user->nickts);
    s += ' ';
    s += user->username;
    s += ' ';
    s += user->host;
    const bool sethost = (user->modes & umodeh) != 0;
    // The mode field appears when there is any mode or an account. Hidden rows are left out, and r
    // (account) and h (SETHOST) are added, with their parameters following in that order.
    if (user->modes != 0 || !user->account.empty()) {
        s += " +";
        s += modeletters(user->modes, true);
        if (!user->account.empty()) s += 'r';
        if (sethost) s += 'h';
    }
    if (!user->account.empty()) {
        s += ' ';
        s += user->account;
    }
    if (sethost) {
        s += ' ';
        s += getshownuser(user);
        s += '@';
        s += getshownhost(user);
    }
    s += ' ';
    // For family 10 the 16 ip6 bytes go out as four big-endian words of six base64 characters
    // each, 24 in all.
    if (user->ip.family == 10) {
        for (int w = 0; w < 4; ++w) {
            const std::uint8_t* b = user->ip.ip6 + 4 * w;
            const std::uint32_t word = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                       (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
            s += inttobase64(word, 6);
        }
    } else {
        // Otherwise the address is turned to host order and written as six characters.
        s += inttobase64(ntohl(user->ip.ip), 6);
    }
    s += ' ';
    s += user->numeric;
    s += " :";
    s += user->realname;
    return s;
}

std::string sendserverintro(const tserver* server)
{
    const tuser* u = server->user;
    std::string s;
    s.reserve(120);
    // The line begins with the uplink's numeric, or nothing when there is no uplink user.
    s += server->uplink && server->uplink->user ? server->uplink->user->numeric : std::string();
    s += " S ";
    s += u->name;
    s += ' ';
    s += inttostr(u->hops + 1);
    s += ' ';
    s += inttostr(starttime);
    s += ' ';
    s += inttostr(server->linkts);
    s += ' ';
    // J while bursting, P otherwise, then the last two decimal digits of protocol; protocol 10
    // gives "P10".
    s += (server->flags & sfbursting) ? 'J' : 'P';
    s += static_cast<char>('0' + (server->protocol / 10) % 10);
    s += static_cast<char>('0' + server->protocol % 10);
    s += ' ';
    // A 2-character server numeric and a 3-character mask, passed through normalizenumeric.
    s += normalizenumeric(inttobase64(static_cast<std::uint32_t>(server->numeric), 2) +
                          inttobase64(static_cast<std::uint32_t>(server->mask), 3));
    s += " +";
    if (server->flags & sfhub) s += 'h';
    if (server->flags & sfservice) s += 's';
    s += " :";
    s += u->realname;
    return s;
}

// ---- Connection peak -------------------------------------------------------

void checkmaxconnections()
{
    const std::int32_t total = localusercount + localservercount;
    // Only a strictly higher total is a new peak. Going from 19 to 20 is announced, but 21 is not.
    if (total <= maxconnections) return;
    maxconnections = total;
    if (total % 10 == 0)
        sendsnotice(snogeneral,
                    "Maximum connections: " + inttostr(total) + " (" + inttostr(maxlocalusers) + " clients)");
}
