/*
 * Handles the services commands and the service alias rows. setservaliases renames and enables up
 * to six command-table rows, reached through the index variables in aliascells, and stores each
 * row's nick@server in aliastargets. cmdservalias later finds its row by comparing those indexes
 * with curcmd and relays the raw line text to that service. cmdaccount, cmdsvsjoin and cmdsvsnick
 * share one shape: check the source and arguments, answer with numerics only when the link is not
 * a server, forward toward a remote target and act directly on a local one.
 */
#include "commands/server/v_services.h"

#include <algorithm>
#include <string_view>

#include "commands/client/v_join.h"
#include "commands/server/v_kill.h"
#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vhooks.h"
#include "core/vnumeric.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vusermode.h"

// Indexed like aliascells; setservaliases clears every entry before refilling, so an unused row
// holds an empty target.
std::array<std::string, aliasrowcount> aliastargets;

namespace {

// The text of a service alias reaches the service cut to this length.
constexpr std::size_t maxaliastext = 500;
// The part of the channel list a DESYNCH text shows.
constexpr std::size_t maxdesynchlist = 300;

// Pointers to the index variables of the six alias rows in cmdtable, dereferenced each time they
// are used.
const std::array<std::int32_t*, aliasrowcount> aliascells = {&idxalias1, &idxalias2, &idxalias3,
                                                             &idxalias4, &idxalias5, &idxalias6};

bool ulined(const tuser* source) { return isserver(source) && source->server && (source->server->flags & sfuline); }

// Which services commands a source may use under a setting (0 off, 1
// services servers and operators, 2 services servers only).
bool allowedbysetting(std::int32_t setting, const tuser* source) { return setting == 1 || ulined(source); }

// Replies of these commands go only to an operator of this server.
bool answers(const tuser* link) { return !isserver(link); }

// The target named by a nick (operator) or a numeric (server line); only
// registered clients count.
tuser* findtarget(const tuser* link, const std::string& text)
{
    // A server names the target by numeric and an operator by nick; a server record or
    // unregistered connection found this way is rejected.
    tuser* u = isserver(link) ? findbynumeric(text) : finduser(text);
    return u && isclient(u) ? u : nullptr;
}

// Keeps forcedjoin set for the life of the object, even if JOIN throws.
struct tforcedjoin {
    tforcedjoin() { forcedjoin = true; }
    ~tforcedjoin() { forcedjoin = false; }
    tforcedjoin(const tforcedjoin&) = delete;
    tforcedjoin& operator=(const tforcedjoin&) = delete;
};

// An account travels as a middle word of AC and N lines.
bool validaccount(const std::string& account)
{
    // An empty account, a leading ':' or a blank would turn it into a trailing parameter or split
    // it into two words on the wire.
    return !account.empty() && account[0] != ':' && account.find(' ') == std::string::npos;
}

// The words after the command of a client line (its prefix, if any, skipped).
std::string_view aliastext(std::string_view line)
{
    // Drops one word and the blanks after it; a line without a blank becomes empty.
    auto skipword = [&line] {
        const std::size_t blank = line.find(' ');
        line = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
        const std::size_t start = line.find_first_not_of(' ');
        line = start == std::string_view::npos ? std::string_view() : line.substr(start);
    };
    // Example: ":abc NICKSERV identify  x" loses ":abc" and "NICKSERV", leaving "identify  x" with
    // its inner blanks, which is then cut to maxaliastext characters.
    if (!line.empty() && line[0] == ':') skipword();
    skipword();
    return line.substr(0, maxaliastext);
}

}  // namespace

// ---- ACCOUNT ---------------------------------------------------------------

void cmdaccount(tuser* link, tuser* source, int count, const tparams& params)
{
    (void)link;
    // Only a server may set accounts; a short line or an empty account is dropped silently.
    if (count < 3 || params[2].empty() || !isserver(source)) return;
    tuser* user = findbynumeric(params[1]);
    // An account already set is kept, so a second AC for the same user is ignored and not relayed.
    if (!user || !isclient(user) || !user->account.empty()) return;
    const std::string& account = params[2];
    // A negative AccountLen counts as 0, so every account is then too long.
    if (account.size() > static_cast<std::size_t>(std::max<std::int32_t>(AccountLen, 0))) {
        sendwallopsfromme("too long account name: " + params[0] + " AC " + params[1] + " " + account);
        return;
    }
    if (!validaccount(account)) return;
    user->account = account;
    // Relayed to the other servers with the user's numeric and the account as received, before the
    // virtual host is applied.
    sendtoservers(source, p10prefix(source, commandtoken(idxaccount)) + params[1] + " " + account);
    applyvirtualhost(user);
}

// ---- Service aliases -------------------------------------------------------

void setservaliases(const std::string& text)
{
    // Every row is first disabled and its target cleared, so aliases dropped from the text stop
    // working.
    for (std::size_t i = 0; i < aliasrowcount; ++i) {
        setflags(cmdtable[static_cast<std::size_t>(*aliascells[i])].flags, cmdflagdisabled);
        aliastargets[i].clear();
    }
    tparams fields;
    // Fields pair up as name;target, so an odd last field is dropped and pairs beyond the six rows
    // are ignored; "/NickServ;NickServ@svc" gives row 0 the name NICKSERV.
    const int pairs = std::min(splitfields(text, ';', fields) / 2, aliasrowcount);
    for (int i = 0; i < pairs; ++i) {
        std::string name = ircupper(fields[static_cast<std::size_t>(2 * i)]);
        if (!name.empty() && name[0] == '/') name.erase(0, 1);
        const std::string& target = fields[static_cast<std::size_t>(2 * i + 1)];
        if (name.empty() || target.empty()) continue;
        tcmdtable& row = cmdtable[static_cast<std::size_t>(*aliascells[static_cast<std::size_t>(i)])];
        row.name = name;
        clearflags(row.flags, cmdflagdisabled);
        aliastargets[static_cast<std::size_t>(i)] = target;
    }
    // The command hash is rebuilt so lookups see the new row names and flags.
    buildcmdhash();
}

void cmdservalias(tuser* link, tuser* source, int count, const tparams& params)
{
    // All alias rows share this handler; the row index is found by matching curcmd against the
    // index cells.
    const auto cell =
        std::find_if(aliascells.begin(), aliascells.end(), [](const std::int32_t* c) { return *c == curcmd; });
    // Only a client's own connection uses an alias; a line relayed from a server is ignored.
    if (cell == aliascells.end() || link != source) return;
    const std::string& target = aliastargets[static_cast<std::size_t>(cell - aliascells.begin())];

    const std::size_t at = target.find('@');
    if (at == std::string::npos) {
        sendfromme(source, idxnotice, ":is not available");
        return;
    }
    // The service must be a registered client whose server's name matches the part after "@", so a
    // nick of that name on another server is not messaged.
    tuser* service = findclient(std::string_view(target).substr(0, at));
    const std::string_view servername = std::string_view(target).substr(at + 1, maxaliastext);
    if (!service || !service->server || !service->server->user || !ircequal(service->server->user->name, servername)) {
        sendfromme(source, idxnotice, ":Service is currently not available, try again later.");
        return;
    }
    if (count < 2 || params[1].empty()) {
        sendnumeric(link, 412);
        return;
    }
    // The text comes from the raw aliasline, not the parsed params, so the service receives the
    // words and spacing as typed.
    const std::string_view text = aliastext(aliasline);
    // A local service gets a client-form PRIVMSG with the command name, a remote one the
    // server-form prefix and token; the target keeps its nick@server form.
    std::string line =
        islocal(service) ? clientprefix(source, commandname(idxprivmsg)) : p10prefix(source, commandtoken(idxprivmsg));
    line += target;
    line += " :";
    line += text;
    sendline(service, line);
}

// ---- SVSJOIN ---------------------------------------------------------------

void cmdsvsjoin(tuser* link, tuser* source, int count, const tparams& params)
{
    const bool reply = answers(link);
    // With SvsJoin 1 any source passes here and the privilege test follows; any other value admits
    // only a U-lined server.
    if (!allowedbysetting(SvsJoin, source)) {
        if (reply) sendnumeric(source, 517, commandname(idxsvsjoin));
        return;
    }
    if (count < 3) {
        if (reply) errneedmoreparams(source, idxsvsjoin);
        return;
    }
    if (!haspriv(source, privsvsjoin)) {
        if (reply) sendnumeric(source, 481);
        return;
    }
    tuser* target = findtarget(link, params[1]);
    if (!target) {
        if (reply) sendnumeric(source, 401, params[1]);
        return;
    }

    // "&" channels are this server's own: both ends must be here.
    const bool bothhere = islocal(target) && (source == me || (isclient(source) && islocal(source)));
    std::string list;
    std::size_t pos = 0;
    const std::string_view channels = params[2];
    // Names are split at commas, and the first empty name, from ",," or a trailing comma, ends the
    // list; for a remote target, "#a,&b" gives 403 for &b and the list "#a".
    while (pos <= channels.size()) {
        std::size_t end = channels.find(',', pos);
        if (end == std::string_view::npos) end = channels.size();
        const std::string_view name = channels.substr(pos, end - pos);
        if (name.empty()) break;
        pos = end + 1;
        if (!validchannelname(name) || (name[0] == '&' && !bothhere)) {
            if (reply) sendnumeric(source, 403, name);
            continue;
        }
        // A target already in the channel is skipped with a 443 to the operator.
        if (ismember(target, findnamedchannel(target, name))) {
            if (reply) sendnumeric(source, 443, target->name + " " + std::string(name));
            continue;
        }
        if (!list.empty()) list += ',';
        list += name;
    }
    // When every name was dropped, nothing is forwarded or joined.
    if (list.empty()) return;

    if (!islocal(target)) {
        // The target's own server performs the join; the filtered list goes toward it with the
        // target's numeric.
        sendline(target, p10prefix(source, commandtoken(idxsvsjoin)) + target->numeric + " " + list);
        return;
    }
    // A source that is not U-lined forcing a join is reported as a desynch, with the list cut to
    // maxdesynchlist characters.
    if (!ulined(source))
        senddesynchfromme("received SVSJOIN from " + getfullname(source) + ": " + target->name + " " +
                          list.substr(0, maxdesynchlist));
    tparams joinparams;
    joinparams[0] = target->numeric;
    joinparams[1] = list;
    // cmdjoin runs as if the target had sent JOIN itself, with forcedjoin held set only for this
    // call.
    const tforcedjoin forced;
    cmdjoin(target, target, 2, joinparams);
}

// ---- SVSNICK ---------------------------------------------------------------

void cmdsvsnick(tuser* link, tuser* source, int count, const tparams& params)
{
    const bool reply = answers(link);
    if (!allowedbysetting(SvsNick, source)) {
        if (reply) sendnumeric(source, 517, commandname(idxsvsnick));
        return;
    }
    if (count < 3) {
        if (reply) errneedmoreparams(source, idxsvsnick);
        return;
    }
    tuser* target = findtarget(link, params[1]);
    if (!target) {
        if (reply) sendnumeric(source, 401, params[1]);
        return;
    }
    // Unlike SVSJOIN, an unknown target is reported before the privilege check.
    if (!haspriv(source, privsvsnick)) {
        if (reply) sendnumeric(source, 481);
        return;
    }
    std::string newnick = params[2];
    // Only an operator's nick is cut to MaxNick; a nick from a server is checked at its full
    // length.
    if (reply && newnick.size() > static_cast<std::size_t>(MaxNick)) newnick.resize(static_cast<std::size_t>(MaxNick));
    // Renaming to exactly the current nick does nothing, while a change of case goes on.
    if (newnick == target->name) return;
    if (!validnickupper(ircupper(newnick))) {
        if (reply) sendnumeric(source, 432, newnick);
        return;
    }
    tuser* holder = finduser(newnick);
    // The target holding the nick itself, as in a change of case, is not a clash.
    if (holder == target) holder = nullptr;
    // An operator is refused a nick that someone else holds or that is reserved; from a server the
    // rename goes on and a holder is killed below.
    if (reply && (holder || isreservednick(ircupper(newnick)))) {
        sendnumeric(source, 433, newnick);
        return;
    }
    if (!islocal(target)) {
        sendline(target, p10prefix(source, commandtoken(idxsvsnick)) + target->numeric + " " + newnick);
        return;
    }

    // The source may be the holder itself: name it before the kill.
    const std::string desynch =
        ulined(source) ? std::string()
                       : "received SVSNICK from " + getfullname(source) + ": " + target->name + " " + newnick;
    // The holder is killed by this server before the target takes the nick, so the two never share
    // it.
    if (holder) killuser(me, me, holder, "svsnick collision", true);
    if (!desynch.empty()) senddesynchfromme(desynch);
    // Other servers get a NICK from the target with the current time as its new timestamp; local
    // users sharing a channel get the client-form NICK.
    sendtoservers(target, p10prefix(target, commandtoken(idxnick)) + newnick + " " + inttostr(irctime));
    sendtocommon(target, clientprefix(target, commandname(idxnick)) + ":" + newnick);
    // The whowas hook records the old nick before setnick replaces it.
    if (hooks.addwhowas) hooks.addwhowas(target);
    target->setnick(newnick);
    target->nickts = irctime;
    // Cached ban results are cleared because they were worked out for the old nick.
    clearuserbancache(target);
}
