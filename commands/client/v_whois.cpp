/*
 * Answers WHOIS either by forwarding the query to another server or by replying here. cmdwhois
 * picks the server through whoistarget. When that server is this one, it walks the comma list:
 * exact names are answered directly, and wildcard names by scanning userlist. sendwhoisreply sends
 * the 311, 319, 312, 301, 313, 330, 338 and 317 lines for one user and sets whoisfound. cmdwhois
 * resets whoisfound before each name, so a name that drew no reply gets 401. A local answer ends
 * with 318, then 416 when the user cap was passed.
 */
#include "commands/client/v_whois.h"

#include <string>
#include <string_view>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

// Written by sendwhoisreply; cmdwhois clears it before each name and reads it afterwards.
bool whoisfound = false;

namespace {

// Users answered before the query is cut short; wildcard names per query.
constexpr int maxwhoisusers = 50;
// A name with a wildcard beyond these three stops the whole list, not just that name.
constexpr int maxwhoiswildcards = 3;

bool haswildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// The 319 lines: every channel of user that asker may see.
void sendwhoischannels(tuser* asker, const tuser* user, bool hiding, bool askedatserver)
{
    // The 319 entries are gathered under one head; whether finish is called depends on any.
    tlistreply reply(asker, 1319, user->name + " :");
    bool any = false;
    std::string entry;
    for (const tuserchan* m = user->channels; m; m = nextchannelof(m)) {
        const tchannel* channel = m->channel;
        // Under hiding, '&' channels are left out unless the query named a server.
        if (hiding && !askedatserver && channel->name[0] == '&') continue;
        if (!canseechannel(asker, channel)) continue;
        if (!canseemembership(asker, m)) continue;

        entry.clear();
        // The entry order is '-' for user mode d, then the status char, then '<' for a hidden
        // membership, then the name; for example "-@<#a".
        if (user->modes & umoded) entry += '-';
        if (const char status = memberstatuschar(m->flags)) entry += status;
        if (m->flags & mfhidden) entry += '<';
        entry += channel->name;
        reply.add(entry);
        any = true;
    }
    // A user with no listed channel gets no 319 at all.
    if (any) reply.finish();
}

// The server that "WHOIS <server> <nicks>" is aimed at; null when none.
tuser* whoistarget(tuser* link, std::string_view servertext, std::string_view nicks, bool hidden, bool& twoparam)
{
    tuser* target = findtargetserver(servertext, !isserver(link));
    const tuser* named = findclient(nicks);
    // When servers are hidden and the text names no single client, the query is answered here as a
    // one-parameter WHOIS.
    if (hidden && !named) {
        target = me;
        twoparam = false;
    }
    // A list or a wildcard is never sent to another server for a user.
    if (!isoperorserver(link) && target != me && nicks.find_first_of("*?,") != std::string_view::npos) target = me;
    // If no server was found, the server of the named client becomes the target.
    if (!target && named && named->server) target = named->server->user;
    return target;
}

}  // namespace

void sendwhoisreply(tuser* asker, tuser* user, bool askedatserver)
{
    whoisfound = true;
    // A self-WHOIS is never hidden; hideremote also drops away and idle unless a server was named.
    const bool hiding = HeadInSand && !haspriv(asker, privseehidden) && asker != user;
    const bool hideremote = hiding && !askedatserver;
    const std::string& nick = user->name;

    sendfromme(asker, 1311, nick + " " + getshownuser(user) + " " + getshownhost(user) + " * :" + user->realname);
    if (!isservice(user)) sendwhoischannels(asker, user, hiding, askedatserver);

    const tuser* server = user->server ? user->server->user : nullptr;
    if (hiding)
        sendfromme(asker, 1312, nick + " " + HeadInSandName + " :" + HeadInSandDesc);
    else if (server)
        sendfromme(asker, 1312, nick + " " + server->name + " :" + server->realname);

    if (!user->away.empty() && !hideremote) sendfromme(asker, 1301, nick + " :" + user->away);
    if (operstatusvisible(asker, user)) sendnumeric(asker, 313, nick);
    if (!user->account.empty()) sendnumeric(asker, 330, nick + " " + user->account);
    if ((user->flags & ufhosthidden) && (asker == user || isoper(asker)))
        sendnumeric(asker, 338, nick + " " + user->username + "@" + user->host + " " + ipstr(user->ip));
    // Idle time is known only for local users: irctime minus lastmsg, followed by signon.
    if (islocal(user) && !hideremote)
        sendnumeric(asker, 317, nick + " " + inttostr(irctime - user->lastmsg) + " " + inttostr(user->signon));
}

void cmdwhois(tuser* link, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    const bool hidden = HeadInSand && !haspriv(link, privseehidden);

    bool twoparam = count >= 3 && !params[2].empty();
    const std::string& nicks = twoparam ? params[2] : params[1];
    // When servers are hidden, the nick text is used as the server text, so params[1] is ignored.
    const std::string& servertext = twoparam ? (hidden ? params[2] : params[1]) : std::string();
    tuser* target = whoistarget(link, twoparam ? std::string_view(servertext) : "", nicks, hidden, twoparam);
    if (!target) {
        errnosuchserver(source, servertext);
        return;
    }
    if (target != me) {
        // Never back over the link the query came from: two servers that
        // each place the target behind the other would pass it to and fro.
        if (isserver(link) && target->route == link) return;
        // The whole nick list is forwarded unchanged.
        sendcmd(source, target, idxwhois, nicks);
        return;
    }

    int answered = 0;
    int wildcardsleft = maxwhoiswildcards;
    std::size_t pos = 0;
    for (std::string name = nexttoken(nicks, ',', pos); !name.empty(); name = nexttoken(nicks, ',', pos)) {
        whoisfound = false;
        // A name that finduser resolves to a non-client draws no reply, so it gets 401.
        if (tuser* user = finduser(name)) {
            if (isclient(user)) {
                sendwhoisreply(source, user, twoparam);
                ++answered;
            }
        } else if (haswildcard(name)) {
            if (wildcardsleft == 0) break;
            --wildcardsleft;
            tpremask premask;
            compilemask(premask, ircupper(name));
            // The bound allows at most 51 replies; the check after the name then ends the list and
            // 416 follows.
            for (tlinklist* n = userlist; n && answered <= maxwhoisusers; n = n->next) {
                tuser* user = static_cast<tuser*>(n);
                if (!isclient(user) || !canseeuser(source, user)) continue;
                // The precompiled mask rejects names quickly before the full mask match.
                if (!matchpremaskci(premask, user->name) || !matchmask(name, user->name)) continue;
                sendwhoisreply(source, user, twoparam);
                ++answered;
            }
        }
        // A wildcard that matched no visible client also gets 401 with the name as given.
        if (!whoisfound) sendnumeric(source, 401, name);
        if (answered > maxwhoisusers) break;
    }
    sendnumeric(source, 318, nicks);
    if (answered > maxwhoisusers) sendnumeric(source, 416, "WHOIS");
}
