#include "commands/client/v_userquery.h"

#include <string>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vuser.h"

namespace {

// USERHOST and USERIP look at no more words than this.
constexpr int userhostwords = 5;

// nick[*]=(+|-): the head of a USERHOST or USERIP entry.
void appendentryhead(std::string& entry, const tuser* source, const tuser* user)
{
    entry += user->name;
    if (operstatusvisible(source, user)) entry += '*';
    entry += '=';
    entry += user->away.empty() ? '+' : '-';
}

// user@host as USERHOST shows it: the real form to the user itself.
void appendhostpart(std::string& entry, const tuser* source, const tuser* user)
{
    const bool self = user == source;
    entry += self ? user->username : getshownuser(user);
    entry += '@';
    entry += self ? user->host : getshownhost(user);
}

// user@address as USERIP shows it: a hidden host stays hidden from everyone
// but the user itself.
void appendaddresspart(std::string& entry, const tuser* source, const tuser* user)
{
    if ((user->flags & ufhosthidden) && user != source) {
        entry += getshownuser(user);
        entry += "@127.0.0.1";
        return;
    }
    entry += user->username;
    entry += '@';
    entry += ipstr(user->ip);
}

// The five-word walk of USERHOST and USERIP: one entry per word that names
// a client, on reply numeric code.
void userentries(tuser* source, int count, const tparams& params, std::int32_t code,
                 void (*appendtail)(std::string&, const tuser*, const tuser*))
{
    tlistreply reply(source, code, ":");
    std::string entry;
    int looked = 0;
    tparams words;
    for (int i = 1; i < count && looked < userhostwords; ++i) {
        const int n = splitfields(params[static_cast<std::size_t>(i)], ' ', words);
        for (int w = 0; w < n && looked < userhostwords; ++w, ++looked) {
            const tuser* user = findclient(words[static_cast<std::size_t>(w)]);
            if (!user) continue;
            entry.clear();
            appendentryhead(entry, source, user);
            appendtail(entry, source, user);
            reply.add(entry);
        }
    }
    reply.finish();
}

}  // namespace

// ISON: 303 (or 461).
void cmdison(tuser*, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    tlistreply reply(source, 1303, ":");
    for (int i = 1; i < count; ++i) {
        const std::string& words = params[static_cast<std::size_t>(i)];
        std::size_t pos = 0;
        for (std::string nick = nexttoken(words, ' ', pos); !nick.empty(); nick = nexttoken(words, ' ', pos))
            if (const tuser* user = findclient(nick)) reply.add(user->name);
    }
    reply.finish();
}

// USERHOST: 302 (or 461).
void cmduserhost(tuser*, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    userentries(source, count, params, 1302, appendhostpart);
}

// USERIP: 340 (or 481, 461).
void cmduserip(tuser*, tuser* source, int count, const tparams& params)
{
    if (SecretUserip && !isoperorserver(source)) {
        sendnumeric(source, 481);
        return;
    }
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    userentries(source, count, params, 1340, appendaddresspart);
}
