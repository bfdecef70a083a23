#include "commands/server/v_sethost.h"

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vpasshash.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"
#include "core/vusermode.h"

namespace {

constexpr std::size_t maxvhostlen = 63;
constexpr std::size_t maxvuserlen = 10;
// Longest host part read after an "@".
constexpr std::size_t maxhostpart = 500;

bool vhostchar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("\\[]^|{}_-~.").find(c) != std::string_view::npos;
}

// user@host split at the first "@"; without one, user stays as given and
// host is the whole text.
void splitvalue(const std::string& value, std::string& user, std::string& host)
{
    const std::size_t at = value.find('@');
    if (at == std::string::npos) {
        host = value;
        return;
    }
    user = value.substr(0, at);
    host = value.substr(at + 1, maxhostpart);
}

// The real identity of a local user, for the masks of the S: lines.
tbanmask realtarget(const tuser* user)
{
    tbanmask target;
    makebantarget(target, user->username, user->host, user->ip);
    return target;
}

// Every S: line offering host (IRC case) to target; pass is checked when
// checkpass is set. The last match in list order (nearest the start of the
// file) gives the spelling written into host. True when any matched.
bool findslines(const tbanmask& target, std::string& host, bool checkpassword, const std::string& password)
{
    bool found = false;
    for (tconfline* line = conflines; line; line = static_cast<tconfline*>(line->next)) {
        if (line->kind != 'S' || !ircequal(line->field1, host) || !banmaskmatch(line->mask, target)) continue;
        if (checkpassword && !line->field2.empty() && !constanttimeequal(password, line->field2)) continue;
        host = line->field1;
        found = true;
    }
    return found;
}

// The free form (any valid user@host, no S: line needed): services forcing a
// host under UserModeHacking, or a global operator while SetHostFreeform is on.
bool freeform(const tuser* target, bool hack) { return hack || (isglobaloper(target) && SetHostFreeform); }

void forget(std::string& secret)
{
    secret.clear();
    secret.shrink_to_fit();
}

}  // namespace

bool validvhost(std::string_view text)
{
    if (text.empty() || text.size() > maxvhostlen) return false;
    for (char c : text)
        if (!vhostchar(c)) return false;
    return true;
}

bool applysethost(tuser* user, const std::string& value, bool propagate)
{
    std::string userpart;
    std::string host;
    splitvalue(value, userpart, host);
    if (userpart.size() > maxvuserlen) userpart.resize(maxvuserlen);
    const std::string& checkuser = userpart.empty() ? user->username : userpart;
    const std::size_t hostroom = maxvhostlen - 1 - std::min(checkuser.size(), maxvhostlen - 1);
    if (host.size() > hostroom) host.resize(hostroom);

    if (userpart.empty() && host.empty()) {
        if (propagate) sendtoservers(user, user->numeric + " M " + user->name + " -h");
        if (user->modes & umodex) host = getvirtualhost(user);
    } else {
        if (!validvhost(host) || !validvhost(checkuser)) {
            if (islocal(user)) sendnumeric(user, 550, value);
            return false;
        }
        // The value as applied, so that every server holds the same host.
        if (propagate)
            sendtoservers(
                user, user->numeric + " M " + user->name + " +h " + (userpart.empty() ? host : userpart + "@" + host));
    }
    rejoinafterhostchange(user, userpart, host, "Host change");
    return true;
}

void clearsethost(tuser* user) { applysethost(user, std::string(), true); }

void sethostcheck(tuser* target, const std::string& text1, const std::string& text2, tuser* setter, std::int32_t count)
{
    const bool hack = UserModeHacking && isserver(setter) && setter->server && (setter->server->flags & sfuline);
    const bool local = islocal(target);
    if (!SetHostUser && !hack && !isglobaloper(target) && local) {
        sendnumeric(target, 481);
        return;
    }
    if (text1.empty() || count < 2) {
        if (local) sendnumeric(target, 461, commandname(idxsethost));
        return;
    }

    std::string value;
    bool freeformnotice = false;
    if (!local) {
        // Its own server decided.
        value = text1;
    } else if (freeform(target, hack)) {
        std::string user;
        std::string host;
        if (count > 2 && !text2.empty()) {
            user = text1;
            host = text2;
        } else {
            user = getshownuser(target);
            splitvalue(text1, user, host);
        }
        freeformnotice = !findslines(realtarget(target), host, false, std::string());
        value = user + "@" + host;
    } else {
        if (count <= 2 || text2.empty()) {
            sendnumeric(target, 461, commandname(idxsethost));
            return;
        }
        std::string host = text1;
        if (!findslines(realtarget(target), host, true, text2)) {
            sendnumeric(target, 551, host);
            return;
        }
        std::string user = getshownuser(target);
        if (!user.empty() && user[0] == '~') user = user.substr(1, maxvuserlen);
        value = user + "@" + host;
    }

    if (!applysethost(target, value, true)) return;

    if (freeformnotice) {
        const std::string shown = getshownuser(target) + "@" + getshownhost(target);
        const std::string real = target->name + "!" + target->username + "@" + target->host;
        if (hack)
            sendsnotice(snogeneral, "SETHOST (" + shown + ") on (" + real + ") by " + setter->name + " (hack)");
        else
            sendsnotice(snogeneral, "SETHOST (" + shown + ") by (" + real + "): using freeform");
    }
    setflags(target->modes, umodeh);
}

void cmdsethost(tuser*, tuser* source, int count, const tparams& params)
{
    if (!SetHostUser && !isglobaloper(source)) {
        sendnumeric(source, 481);
        return;
    }
    if (count == 2 && params[1] == "undo") {
        if (source->modes & umodeh) {
            applysethost(source, std::string(), true);
            clearflags(source->modes, umodeh);
        }
        return;
    }
    if (freeform(source, false) && (count == 2 || params[2].empty()) && !params[1].empty()) {
        // SETHOST <host> in the free form: the user part stays. Without it
        // the one parameter is an S: line's host still lacking its password.
        sethostcheck(source, getshownuser(source), params[1], source, 3);
        return;
    }
    if (count < 3 || params[2].empty()) {
        sendnumeric(source, 461, commandname(idxsethost));
        return;
    }
    sethostcheck(source, params[1], params[2], source, 3);
}

void sethostauto(tuser* user)
{
    if (!SetHostAuto || !SetHostUser) return;
    const tbanmask target = realtarget(user);
    for (tconfline* line = conflines; line; line = static_cast<tconfline*>(line->next)) {
        if (line->kind != 'S') continue;
        // Lines open to every host without a password are never automatic.
        const bool restricted = (!line->field3.empty() && line->field3 != "*") || !line->field2.empty();
        if (!restricted || !banmaskmatch(line->mask, target)) continue;
        if (!line->field2.empty() && !constanttimeequal(user->password, line->field2)) continue;
        tparams params;
        params[0] = user->name;
        params[1] = line->field1;
        params[2] = line->field2.empty() ? std::string("0") : user->password;
        cmdsethost(user, user, 3, params);
        forget(params[2]);
        break;
    }
    forget(user->password);
}
