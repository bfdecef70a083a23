#include "commands/server/v_kill.h"

#include <cstddef>
#include <string>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"

namespace {

// The path as sent: the whole D line (prefix, token, victim, " :") fits in
// maxlinelength bytes. A long reason is cut inside its parentheses.
std::string fitpath(const std::string& path, std::size_t head)
{
    if (head + path.size() <= static_cast<std::size_t>(maxlinelength)) return path;
    const std::size_t room = static_cast<std::size_t>(maxlinelength) - head;
    const std::size_t open = path.find(" (");
    if (open != std::string::npos && open + 3 < room && path.back() == ')') return path.substr(0, room - 1) + ")";
    return path.substr(0, room);
}

// The path of a kill: host!nick (reason) for an operator here; otherwise
// the text (given parentheses and the source's name when it has none) after
// the name of the link it came on.
std::string buildpath(const tuser* link, const tuser* source, const std::string& text)
{
    if (isclient(link)) return link->host + "!" + link->name + " (" + text + ")";
    std::string path = link->name + "!";
    if (text.find(" (") == std::string::npos)
        path += source->name + " (" + text + ")";
    else
        path += text;
    return path;
}

}  // namespace

tkillpath parsekillpath(const std::string& path)
{
    tkillpath result;
    const std::size_t blank = path.find(' ');
    const std::string head = path.substr(0, blank);
    const std::size_t bang = head.rfind('!');
    result.killer = bang == std::string::npos ? head : head.substr(bang + 1);
    const std::size_t open = path.find('(');
    if (open != std::string::npos) {
        const std::size_t close = path.rfind(')');
        const std::size_t end = (close == std::string::npos || close < open) ? path.size() : close;
        result.reason = path.substr(open + 1, end - open - 1);
    }
    return result;
}

void killuser(tuser* link, tuser* source, tuser* victim, const std::string& text, bool notice)
{
    const std::string dhead = p10prefix(source, "D") + victim->numeric + " :";
    const std::string path = fitpath(buildpath(link, source, text), dhead.size());
    tkillpath parsed = parsekillpath(path);
    if (HeadInSandKillWho || (HeadInSand && parsed.killer.find('.') != std::string::npos))
        parsed.killer = HeadInSandName;

    if (notice)
        sendsnotice(isserver(source) ? snoservkill : snoopkill, "Received KILL message for " + victim->name + "[" +
                                                                    victim->username + "@" + victim->host + "]. From " +
                                                                    source->name + " Path: " + path);

    if (islocal(victim)) {
        tuser* shown = (HeadInSandKillWho || (HeadInSand && isserver(source))) ? me : source;
        victim->killer = shown;
        sendline(victim,
                 clientprefix(shown, "KILL") + victim->name + " :" + parsed.killer + " (" + parsed.reason + ")");
    }
    victim->quitreason = parsed.reason.empty() ? "Killed (" + parsed.killer + ")"
                                               : "Killed (" + parsed.killer + " (" + parsed.reason + "))";

    // A local operator's kill of a local client travels as its QUIT.
    if (!(isclient(source) && islocal(source) && islocal(victim))) {
        setflags(victim->flags, ufnoserverquit);
        sendtoservers(source, dhead + path);
    }

    keepemptychannels = isserver(source) && burstingservers > 0;
    destroyuser(victim);
    keepemptychannels = false;
}

void cmdkill(tuser* link, tuser* source, int count, const tparams& params)
{
    const bool fromserver = isserver(link);
    if (!fromserver && needmoreparams(source, curcmd, 2, count, params)) return;
    if (count < 2 || params[1].empty()) return;

    tuser* victim = fromserver ? findbynumeric(params[1]) : finduser(params[1]);
    if (!victim) {
        if (!fromserver) sendnumeric(source, 401, params[1]);
        return;
    }
    if (!isclient(victim)) {
        if (!fromserver) sendnumeric(source, 483);
        return;
    }
    if (!fromserver) {
        if (!(haspriv(source, privkilllocal) && islocal(victim)) && !haspriv(source, privkill)) {
            sendnumeric(source, 481);
            return;
        }
        if (isservice(victim)) {
            sendnumeric(source, 484, "KILL " + params[1]);
            return;
        }
    }
    // No "Ghost" kill goes back to the sender: a server drops the user when
    // it sends or passes a KILL, so the numeric may already be someone else's.
    killuser(link, source, victim, params[static_cast<std::size_t>(count - 1)], true);
}
