/*
 * Answers TRACE. cmdtrace finds the target: this server by default, a server when the text has a
 * wildcard, or else any user or server by name. A target behind another server gets TR sent toward
 * it with the aimed server's numeric, and the asker learns the next hop in 1200. A target here
 * gets one line from sendtraceline, or, for this server, a listing of its links, operators and
 * unregistered connections. sendtraceline answers only for direct connections whose connection row
 * points back at the target.
 */
#include "commands/server/v_trace.h"

#include <string>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

bool mayseehidden(const tuser* viewer, const tuser* target)
{
    // Users always see their own real host.
    return viewer == target || haspriv(viewer, privseehidden);
}

void tracethisserver(tuser* source)
{
    // Link slot 0 is skipped. Among clients, only operators and unregistered connections are
    // listed.
    for (std::int32_t i = 1; i < linkslotcount; ++i)
        if (const tserver* s = linkslots[static_cast<std::size_t>(i)]; s && s->user) sendtraceline(source, s->user);
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        const tconnection& row = conntable[static_cast<std::size_t>(i)];
        if (row.inuse && row.user && (isoper(row.user) || isunregistered(row.user))) sendtraceline(source, row.user);
    }
}

}  // namespace

void sendtraceline(tuser* viewer, tuser* target)
{
    // A user whose route is itself is directly connected; anyone else gets no line.
    if (target->route != target) return;
    const tconnection* row = connectionrow(target->connindex);
    // A connection index that now belongs to another user gives no line.
    if (!row || row->user != target) return;
    const std::string cls = inttostr(row->classnum);
    const std::string idle = inttostr(irctime - row->lastlinetime);

    if (isserver(target)) {
        std::int32_t servers = 0, clients = 0;
        // Counts the servers reached through target, including target's own record, and adds up
        // their clients.
        for (const tlinklist* n = serverlist; n; n = n->next) {
            const auto* s = static_cast<const tserver*>(n);
            if (!s->user || s->user->route != target) continue;
            ++servers;
            clients += s->clientcount;
        }
        sendfromme(viewer, 1206,
                   "Serv " + cls + " " + inttostr(servers) + "S " + inttostr(clients) + "C " + target->name + " " +
                       (row->linkby.empty() ? "*" : row->linkby) + " :" + idle);
    } else if (isclient(target)) {
        const std::string& host = mayseehidden(viewer, target) ? target->host : getshownhost(target);
        // The Oper form (1204) is used only when viewer may see target's operator status;
        // otherwise User (1205).
        const bool oper = operstatusvisible(viewer, target);
        sendfromme(viewer, oper ? 1204 : 1205,
                   std::string(oper ? "Oper " : "User ") + cls + " " + target->name + "[" + host + "] :" + idle);
    } else {
        // An unregistered connection has its address shown only to viewers with privseehidden.
        const std::string address = haspriv(viewer, privseehidden) ? ipstr(target->ip) : std::string("*");
        sendfromme(viewer, 1203, "???? " + cls + " " + address + " :" + idle);
    }
}

void cmdtrace(tuser* link, tuser* source, int count, const tparams& params)
{
    // Under HeadInSand the privilege is checked on link, the connection the request came in on.
    if (HeadInSand && !haspriv(link, privseehidden)) {
        sendnumeric(source, 481);
        return;
    }
    const bool named = count > 1 && !params[1].empty();
    const std::string& what = params[1];
    tuser* target = me;
    if (named) {
        // A text without wildcards is looked up by name. The result must be a server or a client;
        // anything else, or no match, answers 401.
        target = firstwildcard(what) ? findtargetserver(what, true) : finduser(what);
        if (!target || !(isserver(target) || isclient(target))) {
            sendnumeric(source, 401, what);
            return;
        }
    }

    // For a client, its server decides whether the trace is answered here or forwarded.
    tuser* server = isserver(target) ? target : target->server->user;
    if (server != me) {
        // A forwarded request keeps the server it was aimed at.
        if (isserver(link) && count > 2) {
            if (tuser* aimed = findbynumeric(params[2]); aimed && isserver(aimed)) server = aimed;
        }
        // The TR goes toward target, and source is told the next hop, target's route.
        sendline(target, p10prefix(source, "TR") + what + " " + server->numeric);
        sendfromme(source, 1200, std::string("Link ") + serverversion + " " + what + " :" + target->route->name);
        return;
    }
    if (target != me)
        sendtraceline(source, target);
    else
        tracethisserver(source);
}
