#include "commands/client/v_motd.h"

#include "commands/client/v_serverinfo.h"
#include "core/vbanmask.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vmotdcache.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vuser.h"

namespace {

// 375 and user's file, or 422 and null when the file is missing.
const ttextlist* startmotd(tuser* user)
{
    const ttextlist& lines = getcachedfile(pickmotdfile(user));
    if (lines.empty()) {
        sendnumeric(user, 422);
        return nullptr;
    }
    sendfromme(user, 1375, rpl1(1375, me->name));
    return &lines;
}

// The full message of the day to user.
void sendmotd(tuser* user)
{
    const ttextlist* lines = startmotd(user);
    if (!lines) return;
    for (const std::string& line : *lines) sendfromme(user, 1372, line);
    sendnumeric(user, 376);
}

}  // namespace

std::string pickmotdfile(const tuser* user)
{
    tbanmask target;
    makebantarget(target, std::string(), user->host, user->ip);
    // conflines holds the file's lines in reverse order.
    for (const tlinklist* n = conflines; n; n = n->next) {
        const auto* line = static_cast<const tconfline*>(n);
        if (line->kind == 'T' && banmaskmatch(line->mask, target)) return line->field2;
    }
    return "ircd.motd";
}

// MOTD: 375, 372 lines and 376, or 422; 481 and 402 for the remote form.
void cmdmotd(tuser* link, tuser* source, int count, const tparams& params)
{
    if (count >= 2 && !params[1].empty() && remotequery(link, source, params)) return;
    sendmotd(source);
}

void sendshortmotd(tuser* user)
{
    const ttextlist* lines = startmotd(user);
    if (!lines) return;
    if (!ShortMotdStr.empty()) sendfromme(user, 1372, ":" + ShortMotdStr);
    sendfromme(user, 1372, ":\2Type /MOTD to read the AUP before continuing using this service.");
    sendfromme(user, 1372, ":The message of the day was last changed: " + lines->front().substr(3));
    sendnumeric(user, 376);
}

void sendmotdonconnect(tuser* user)
{
    if (ShortMotd)
        sendshortmotd(user);
    else
        sendmotd(user);
}
