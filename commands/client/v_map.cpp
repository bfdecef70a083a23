/*
 * Answers MAP and LINKS from the server list. cmdmap starts sendmapline at this server.
 * sendmapline prints a server's line when its name matches the mask, then recurses into each
 * server that has it as uplink, growing a tree prefix in which the last child gets a grave accent
 * and the others '|'. cmdlinks either forwards the request to another server or lists each
 * matching server flat, with its uplink.
 */
#include "commands/client/v_map.h"

#include <vector>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"

namespace {

constexpr char graveaccent = '`';

const tserver* nextserver(const tserver* s) { return static_cast<const tserver*>(s->next); }

// The 015 text of one server.
std::string mapline(const tserver* server, const std::string& prefix)
{
    const tuser* u = server->user;
    std::string text = ":";
    if (!prefix.empty()) {
        text += prefix;
        // The prefix ends in the space after the connector; that space becomes '-', so "| " prints
        // as "|-".
        text.back() = '-';
    }
    // '*' marks a server still bursting, '!' one whose end of burst is not yet acknowledged.
    if (server->flags & sfbursting)
        text += '*';
    else if (!(server->flags & sfeobacked))
        text += '!';
    text += u->name;
    text += " (";
    text += u->numeric;
    text += ':';
    text += inttostr(server->numeric);
    text += ") (";
    // A negative clock offset is shown as 0.
    text += inttostr(server->tsoffset < 0 ? 0 : server->tsoffset);
    text += "s) [";
    text += inttostr(server->clientcount);
    text += " clients]";
    return text;
}

}  // namespace

// MAP: 015 lines and 017, or the HeadInSand notice.
void cmdmap(tuser* link, tuser* source, int count, const tparams& params)
{
    if (HeadInSand && !haspriv(link, privseehidden)) {
        sendfromme(source, idxnotice, ":/MAP " + HeadInSandMapStr);
        return;
    }
    // The mask defaults to "*" and is upper-cased before matching.
    const std::string mask = ircupper(count >= 2 && !params[1].empty() ? std::string_view(params[1]) : "*");
    sendmapline(source, me->server, std::string(), mask);
    sendnumeric(source, 17);
}

void sendmapline(tuser* asker, const tserver* server, const std::string& prefix, const std::string& mask, int depth)
{
    // The depth cap stops a cycle in the uplinks from recursing forever.
    if (!server || !server->user || depth > servercount) return;
    if (matchmask(mask, server->user->name)) sendfromme(asker, 1015, mapline(server, prefix));

    std::string base = prefix;
    // Below a last child the accent turns into a space, so no branch line runs on downward: a
    // prefix of "` " gives its children a base of "  ".
    if (base.size() > 1 && base[base.size() - 2] == graveaccent) base[base.size() - 2] = ' ';

    std::vector<const tserver*> children;
    for (const tserver* s = serverlist; s; s = nextserver(s))
        if (s->uplink == server && s != server) children.push_back(s);
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Children keep the order of the server list, and only the last one gets the accent.
        const char connector = i + 1 == children.size() ? graveaccent : '|';
        sendmapline(asker, children[i], base + connector + " ", mask, depth + 1);
    }
}

// LINKS: 364 lines and 365, or the HeadInSand notice; 402.
void cmdlinks(tuser* link, tuser* source, int count, const tparams& params)
{
    if (HeadInSand && !haspriv(source, privseehidden)) {
        sendfromme(source, idxnotice, ":/LINKS " + HeadInSandMapStr);
        sendnumeric(source, 365, "*");
        return;
    }

    std::string servertext;
    std::string mask = "*";
    // One parameter is the mask; with two or more, the first names the server and the second is
    // the mask.
    if (count == 2 && !params[1].empty()) {
        mask = params[1];
    } else if (count >= 3) {
        servertext = params[1];
        mask = params[2];
    }

    const tuser* target = findtargetserver(servertext, !isserver(link));
    if (!target) {
        errnosuchserver(source, servertext);
        return;
    }
    if (target != me) {
        // Only the mask goes along with the forwarded request.
        sendcmd(source, target, curcmd, ":" + mask);
        return;
    }

    const std::string_view shownmask = mask.empty() ? std::string_view("*") : std::string_view(mask);
    for (const tserver* s = serverlist; s; s = nextserver(s)) {
        const tuser* u = s->user;
        if (!u || !matchmask(shownmask, u->name)) continue;
        // A server without a known uplink user is listed as its own uplink.
        const tuser* uplink = s->uplink && s->uplink->user ? s->uplink->user : u;
        std::string text = u->name;
        text += ' ';
        text += uplink->name;
        text += " :";
        text += inttostr(u->hops);
        text += ' ';
        // 'J' before the protocol number marks a bursting server, 'P' any other.
        text += (s->flags & sfbursting) ? 'J' : 'P';
        text += inttostr(s->protocol);
        text += ' ';
        text += u->realname;
        sendfromme(source, 1364, text);
    }
    // The 365 reply carries the mask, "*" when it was empty.
    sendnumeric(source, 365, shownmask);
}
