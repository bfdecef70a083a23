// The exit of a user record: the whole departure of a client, a server or a
// registering connection. Whoever ends a user sets its quit reason (and
// killer and flags) and calls destroyuser; the steps below run once.
#include <string>

#include "core/vchannel.h"
#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vdns.h"
#include "core/vhooks.h"
#include "core/vident.h"
#include "core/vipcheck.h"
#include "core/vlog.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "core/vutil.h"

namespace {

const std::string& nameof(const tuser* u)
{
    static const std::string none;
    return u ? u->name : none;
}

const std::string& numericof(const tuser* u)
{
    static const std::string none;
    return u ? u->numeric : none;
}

// The row of a local connection or outgoing link, while it is still this
// user's: its user is this one, or was taken off by the destroy task.
tconnection* ownrow(const tuser* user)
{
    tconnection* row = connectionrow(user->connindex);
    if (!row) return nullptr;
    if (row->user == user || (!row->user && row->socket && !row->releasequeued)) return row;
    return nullptr;
}

// The text written to a closing connection, with its line end; empty for
// none. Like every line to a client, it is cut to maxclientline bytes
// before the line end (a long kill reason must not make it longer).
std::string closingtext(tuser* user)
{
    if ((user->flags & ufnoclosingtext) || user->quitreason.empty()) return std::string();
    if (!user->killer) user->killer = me;
    const std::string& killer = nameof(user->killer);
    const std::string& reason = user->quitreason;
    if (isserver(user)) return numericof(me) + " SQ " + nameof(me) + " 0 :" + reason + "\n";
    std::string s;
    if (isclient(user))
        s = "ERROR :Closing Link: " + user->name + "[" + user->username + "@" + user->host + "] by " + killer + " (" +
            reason + ")";
    else if (routeisserverlink(user))
        s = numericof(me) + " Y :Closing Link: " + user->name + " by " + killer + " (" + reason + ")";
    else
        s = "ERROR :Closing Link: " + user->name + "[" + user->host + "] by " + killer + " (" + reason + ")";
    if (s.size() > maxclientline) s.resize(maxclientline);
    s += "\r\n";
    return s;
}

// Ends the row's socket: no more input, and the close event (which ignores
// rows not in use) starts no second exit.
void closerow(tconnection& row)
{
    row.inuse = false;
    if (!row.socket) return;
    row.socket->ondataavailable = nullptr;
    row.socket->close();
}

// Step 2: a local connection (client, server link, registering connection).
void exitlocal(tuser* user, tconnection* row)
{
    if (!(user->flags & uflinkclosing)) {
        setflags(user->flags, uflinkclosing);
        if (row && row->inuse) {
            // One write attempt of what is queued (replies to lines that came
            // with a QUIT included), the closing text behind it when there is one.
            if (row->sendq < immediatewrite && !row->dead && row->socket) {
                const std::string text = closingtext(user);
                // Counted first: the write inside sendstr reports its bytes.
                const auto len = static_cast<std::int32_t>(text.size());
                row->sendq += len;
                totalsendq += len;
                row->socket->sendstr(text);
            }
            closerow(*row);
        }
    }

    if (row) {
        totalsendq -= row->sendq;
        row->sendq = 0;
        freeidentsocket(*row);
        cancelhostlookup(*row);
    }

    if (isserver(user)) {
        --localservercount;
    } else if (isclient(user)) {
        if (serverstarted)
            sendsnotice(snoclients, "Client exiting: " + user->name + " (" + user->username + "@" + user->host + ") [" +
                                        user->quitreason + "] [" + ipstr(user->ip) + "]");
        --localusercount;
    } else {
        --unknowncount;
    }
    --connectioncount;

    if (!row) return;
    if (row->classnum >= 1 && row->classnum <= 99) --classcount[static_cast<std::size_t>(row->classnum)];
    leavelistener(*row);
    schedulefreeslot(user->connindex);
    unmarkflush(user->connindex);
}

// Step 3: an outgoing link that never became a server.
void exitfailedlink(tuser* user, tconnection* row)
{
    if (!row) return;

    // Only the operator who asked, and only while it is still there: found
    // by its numeric, its route still on the slot it asked through (its own
    // for a local operator, the server link for a remote one).
    tuser* asker = row->requester ? findbynumeric(row->requesternumeric) : nullptr;
    const tconnection* route =
        asker && asker == row->requester && asker->route ? connectionrow(row->requesterslot) : nullptr;
    const std::string dialled = dialaddress(row->socket);
    const std::string at = dialled.empty() ? std::string() : " (" + dialled + ")";
    const std::string failed = "Connection to " + row->linkname + at + " failed: " + user->quitreason;
    if (route && route->inuse && route->user == asker->route) {
        sendfromme(asker, idxnotice, ":*** Connection failed: " + user->quitreason + at);
        writelog(failed);
    } else {
        lognotice(snoconnect, failed);
    }

    if (row->inuse) closerow(*row);
    schedulefreeslot(user->connindex);
}

// Step 4: a registered client, local or remote.
void exitclient(tuser* user)
{
    if (hooks.addwhowas) hooks.addwhowas(user);

    if (serverstarted) {
        if (!(user->flags & ufnoserverquit)) sendtoservers(user, p10prefix(user, "Q") + ":" + user->quitreason);
        sendtocommonchannels(user, clientprefix(user, "QUIT") + ":" + user->quitreason);
    }

    removeuserfromchannels(user);

    if (user->modes & umodei) --invisiblecount;
    if (user->modes & umodeo) --opercount;
    --globalusercount;

    tserver* s = user->server;
    if (s && user->index >= 0 && s->clients.find(static_cast<std::size_t>(user->index)) == user) {
        s->clients.set(static_cast<std::size_t>(user->index), nullptr);
        --s->clientcount;
    }
}

// The next direct downlink of server still to go in its split, or null.
tserver* nextdownlink(const tserver* server)
{
    for (tlinklist* n = serverlist; n; n = n->next) {
        auto* s = static_cast<tserver*>(n);
        if (s == server || s->uplink != server || (s->flags & sfsplitroot)) continue;
        if (s->user && (s->user->flags & ufdestroying)) continue;  // its exit is already running
        return s;
    }
    return nullptr;
}

// Step 5: a server and everything behind it.
void exitserver(tuser* user)
{
    tserver* s = user->server;
    if (!s || s->user != user) return;
    const std::string reason = user->quitreason;
    const tserver* own = me ? me->server : nullptr;
    // Copied: the walk below may run exits that reach the uplink too.
    const tuser* uplinkuser = s->uplink ? s->uplink->user : nullptr;
    const std::string uplinkname = nameof(uplinkuser);
    const std::string uplinknumeric = numericof(uplinkuser);

    // This server's own record goes only at shutdown: no split to announce.
    const bool self = s == own;

    if (!(s->flags & sfsplit) && !self) {
        if (serverstarted) {
            if (s->uplink == own) lognotice(snonetwork, "Link with " + user->name + " cancelled: " + reason);
            sendsnotice(snonetwork, "Net break: " + uplinkname + " " + user->name + " (" + reason + ")");
        }
        user->quitreason = HeadInSand ? std::string("*.net *.split") : uplinkname + " " + user->name;
    }

    marksquit(s);

    // Each downlink takes its own subtree with it. The walk starts again
    // after every exit, so it does not depend on which records that exit
    // removed; a downlink whose exit already runs is skipped.
    while (tserver* down = nextdownlink(s)) {
        setflags(down->flags, sfsquitdone);
        tuser* downuser = down->user;
        if (!downuser) break;
        downuser->quitreason = user->quitreason;
        destroyuser(downuser);
    }

    if (!(s->flags & sfsquitdone) && !self && uplinkuser)
        sendtoservers(user, uplinknumeric + " SQ " + user->name + " " + inttostr(s->linkts) + " :" + reason);

    // Removes the server: its clients go with the netsplit text and no Q lines.
    delete s;
    user->server = nullptr;
}

}  // namespace

tuser::~tuser()
{
    setsnomask(this, 0);
    while (silences) {
        tsilence* s = silences;
        linklistdel(silences, s);
        delete s;
    }
}

void destroyuser(tuser* user)
{
    if (!user || (user->flags & ufdestroying)) return;
    setflags(user->flags, ufdestroying);

    // Taken before the steps below queue the row's release.
    tconnection* row = islocal(user) || isoutgoing(user) ? ownrow(user) : nullptr;
    if (islocal(user)) exitlocal(user, row);
    if (isoutgoing(user) && !isserver(user)) exitfailedlink(user, row);
    // A destroy task still queued for the row finds no user.
    if (row) row->user = nullptr;

    if (isclient(user))
        exitclient(user);
    else if (isserver(user))
        exitserver(user);

    ipcheckrelease(user->ipcheck);
    user->ipcheck = nullptr;
    if (user->listing && hooks.freelisting) hooks.freelisting(user);
    user->setnick(std::string());
    linklistdel(userlist, user);
    if (me == user) me = nullptr;
    delete user;
}
