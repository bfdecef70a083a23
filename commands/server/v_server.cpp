#include "commands/server/v_server.h"

#include <algorithm>
#include <string>

#include "commands/server/v_gline.h"
#include "commands/server/v_servercollision.h"
#include "core/vbanmask.h"
#include "core/vchanmode.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vipcheck.h"
#include "core/vlog.h"
#include "core/vpasshash.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vusermode.h"

namespace {

constexpr std::int32_t maxclientmask = 0x3FFFF;
// Ping frequency and send-queue limit of a link whose class has no Y: line.
constexpr std::int32_t linkpingfreq = 30;
constexpr std::int32_t linkmaxsendq = 3000000;

void closelink(tuser* link, std::string reason)
{
    link->quitreason = std::move(reason);
    destroyuser(link);
}

bool rowholds(std::int32_t slot, const tuser* user)
{
    const tconnection* row = connectionrow(slot);
    return row && row->inuse && row->user == user;
}

// The decoded numeric field: server numeric and client mask; false when the
// field is malformed.
bool decodenumeric(std::string_view field, std::int32_t& numeric, std::int32_t& mask)
{
    const std::string ext = numericext(field);
    if (ext.size() != 5 || base64toint(ext) == -1) return false;
    numeric = base64toint(std::string_view(ext).substr(0, 2)) & 0xFFF;
    mask = base64toint(std::string_view(ext).substr(2, 3)) & maxclientmask;
    return validclientmask(mask);
}

// The flags word of a SERVER or S line: params[7] when there are more than
// 8 parameters (params[0] included) and it begins with "+".
void applyflagsword(tserver* server, int count, const tparams& params)
{
    if (count <= 8 || params[7].empty() || params[7][0] != '+') return;
    if (params[7].find('h') != std::string::npos) setflags(server->flags, sfhub);
    if (params[7].find('s') != std::string::npos) setflags(server->flags, sfservice);
}

// The C: or N: line that authenticates the peer; null with the reason of
// the refusal notice.
const tconfline* findlinkline(const tuser* link, const std::string& name, const char*& reason)
{
    tbanmask target;
    makebantarget(target, link->username, link->host, link->ip);
    bool maskmark = false;
    bool namemark = false;
    for (const char kind : {'C', 'N'}) {
        for (const tlinklist* n = conflines; n; n = n->next) {
            const auto* line = static_cast<const tconfline*>(n);
            if (line->kind != kind || !banmaskmatch(line->mask, target)) continue;
            if (kind == 'C') maskmark = true;
            // The name must match: a field without "." is a mask like any other.
            if (!matchmask(line->field3, name)) continue;
            if (kind == 'C') namemark = true;
            if (constanttimeequal(link->password, line->field2)) return line;
        }
    }
    reason = maskmark && namemark ? "password incorrect" : maskmark ? "no server name match" : "no mask match";
    return nullptr;
}

bool linkslotsbusy()
{
    for (int i = 1; i < linkslotcount; ++i)
        if (linkslots[static_cast<std::size_t>(i)]) return true;
    return false;
}

int freelinkslot()
{
    for (int i = 0; i < linkslotcount; ++i)
        if (!linkslots[static_cast<std::size_t>(i)]) return i;
    return -1;
}

// "SETTIME" with this server's clock on the link, when ReliableClock finds
// the peer's link timestamp 30 seconds or more away.
void correctpeerclock(tuser* link, std::int64_t peerts)
{
    const std::int64_t diff = peerts - irctime;
    if (!ReliableClock || (diff > -settimethreshold && diff < settimethreshold)) return;
    sendline(link, p10prefix(me, "SE") + inttostr(irctime));
    sendsnotice(snogeneral,
                "Connected to a net with a TS difference of " + inttostr(diff) + ", sent SETTIME to correct this.");
}

// Start time and network clock after a handshake (u: the unique link
// timestamp this server took, peerts: the one the peer sent).
void settleclock(const tuser* link, std::int64_t peerstart, std::int64_t peerts, std::int64_t u)
{
    if (ReliableClock) {
        if (peerstart < starttime) starttime = peerstart;
        return;
    }
    bool adjust = false;
    if (peerstart < starttime) {
        sendsnotice(snogeneral, "got earlier start time: " + inttostr(peerstart) + " < " + inttostr(starttime));
        starttime = peerstart;
        adjust = true;
    } else if (peerstart == starttime) {
        adjust = isoutgoing(link) && u != peerts;
    }
    if (!adjust) return;
    sendsnotice(snogeneral, "clock adjusted by adding " + inttostr(peerts - irctime));
    settime(peerts);
}

// Class, ping frequency and send-queue limit of the new link.
void applylinkclass(tconnection& row, std::int32_t linkclass)
{
    row.classnum = linkclass;
    if (row.classnum >= 1 && row.classnum <= 99) ++classcount[static_cast<std::size_t>(row.classnum)];
    if (const tconfline* y = findyline(row.classnum)) {
        row.pingfreq = classpingfreq(*y);
        row.maxsendq = y->num5;
    } else {
        row.pingfreq = linkpingfreq;
        row.maxsendq = linkmaxsendq;
    }
    row.lastactive = unixtime;
}

bool hubpermitted(const std::string& name, const tuser* link)
{
    for (const tlinklist* n = conflines; n; n = n->next) {
        const auto* line = static_cast<const tconfline*>(n);
        if (line->kind == 'H' && matchmask(line->field1, name) && matchmask(line->field3, link->name)) return true;
    }
    return false;
}

}  // namespace

bool validclientmask(std::int32_t mask) { return mask >= 0 && mask <= maxclientmask && (mask & (mask + 1)) == 0; }

void sendburst(tuser* link)
{
    // Servers nearest first: a level with nobody on it ends the walk.
    for (std::int32_t hop = 1;; ++hop) {
        bool found = false;
        for (const tlinklist* n = serverlist; n; n = n->next) {
            const auto* s = static_cast<const tserver*>(n);
            if (!s->user || s->user == link || s->user->hops != hop) continue;
            found = true;
            sendline(link, sendserverintro(s));
        }
        if (!found) break;
    }
    for (const tlinklist* n = userlist; n; n = n->next) {
        const auto* u = static_cast<const tuser*>(n);
        if (isclient(u)) sendline(link, sendnickintro(u));
    }
    burstchannels(link);
    burstglines(link);
    sendline(link, p10prefix(me, "EB"));
}

void cmdserverunreg(tuser* link, tuser*, int count, const tparams& params)
{
    const std::int32_t slot = link->connindex;
    tconnection* row = connectionrow(slot);
    if (!row || row->user != link) return;

    // Refusals reach the log too: the operator who set up the link looks there.
    const auto refuse = [&](std::string reason) {
        writelog("Link with " + params[1] + " refused: " + reason);
        closelink(link, std::move(reason));
    };

    // 1-7: the line itself.
    if (row->listener && !row->listener->servers) return refuse("Use another port");
    if (count < 8) return refuse("Not enough parameters");
    if (params[5] != "J10" && params[5] != "P10") return refuse("Bogus protocol (" + params[5] + ")");
    const std::string& name = params[1];
    if (!validservername(name)) return refuse("Bogus servername (" + name + ")");
    if (params[2] != "1") return refuse("Bogus hopcount (" + params[2] + ")");
    const std::int64_t peerstart = readtimestamp(params[3]);
    const std::int64_t peerts = readtimestamp(params[4]);
    if (peerstart < minvalidts || peerts < minvalidts)
        return refuse("Bogus timestamps (" + params[3] + " " + params[4] + ")");
    std::int32_t numeric = 0;
    std::int32_t mask = 0;
    if (!decodenumeric(params[6], numeric, mask)) return refuse("Bogus numeric (" + params[6] + ")");

    // 8. Authentication (the notice names the cause, the closing text does not).
    const char* why = nullptr;
    const tconfline* line = findlinkline(link, name, why);
    if (!line) {
        lognotice(snounauth, "Received unauthorized connection from " + name + ": " + why);
        return closelink(link, "No C-line");
    }
    // 9-10. Hub rule and link slots.
    if (!Hub && linkslotsbusy()) {
        lognotice(snonetwork, "Failed connection from " + name + ", this server is not hub.");
        return closelink(link, "I am not configured to be hub");
    }
    if (freelinkslot() < 0) {
        lognotice(snonetwork, "Failed connection from " + name + ", no more server links possible.");
        return closelink(link, "No more server links possible");
    }
    // What the rest needs of the line (the collision rules run before it is read).
    const std::string linkpassword = line->field2;
    const std::int32_t linkclass = line->num5;

    // Acceptance 1-2: link timestamp and collisions.
    const std::int64_t u = uniquelinkts();
    const std::int64_t assigned = isoutgoing(link) ? peerts : u;
    std::string reason;
    const int verdict = servercollision(numeric, name, link, reason, assigned);
    if (!rowholds(slot, link)) {
        writelog("Link with " + name + " refused: " + reason);
        return;
    }

    // 3. The server record.
    link->setnick(name);
    link->realname = params[static_cast<std::size_t>(count - 1)].substr(0, realnamelen);
    link->hops = 1;
    setflags(link->flags, ufnopenalty);
    clearflags(link->flags, ufpingsent);
    tserver* server = newserver(link, numeric, mask, me->server);
    setflags(server->flags, sfbursting);
    ++burstingservers;
    if (verdict == collisionghost) setflags(server->flags, sfghost);
    applyflagsword(server, count, params);
    server->linkts = peerts;
    --unknowncount;
    ++localservercount;
    checkmaxconnections();
    if (link->ipcheck) {
        link->ipcheck->attempts = 0;
        ipcheckserverlink(link->ipcheck);
        link->ipcheck = nullptr;
    }

    // 4. The answer to a peer that dialled in.
    if (!isoutgoing(link)) {
        sendline(link, "PASS :" + linkpassword);
        sendline(link, handshakeserverline(u));
        row->linkby = ("*!*@" + name).substr(0, linkbylen);
    }
    // The link password has served its purpose.
    link->password.clear();

    // 5-7. Clock, link timestamp, link slot.
    settleclock(link, peerstart, peerts, u);
    server->linkts = assigned;
    const int linkslot = freelinkslot();
    linkslots[static_cast<std::size_t>(linkslot)] = server;
    server->slot = linkslot;
    if (linkslot > highestlinkslot) highestlinkslot = linkslot;

    // 8-9. Notices and the introduction to the rest of the network.
    lognotice(snonetwork, "Link with " + name + " established");
    sendsnotice(snonetwork, "Net junction: " + me->name + " " + name);
    sendtoservers(link, sendserverintro(server));

    // 10-11. Class, and the clock of a ReliableClock network.
    applylinkclass(*row, linkclass);
    if (isuline(name)) setflags(server->flags, sfuline);
    correctpeerclock(link, peerts);

    // 12. The burst.
    sendburst(link);
}

void cmdserver(tuser* link, tuser* source, int count, const tparams& params)
{
    const std::int32_t slot = link->connindex;
    if (count < 9) return closelink(link, "Not enough parameters in SERVER message");
    if (!isserver(source) || !source->server) return closelink(link, "received SERVER message, source is a user");
    const std::int32_t hops = readhopcount(params[2]);
    if (hops != source->hops + 1)
        return closelink(link,
                         "Bogus hopcount: (" + source->name + " " + inttostr(source->hops) + " " + params[2] + ")");
    const std::int64_t linkts = readtimestamp(params[4]);
    if (linkts < minvalidts) return closelink(link, "Bogus timestamps (" + params[3] + " " + params[4] + ")");
    const std::string& name = params[1];
    if (!validservername(name)) return closelink(link, "Bogus servername (" + name + ")");
    std::int32_t numeric = 0;
    std::int32_t mask = 0;
    if (!decodenumeric(params[6], numeric, mask)) return closelink(link, "Bogus numeric (" + params[6] + ")");
    if (!hubpermitted(name, link)) {
        // The closing text is only "No H-line": say which server needs one.
        lognotice(snonetwork, "No H-line allows " + name + " behind " + link->name);
        return closelink(link, "No H-line");
    }

    std::string reason;
    const int verdict = servercollision(numeric, name, source, reason, linkts);
    // A refusal that keeps the link (SQUIT back) is not seen at its exit.
    if (verdict == collisionsquit && rowholds(slot, link))
        writelog("Server " + name + " from " + source->name + " refused: " + reason);
    // Verdicts 0 and 3 leave the source's side whole: only a server on the
    // known side may have gone.
    if (verdict == collisionrefused || verdict == collisionsquit || !rowholds(slot, link)) return;

    // 2. The remote server.
    tuser* user = tuser::create();
    user->route = link;
    user->hops = source->hops + 1;
    user->realname = params[static_cast<std::size_t>(count - 1)].substr(0, realnamelen);
    user->setnick(name);
    tserver* server = newserver(user, numeric, mask, source->server);

    // 3-4. Bursting, and the clock of a ReliableClock network.
    if (!params[5].empty() && params[5][0] == 'J') {
        setflags(server->flags, sfbursting);
        ++burstingservers;
        sendsnotice(snonetwork, "Net junction: " + source->name + " " + name);
        correctpeerclock(link, linkts);
    } else {
        setflags(server->flags, sfeobacked);
    }

    // 5. Link slot, link timestamp, flags word, start time.
    server->slot = source->server->slot;
    server->linkts = linkts;
    applyflagsword(server, count, params);
    const std::int64_t peerstart = readtimestamp(params[3]);
    if (peerstart < starttime && peerstart >= minvalidts) {
        sendsnotice(snogeneral, "Boot timestamp changed from " + inttostr(starttime) + " to " + params[3] + " (" +
                                    timestr(peerstart) + ")");
        starttime = peerstart;
    }

    // 6. Protocol version, relay, services.
    // Two decimal digits in the S lines this server writes.
    server->protocol = params[5].size() >= 3 ? std::clamp(strtointdef(params[5].substr(1, 2), 0), 0, 99) : 0;
    sendtoservers(link, sendserverintro(server));
    if (isuline(name)) setflags(server->flags, sfuline);
}
