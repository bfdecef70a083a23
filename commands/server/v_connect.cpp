/*
 * Starts outgoing server links. connectserver refuses a link when the hub rule, the free link
 * slots or an existing server or attempt rules it out. Otherwise it builds a tuser flagged
 * ufoutgoing, a socket wired to the tsc handlers, and the connection row that holds both and the
 * requester's details. It then dials and announces the attempt. autoconnect picks C: lines whose
 * Y: class period falls due, and cmdconnect checks privileges and either relays CO to another
 * server or dials from here.
 */
#include "commands/server/v_connect.h"

#include <cstdint>
#include <exception>
#include <string>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vircdunit.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

void tell(const tuser* requester, const std::string& text)
{
    // With a null requester, as in auto-connect, refusals are not reported.
    if (requester) sendfromme(requester, idxnotice, ":*** " + text);
}

bool anylinkinuse()
{
    // Slot 0 is skipped, and the scan stops at highestlinkslot.
    for (std::int32_t i = 1; i <= highestlinkslot && i < linkslotcount; ++i)
        if (linkslots[static_cast<std::size_t>(i)]) return true;
    return false;
}

bool freelinkslot()
{
    for (std::int32_t i = 1; i < linkslotcount; ++i)
        if (!linkslots[static_cast<std::size_t>(i)]) return true;
    return false;
}

// An outgoing attempt to the name is under way.
bool attemptpending(const std::string& name)
{
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        const tconnection& row = conntable[static_cast<std::size_t>(i)];
        if (row.inuse && row.user && isoutgoing(row.user) && ircequal(row.linkname, name)) return true;
    }
    return false;
}

// The port text: the given one, else the line's, else the default.
std::string linkport(const std::string& given, const tconfline& cline)
{
    // A given port is used only if it parses to a positive number, so "0" or non-numeric text
    // falls through to the line's port and then to 4400.
    if (strtointdef(given, 0) > 0) return given;
    if (cline.num4 > 0) return inttostr(cline.num4);
    return defaultlinkport;
}

// Directly linked servers whose connection is in the class.
std::int32_t linksinclass(std::int32_t cls)
{
    std::int32_t n = 0;
    for (std::int32_t i = 1; i <= highestlinkslot && i < linkslotcount; ++i) {
        const tserver* s = linkslots[static_cast<std::size_t>(i)];
        if (!s || !s->user) continue;
        const tconnection* row = connectionrow(s->user->connindex);
        if (row && row->user == s->user && row->classnum == cls) ++n;
    }
    return n;
}

const tconfline* findcline(const std::string& mask)
{
    for (tlinklist* n = conflines; n; n = n->next) {
        const auto* line = static_cast<const tconfline*>(n);
        if (line->kind == 'C' && matchmask(mask, line->field3)) return line;
    }
    return nullptr;
}

}  // namespace

void connectserver(tuser* requester, const tconfline& cline, const std::string& port)
{
    const std::string& name = cline.field3;
    // A non-hub server refuses a second link while any link slot is in use.
    if (!Hub && anylinkinuse()) return tell(requester, "I am not configured to be hub");
    if (!freelinkslot()) return tell(requester, "no more server links possible");
    // The duplicate checks run only for names that contain a dot.
    if (name.find('.') != std::string::npos) {
        if (finduser(name)) return tell(requester, "Server already exists: " + name);
        if (attemptpending(name)) return tell(requester, "connect attempt already exists: " + name);
    }
    // An empty port passes the line's own port as text; when that is 0, linkport falls back to the
    // default.
    const std::string portext = port.empty() ? linkport(inttostr(cline.num4), cline) : linkport(port, cline);
    const std::int32_t slot = findfreeslot();
    if (slot < 0) return tell(requester, "No more connections.");

    tuser* user = tuser::create();
    user->flags = ufnopenalty | ufoutgoing;
    user->password = cline.field2;
    user->connindex = slot;

    auto* socket = new TQsocket;
    socket->Tag = slot;
    tsocktarget& target = socket->target();
    target.addr = cline.field1;
    target.port = portext;
    target.proto = "tcp";
    // Empty binds nothing: the wildcard of the peer's family (0.0.0.0 for
    // IPv4), so that an IPv6 peer can be dialled too.
    target.localaddr = listenaddr(serverip);
    socket->ondataavailable = tsc::ondataavailable;
    socket->onsessionclosed = tsc::onsessionclosed;
    socket->onsessionconnected = tsc::onsessionconnected;

    tconnection& row = conntable[static_cast<std::size_t>(slot)];
    row.inuse = true;
    row.user = user;
    row.socket = socket;
    row.unregbytes = 0;
    // Checked like a registering connection: an attempt that never
    // completes ends after the registration limit.
    row.pingfreq = unregpingfreq;
    row.lastactive = unixtime;
    row.linkname = name.substr(0, linknamelen);
    row.requester = requester;
    row.requesternumeric = requester ? requester->numeric : std::string();
    // requesterslot is the connection index of the requester's route, or 0 when there is none.
    row.requesterslot = requester && requester->route ? requester->route->connindex : 0;
    // Auto-connect attempts are credited to "AutoConn.!*@" followed by this server's name, cut to
    // linkbylen.
    row.linkby =
        (requester ? getfullname(requester) : "AutoConn.!*@" + (me ? me->name : std::string())).substr(0, linkbylen);

    // The connect resolves the address; the announcement follows it so that
    // it shows what is dialled (the outcome comes later, from the loop).
    std::string failure;
    try {
        socket->connect();
    } catch (const std::exception& e) {
        failure = std::string("socket error while connecting: ") + e.what();
    }
    const std::string where = name + " (" + dialaddress(socket) + ")";
    if (requester)
        tell(requester, "Connecting to " + where);
    else
        sendsnotice(snoconnect, "Connection to " + where + " activated");
    // A socket error ends the attempt at once, through the normal user exit.
    if (!failure.empty()) {
        user->quitreason = failure;
        destroyuser(user);
    }
}

void autoconnect()
{
    // Only every fourth tick is considered.
    if (tickcount % 4 != 0) return;
    if (!Hub && anylinkinuse()) return;
    for (tlinklist* n = conflines; n; n = n->next) {
        const auto& line = *static_cast<const tconfline*>(n);
        if (line.kind != 'C' || line.num4 == 0) continue;
        const tconfline* yline = findyline(line.num5);
        std::int32_t period = yline ? strtointdef(yline->field3, 0) : 0;
        if (period <= 0) continue;
        // The period is rounded up to a multiple of 4 (30 becomes 32), so that it can fall on one
        // of the ticks checked.
        period = (period + 3) & ~3;
        if (tickcount % period != 0) continue;
        if (line.field3.find('.') == std::string::npos || finduser(line.field3)) continue;
        // A nonzero num4 on the Y: line caps the number of links in that class.
        if (yline->num4 != 0 && linksinclass(line.num5) >= yline->num4) continue;
        connectserver(nullptr, line, std::string());
    }
}

void cmdconnect(tuser* link, tuser* source, int count, const tparams& params)
{
    const bool fromserver = isserver(link);
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    if (!haspriv(source, privconnect)) return sendnumeric(source, 481);
    // A CO from a server must carry the target numeric as its fourth parameter.
    if (fromserver && count < 4) return errneedmoreparams(source, curcmd);

    if (count >= 4 && !params[3].empty()) {
        if (!haspriv(source, privconnectremote)) return sendnumeric(source, 481);
        tuser* target = findtargetserver(params[3], !fromserver);
        if (!target) return errnosuchserver(source, params[3]);
        if (target != me) {
            sendline(target, p10prefix(source, "CO") + params[1] + " " + params[2] + " :" + target->numeric);
            return;
        }
    }

    const tconfline* cline = findcline(params[1]);
    if (!cline) return tell(source, "Server not listed in configuration: " + params[1]);
    // A missing port is "0", which gives the line's port or the default.
    const std::string given = count >= 3 ? params[2] : std::string("0");
    const std::string port = linkport(given, *cline);
    // Requests that come from another server are announced in a wallops.
    if (!islocal(source)) sendwallopsfromme("Remote CONNECT " + params[1] + " " + params[2] + " from " + source->name);
    connectserver(source, *cline, port);
}
