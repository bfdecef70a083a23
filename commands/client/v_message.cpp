#include "commands/client/v_message.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vcmdtable.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vipcheck.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

// A "nick@server" target compares at most this much of its server part; a
// target list handed to WALLCHOPS keeps at most this much after the "@".
constexpr std::size_t maxtargetpart = 500;

// A local sender's text is cut while nick + user + host + targets + text +
// command reach this; the line the others receive then fits 512 bytes with
// its CR LF.
constexpr std::size_t cutthreshold = 504;

// How much of an undeliverable text a remote sender is shown.
constexpr std::size_t failedtextshown = 20;

// Targets the running command has served (compared only, never followed).
// Kept between commands so its storage is reused.
std::vector<const tthing*> targetlist;

// Searched from the newest entry back: repeats are usually adjacent.
bool intargetlist(const tthing* object)
{
    for (auto it = targetlist.rbegin(); it != targetlist.rend(); ++it)
        if (*it == object) return true;
    return false;
}

// Empties the target list at the start and at every end of a command.
struct ttargetscope {
    ttargetscope() { targetlist.clear(); }
    ~ttargetscope() { targetlist.clear(); }
    ttargetscope(const ttargetscope&) = delete;
    ttargetscope& operator=(const ttargetscope&) = delete;
};

// Line buffers reused from target to target: each line is built once and
// the same bytes go to every recipient.
std::string clientline;
std::string serverline;

// prefix + target + " :" + text into line. A line for clients is cut to
// what a client may receive, which only ever shortens the text.
void buildline(std::string& line, std::string_view prefix, std::string_view target, std::string_view text,
               bool forclients)
{
    line.clear();
    line.reserve(prefix.size() + target.size() + 2 + text.size());
    line += prefix;
    line += target;
    line += " :";
    line += text;
    if (forclients && line.size() > maxclientline) line.resize(maxclientline);
}

// What every target of one command shares.
struct tmessage {
    tuser* link = nullptr;
    tuser* source = nullptr;
    bool notice = false;
    std::string_view text;     // the last parameter, cut for a local sender
    std::string clientprefix;  // ":nick!user@host COMMAND "
    std::string p10prefix;     // "<numeric> <token> "
};

// With QnetModes, channel modes +N, +c and +C refuse what a local sender
// (not a service) writes.
bool qnetrefuses(const tmessage& m, const tchannel* channel)
{
    if (!QnetModes || !isclient(m.link) || isservice(m.source)) return false;
    if (m.notice && (channel->modes & cmodeN)) return true;
    if ((channel->modes & cmodec) && m.text.find('\x03') != std::string_view::npos) return true;
    if (channel->modes & cmodeC) {
        const std::size_t ctcp = m.text.find('\x01');
        if (ctcp != std::string_view::npos && m.text.substr(ctcp + 1, 6) != "ACTION") return true;
    }
    return false;
}

// A "#" or "&" target.
void messagechannel(const tmessage& m, std::string_view item)
{
    tchannel* channel = findnamedchannel(m.source, item);
    if (!channel) {
        if (m.source == m.link) sendnumeric(m.source, 403, item);
        return;
    }
    if (intargetlist(channel)) return;
    targetlist.push_back(channel);

    tuserchan* membership = finduserchan(m.source, channel);
    if (!cansendtochan(m.source, channel, membership) || qnetrefuses(m, channel)) {
        sendnumeric(m.source, 404, channel->name);
        return;
    }
    if (checktargetlimit(m.source, channel)) return;
    if (!m.notice) m.source->lastmsg = irctime;
    if (membership && (membership->flags & mfhidden)) revealmember(membership);

    if (!(channel->flags & cflocal)) {
        buildline(serverline, m.p10prefix, channel->name, m.text, false);
        sendtochannelservers(m.source, channel, serverline);
    }
    buildline(clientline, m.clientprefix, channel->name, m.text, true);
    sendtochannelbutdeaf(m.source, channel, clientline);
}

// A "$<server mask>" target of a sender with privmasssend: on to every
// server, and to every local client when the mask covers this server.
void messagemask(const tmessage& m, std::string_view item)
{
    if (!m.notice) m.source->lastmsg = irctime;
    buildline(serverline, m.p10prefix, item, m.text, false);
    sendtoservers(m.source, serverline);
    if (!matchmask(item.substr(1), me->name)) return;

    buildline(clientline, m.clientprefix, item, m.text, true);
    for (std::int32_t slot = 0; slot <= connhighest; ++slot) {
        const tconnection* row = connectionrow(slot);
        if (row && row->inuse && row->user && isclient(row->user) && islocal(row->user))
            sendline(row->user, clientline);
    }
}

// 401 for PRIVMSG to a target that is not there.
void nosuchnick(const tmessage& m, std::string_view item)
{
    if (m.notice) return;
    if (isserver(m.link)) {
        std::string text = "* :Target has left " + NetworkName + ". Failed to deliver: [";
        text += m.text.substr(0, failedtextshown);
        text += ']';
        sendfromme(m.source, 1401, text);
    } else {
        sendnumeric(m.source, 401, item);
    }
}

// The user named by a "nick@server" item: a service, or (without
// HeadInSand) a user whose server's name is the part after the "@".
tuser* findatuser(std::string_view item, std::size_t at)
{
    tuser* target = finduser(item.substr(0, at));
    if (!target || isservice(target)) return target;
    if (HeadInSand || !target->server || !target->server->user) return nullptr;
    return ircequal(item.substr(at + 1, maxtargetpart), target->server->user->name) ? target : nullptr;
}

// A user target. False when the whole command ends here.
bool messageuser(const tmessage& m, std::string_view item)
{
    const std::size_t at = item.find('@');
    if (at == 0) return true;
    const bool atform = at != std::string_view::npos;
    tuser* target = atform ? findatuser(item, at) : finduserornumeric(isserver(m.link), item);

    if (target) {
        if (intargetlist(target)) return true;
        targetlist.push_back(target);
    }
    // Connections still registering are nobody's target; a server is one
    // only for another server.
    if (!target || target == me || !(isclient(target) || (isserver(target) && isserver(m.link)))) {
        nosuchnick(m, item);
        return true;
    }

    if (RestrictPrivate && islocal(m.link) && isclient(m.link) && !isoper(m.link) && target != m.source &&
        !isservice(target) && !isoper(target)) {
        if (!m.notice) sendfromme(m.source, idxnotice, ":*** private chat is disabled");
        return false;
    }
    if (QnetModes && (target->modes & umodeR) && m.source->account.empty() && !isservice(m.source)) {
        if (!m.notice) sendnumeric(m.source, 486, target->name);
        return false;
    }
    if (issilenced(m.source, target)) return true;
    if (!m.notice && islocal(m.source) && !target->away.empty())
        sendfromme(m.source, 1301, target->name + " :" + target->away);
    if (!isservice(target) && checktargetlimit(m.source, target)) return true;
    if (!m.notice) m.source->lastmsg = irctime;

    if (target->server == me->server) {
        buildline(clientline, m.clientprefix, atform ? item : std::string_view(target->name), m.text, true);
        sendline(target, clientline);
        return true;
    }
    // Never back over the link the line came from: two servers that both
    // place the target behind the other would pass it to and fro for ever.
    if (isserver(m.link) && target->route == m.link) return true;
    buildline(serverline, m.p10prefix, atform ? item : std::string_view(target->numeric), m.text, false);
    sendline(target, serverline);
    return true;
}

// "NOTICE @<channel>": WALLCHOPS with the "@" taken off the target list.
void runwallchops(tuser* link, tuser* source, int count, const tparams& params, std::string_view text)
{
    tparams wall = params;
    wall[1] = params[1].substr(1, maxtargetpart);
    wall[static_cast<std::size_t>(count - 1)] = text;
    // The row's own rules hold here too: a disabled or operator-only
    // WALLCHOPS stays so when reached through NOTICE.
    dispatchrow(idxwallchops, link, source, count, wall);
}

}  // namespace

void initprivmsg()
{
    targetlist.clear();
    targetlist.shrink_to_fit();
}

void cmdprivmsg(tuser* link, tuser* source, int count, const tparams& params)
{
    tmessage m;
    m.link = link;
    m.source = source;
    m.notice = curcmd == idxnotice;
    const std::int32_t code = m.notice ? idxnotice : idxprivmsg;
    const std::string& command = commandname(code);
    if (count >= 3) m.text = params[static_cast<std::size_t>(count - 1)];

    // A local sender's text is cut so that its line fits a client's 512 bytes.
    if (count >= 3 && isclient(link)) {
        const std::size_t total = source->name.size() + getshownuser(source).size() + getshownhost(source).size() +
                                  params[1].size() + m.text.size() + command.size();
        if (total >= cutthreshold) {
            const std::size_t keep = m.text.size() + (cutthreshold - 1);
            m.text = m.text.substr(0, keep > total ? keep - total : 0);
        }
    }

    const ttargetscope scope;
    if (count < 2 || params[1].empty()) {
        if (source == link) sendfromme(source, 1411, rpl1(1411, command));
        return;
    }
    if (m.text.empty()) {
        if (source == link) sendnumeric(source, 412);
        return;
    }
    if (m.notice && params[1][0] == '@') {
        runwallchops(link, source, count, params, m.text);
        return;
    }

    m.clientprefix = clientprefix(source, command);
    m.p10prefix = p10prefix(source, commandtoken(code));
    forcommalist(params[1], [&](std::string_view item) {
        if (item.empty()) return true;
        if (ischanprefix(item[0]))
            messagechannel(m, item);
        else if (item[0] == '$' && haspriv(source, privmasssend))
            messagemask(m, item);
        else
            return messageuser(m, item);
        return true;
    });
}
