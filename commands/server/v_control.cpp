/*
 * Handles the operator control commands. RESTART and DIE share shutdowncommand, which checks the
 * disable setting before the privilege and puts the operator's real identity into the reason.
 * REHASH hands off to the core rehash. CLOSE ends unregistered incoming connections, and GET lists
 * matching settings, here or through another server.
 */
#include "commands/server/v_control.h"

#include <string>
#include <string_view>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vircdunit.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vuser.h"

namespace {

void notice(const tuser* user, const std::string& text) { sendfromme(user, idxnotice, ":" + text); }

// The shared body of RESTART and DIE.
void shutdowncommand(tuser* source, bool disabled, const char* command, std::uint32_t priv, const char* reasonhead,
                     bool restart)
{
    // The disable setting is checked first, so even a privileged operator gets 517.
    if (disabled) {
        sendnumeric(source, 517, command);
        return;
    }
    if (!haspriv(source, priv)) {
        sendnumeric(source, 481);
        return;
    }
    // The real user and host: the reason is logged and shown to everyone.
    requestshutdown(std::string(reasonhead) + source->name + "!" + source->username + "@" + source->host, restart);
}

// These two values are shown as "*".
bool secretoption(std::string_view name) { return name == "VHostCryptStr" || name == "RandSeed"; }

}  // namespace

void cmdrehash(tuser*, tuser* source, int, const tparams&)
{
    if (!haspriv(source, privrehash)) {
        sendnumeric(source, 481);
        return;
    }
    sendnumeric(source, 382, conffilename);
    sendsnotice(snogeneral, source->name + " is rehashing Server config file");
    rehash();
}

void cmdrestart(tuser*, tuser* source, int, const tparams&)
{
    shutdowncommand(source, NoRestart, "RESTART", privrestart, "Received restart from ", true);
}

void cmddie(tuser*, tuser* source, int, const tparams&)
{
    shutdowncommand(source, NoDie, "DIE", privdie, "Terminated by ", false);
}

void cmdclose(tuser*, tuser* source, int, const tparams&)
{
    std::int32_t closed = 0;
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        const tconnection& row = conntable[static_cast<std::size_t>(i)];
        if (!row.inuse || !row.user) continue;
        tuser* u = row.user;
        // This server's own outgoing attempts are left open.
        if (!isunregistered(u) || isoutgoing(u)) continue;
        u->quitreason = "closed unknown connections";
        destroyuser(u);
        ++closed;
    }
    notice(source, "closed " + inttostr(closed) + " connections");
}

void cmdget(tuser* link, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, idxget, 1, count, params)) return;
    // With a server named, GET is passed to that server unless it is this one.
    if (count > 2 && !params[2].empty()) {
        tuser* target = findtargetserver(params[1], !isserver(link));
        if (!target) {
            errnosuchserver(source, params[1]);
            return;
        }
        if (target != me) {
            sendcmd(source, target, idxget, params[2]);
            return;
        }
    }

    // The mask is the last parameter: params[1] when no server is named, params[2] otherwise; "0"
    // lists every setting.
    const std::string& given = params[static_cast<std::size_t>(count - 1)];
    const std::string mask = given == "0" ? std::string("*") : ircupper(given);
    bool found = false;
    for (int i = 0; i < optioncount; ++i) {
        const char* name = optiontable[static_cast<std::size_t>(i)].name;
        if (!matchmask(mask, name)) continue;
        found = true;
        notice(source, std::string("GET: ") + name + "=" + (secretoption(name) ? std::string("*") : optionvaluestr(i)));
    }
    if (!found) notice(source, "option not found. use GET * to see all.");
}
