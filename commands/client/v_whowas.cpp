/*
 * Keeps copies of departing identities in a fixed ring and reads them back for WHOWAS. addwhowas
 * writes the slot at whowaspos and then advances it, so the newest entry always sits just before
 * whowaspos. cmdwhowas walks backwards from there over the whole ring, newest first, and matches
 * nicks case-insensitively.
 */
#include "commands/client/v_whowas.h"

#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"

std::array<Twhowas, whowassize> whowasring;
std::uint32_t whowaspos = 0;

namespace {

constexpr std::int32_t defaultwhowascount = 10;

}  // namespace

void addwhowas(tuser* user)
{
    Twhowas& entry = whowasring[whowaspos];
    entry.nick = user->name;
    entry.shownuser = getshownuser(user);
    // The real name is cut to realnamelen before it is stored.
    entry.realname = user->realname.substr(0, realnamelen);
    entry.shownhost = getshownhost(user);
    entry.realhost = user->host;
    entry.realuser = user->username;
    // The server name is left empty when the user has no server, or the server has no user record.
    entry.servername = (user->server && user->server->user) ? user->server->user->name : std::string();
    entry.time = static_cast<std::int32_t>(irctime);
    // The position wraps: after slot 255 the next write goes to slot 0.
    whowaspos = (whowaspos + 1) % whowassize;
}

void clearwhowas()
{
    whowasring.fill(Twhowas());
    whowaspos = 0;
}

void cmdwhowas(tuser*, tuser* source, int count, const tparams& params)
{
    if (count < 2 || params[1].empty()) {
        sendnumeric(source, 431);
        return;
    }
    const std::string& asked = params[1];
    // A negative count never equals ++listed, which counts up from 1, so the whole ring is listed.
    std::int32_t limit = count >= 3 ? strtointdef(params[2], 0) : 0;
    if (limit == 0) limit = defaultwhowascount;

    const bool oper = isoper(source);
    const bool hideserver = HeadInSand && !oper;
    std::int32_t listed = 0;
    for (std::size_t step = 1; step <= whowassize; ++step) {
        // Step 1 is the newest entry. Adding whowassize keeps the unsigned index from
        // underflowing: with whowaspos 0, (0 + 256 - 1) % 256 = 255.
        const Twhowas& entry = whowasring[(whowaspos + whowassize - step) % whowassize];
        // An empty nick marks a slot that has never been written.
        if (entry.nick.empty() || !ircequal(entry.nick, asked)) continue;
        // Operators see the real user and host; everyone else sees the shown ones.
        sendfromme(source, 1314,
                   entry.nick + " " + (oper ? entry.realuser : entry.shownuser) + " " +
                       (oper ? entry.realhost : entry.shownhost) + " * :" + entry.realname);
        sendfromme(source, 1312,
                   entry.nick + " " + (hideserver ? HeadInSandName : entry.servername) + " :" + timestr(entry.time));
        if (++listed == limit) break;
    }
    if (listed == 0) sendnumeric(source, 406, asked);
    sendnumeric(source, 369, asked);
}
