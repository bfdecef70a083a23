#include "commands/client/v_user.h"

#include <algorithm>

#include "commands/client/v_serverinfo.h"
#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"

namespace {

const char* const signedoff = "Signed off";

bool startswith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// A channel of the user that refuses the reason: the user may not speak
// there, the channel hides quit reasons (+u), or strips colours (+c) and
// the reason holds one.
bool channelrefusesreason(const tuser* user, const std::string& reason)
{
    const bool colour = reason.find('\x03') != std::string::npos;
    for (tuserchan* m = user->channels; m; m = nextchannelof(m)) {
        tchannel* channel = m->channel;
        if (!channel) continue;
        if (!cansendtochan(user, channel, m)) return true;
        if (channel->modes & cmodeu) return true;
        if ((channel->modes & cmodec) && colour) return true;
    }
    return false;
}

// "<count> :<text>" replies, sent only for a count above 0.
void sendcount(tuser* source, std::int32_t numeric, std::int32_t count)
{
    if (count >= 1) sendnumeric(source, numeric, inttostr(count));
}

}  // namespace

// USER <user> <mode> <unused> :<real name> (before registration): 461.
void cmduser(tuser* link, tuser*, int count, const tparams& params)
{
    if (needmoreparams(link, curcmd, 4, count, params)) return;
    if (link->flags & ufusergiven) return;

    // An ident answer has named the user already.
    if (link->username.empty()) {
        const std::string& given = params[1];
        std::string name = given.substr(0, given.find('@'));
        if (name.empty()) {
            link->quitreason = "USER: Bogus userid.";
            destroyuser(link);
            return;
        }
        link->username = std::move(name);
    }
    link->realname = params[static_cast<std::size_t>(count - 1)].substr(0, realnamelen);

    setflags(link->flags, ufusergiven);
    tryregister(link);
}

// PASS [<password>] (before registration); compared at registration.
void cmdpass(tuser* link, tuser*, int count, const tparams& params)
{
    if (count >= 2)
        link->password = params[1];
    else
        link->password.clear();
}

// USER, PASS or SERVER once registered: 462.
void cmdalreadyregistered(tuser* link, tuser*, int, const tparams&) { sendnumeric(link, 462); }

// LUSERS [<mask> [<server>]]: 251 253 252 254 255, then the 250 notice or
// 265 266; 481 under HeadInSand for the remote form, 402 for no server.
void cmdlusers(tuser* link, tuser* source, int count, const tparams& params)
{
    if (count >= 3 && !params[2].empty() && remotequery(link, source, params, 2)) return;

    sendfromme(source, 1251,
               rpl3(1251, inttostr(globalusercount - invisiblecount), inttostr(invisiblecount), inttostr(servercount)));
    sendcount(source, 253, unknowncount);
    sendcount(source, 252, opercount);
    sendcount(source, 254, channelcount);
    sendfromme(source, 1255, rpl2(1255, inttostr(localusercount), inttostr(localservercount)));
    if (IrcuLusers) {
        sendfromme(source, idxnotice, rpl2(1250, inttostr(maxconnections), inttostr(maxlocalusers)));
    } else {
        sendfromme(source, 1265, rpl2(1265, inttostr(localusercount), inttostr(maxlocalusers)));
        sendfromme(source, 1266, rpl2(1266, inttostr(globalusercount), inttostr(maxglobalusers)));
    }
}

// QUIT [:<reason>], and POST before registration: no closing text.
void cmdquit(tuser* link, tuser* source, int count, const tparams& params)
{
    // A server leaves through SQUIT; a "Q" in its name is ignored.
    if (isserver(source)) return;
    setflags(source->flags, ufnoclosingtext);
    const bool fromlink = source == link;

    std::string reason;
    if (count >= 2)
        reason = params[static_cast<std::size_t>(count - 1)];
    else
        // A local client's prefix is not taken: it could name any text
        // without the "Quit: " in front.
        reason = fromlink ? source->name : params[0];

    if (count >= 2 && !reason.empty() && fromlink) {
        if (channelrefusesreason(source, reason))
            reason = signedoff;
        else if (!QuitPrefix && (startswith(reason, "Killed") || startswith(reason, "Local kill")))
            reason = signedoff;
        else if (QuitPrefix)
            reason.insert(0, "Quit: ");
        reason.resize(std::min(reason.size(), static_cast<std::size_t>(std::max(MaxTopic, 0))));
    }

    source->quitreason = std::move(reason);
    destroyuser(source);
}
