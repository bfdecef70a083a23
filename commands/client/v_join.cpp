#include "commands/client/v_join.h"

#include <algorithm>

#include "commands/client/v_names.h"
#include "commands/client/v_topic.h"
#include "commands/server/v_gline.h"
#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vipcheck.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"

bool forcedjoin = false;

namespace {

// The P10 token of CREATE (its row has no index cell).
constexpr std::string_view createtoken = "C";

// Every membership ends with a PART "Left all channels" to the channel's
// local members (the user alone while hidden).
void leaveallchannels(tuser* user)
{
    while (tuserchan* m = user->channels) {
        tchannel* channel = m->channel;
        sendchannelcmd(user, channel, idxpart, channel->name + " :Left all channels", m);
        deluserchan(user, channel, m);
    }
}

// An operator's "OVERRIDE" in the key list lets one failed test pass. On a
// false result the caller still sends its own numeric.
bool joinoverride(tuser* source, const tchannel* channel, int count, std::string_view keys)
{
    if (count <= 2 || !incommalist("OVERRIDE", keys)) return false;
    const bool local = (channel->flags & cflocal) != 0;
    if (!haspriv(source, privoverride) && !(local && haspriv(source, privoverridelocal))) {
        sendnumeric(source, 481);
        return false;
    }
    if (!local && !OperJoinOverride) {
        sendfromme(source, idxnotice, ":function disabled");
        return false;
    }
    return true;
}

// The tests of an existing channel, in their order; false when one refused
// (its numeric sent). Overridden tests are announced once at the end.
bool admitted(tuser* source, tchannel* channel, int count, std::string_view keys)
{
    if (isinvited(source, channel) || forcedjoin) return true;

    std::string overridden;
    auto refused = [&](char letter, int numeric) {
        if (joinoverride(source, channel, count, keys)) {
            overridden += letter;
            return false;
        }
        sendnumeric(source, numeric, channel->name);
        return true;
    };
    if ((channel->modes & cmoder) && source->account.empty() && refused('r', 477)) return false;
    if (!channel->key.empty() && !incommalist(channel->key, keys) && refused('k', 475)) return false;
    if ((channel->modes & cmodei) && refused('i', 473)) return false;
    if (channel->limit > 0 && channel->membercount >= channel->limit && refused('l', 471)) return false;
    if (isbanned(source, channel) && refused('b', 474)) return false;

    if (!overridden.empty()) {
        const std::string what = source->name + " JOIN " + channel->name + ", overriding modes +" + overridden;
        if (channel->flags & cflocal)
            sendsnotice(snohack4, "HACK(4): " + what);
        else
            senddesynchfromme("HACK: " + what);
    }
    return true;
}

// The modes of ChannelMode for a new channel: enabled rows only, d never
// (the server keeps it), and s wins over p as in MODE.
std::uint32_t defaultchannelmodes()
{
    std::uint32_t bits = 0;
    for (const tchanmodetable& row : chanmodetable) {
        if (row.disabled || row.letter == 'd') continue;
        if (ChannelMode.find(row.letter) != std::string::npos) bits |= row.bit;
    }
    if (bits & cmodes) bits &= ~cmodep;
    return bits;
}

// Delayed join: a member without o, h or v stays hidden on a +D channel.
void hideifdelayed(tchannel* channel, tuserchan* m)
{
    if ((channel->modes & cmodeD) && !(m->flags & (mfop | mfhalfop | mfvoice))) {
        setflags(m->flags, mfhidden);
        ++channel->hiddencount;
    }
}

// "<numeric> <token> <channel> <timestamp>" to every server link but the source's.
void sendjoinline(const tuser* source, std::string_view token, const tchannel* channel)
{
    sendtoservers(source, p10prefix(source, token) + channel->name + " " + inttostr(channel->creationts));
}

// One client JOIN item (name already cut and mapped); false ends the command.
bool joinone(tuser* link, tuser* source, int count, std::string_view keys, std::string& name)
{
    if (!validnewchannelname(name)) {
        sendnumeric(link, 403, name);
        return true;
    }
    tchannel* channel = findchannel(name);
    if (channel && ismember(source, channel)) return true;

    if (source->chancount >= MaxJoins && !isoper(source) && !forcedjoin) {
        sendnumeric(source, 405, name);
        return false;
    }
    if (!isoper(source) && isbadchannel(name)) {
        sendnumeric(source, 479, name);
        return true;
    }

    const bool creator = channel == nullptr;
    if (creator) {
        if (RestrictCreate == 1 && !isoperorserver(source)) {
            sendnumeric(source, 403, name);
            return true;
        }
        channel = newchannel();
        setchannelname(channel, name);
        channel->creationts = irctime;
        if (name[0] == '&') setflags(channel->flags, cflocal);
    } else {
        if (checktargetlimit(source, channel)) return true;
        if (!admitted(source, channel, count, keys)) return true;
        delinvite(source, channel);
    }

    tuserchan* m = adduserchan(source, channel);
    if (creator) setflags(m->flags, mfop);
    const bool local = (channel->flags & cflocal) != 0;
    if (!local) sendjoinline(source, creator ? createtoken : commandtoken(idxjoin), channel);

    if (creator) {
        // Servers learn the default modes; local clients see no MODE line.
        modebufbegin(source, channel, local ? 0 : modebuftoservers);
        const std::uint32_t bits = defaultchannelmodes();
        channel->modes |= bits;
        modebufmodediff(0, bits, true);
        if (RestrictCreate == 2 && !isoperorserver(source)) {
            modebufmembermode(0, true, 'o', m);
            clearflags(m->flags, mfop);
        }
        modebufend(false);
    }

    hideifdelayed(channel, m);
    sendchannelcmd(source, channel, idxjoin, ":" + channel->name, m);
    if (!channel->topic.empty()) sendtopicreplies(source, channel);
    sendnameschannel(source, channel, nameskindvisible);
    return true;
}

}  // namespace

bool incommalist(std::string_view item, std::string_view list)
{
    return !forcommalist(list, [item](std::string_view each) { return each != item; });
}

// JOIN <channels> [<keys>]: 461, 403, 405 (ends the command), 479, 439,
// 477, 475, 473, 471, 474, 481; the JOIN echo, 332/333 and the NAMES lines.
void cmdjoin(tuser* link, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    std::string_view list = params[1];

    // JOIN 0: only what follows the last "0" is joined.
    std::string_view rest = list;
    bool leaveall = false;
    forcommalist(list, [&](std::string_view item) {
        if (item == "0") {
            leaveall = true;
            rest = list.substr(std::min(list.size(), static_cast<std::size_t>(item.data() - list.data()) + 2));
        }
        return true;
    });
    if (leaveall) {
        leaveallchannels(source);
        sendtoservers(source, p10prefix(source, commandtoken(idxjoin)) + "0");
    }

    const std::string_view keys = count > 2 ? std::string_view(params[2]) : std::string_view();
    const std::size_t namelen = static_cast<std::size_t>(std::max(ChanNameLen, 0));
    std::string name;
    forcommalist(rest, [&](std::string_view item) {
        if (item.empty()) return true;
        name.assign(item.substr(0, namelen));
        channamemap(name);
        return joinone(link, source, count, keys, name);
    });
}

void cmdjoinserver(tuser* link, tuser* source, int count, const tparams& params)
{
    serverjoincreate(link, source, count, false, params);
}

void cmdcreate(tuser* link, tuser* source, int count, const tparams& params)
{
    serverjoincreate(link, source, count, true, params);
}

// J and C from a server link: memberships, the timestamp rule, and the
// operator status a CREATE wins or is denied.
void serverjoincreate(tuser* link, tuser* source, int count, bool create, const tparams& params)
{
    if (count < 2 || params[1].empty()) return;
    if (isserver(source)) {
        link->quitreason = "Server " + source->name + " tried to join a channel";
        destroyuser(link);
        return;
    }
    const std::int64_t ts = count >= 3 ? readtimestamp(params[2]) : 0;
    if (create && source->server && !(source->server->flags & sfbursting)) checkservertime(source, ts);

    const std::string& list = params[1];
    std::size_t pos = 0;
    for (std::string item = nexttoken(list, ',', pos); !item.empty(); item = nexttoken(list, ',', pos)) {
        if (item == "0") {
            leaveallchannels(source);
            sendtoservers(source, p10prefix(source, commandtoken(idxjoin)) + "0");
            continue;
        }
        if (!validchannelname(item) || item[0] == '&') {
            link->quitreason = source->name + " tried to join " + item;
            destroyuser(link);
            return;
        }
        tchannel* channel = findchannel(item);
        if (channel && ismember(source, channel)) continue;
        const bool created = channel == nullptr;
        if (created) {
            channel = newchannel();
            setchannelname(channel, item);
        }
        const bool deop = serverjointimestamp(channel, created, ts);

        tuserchan* m = adduserchan(source, channel);
        if (create) {
            if (deop) {
                // Only the link the CREATE came from hears the "-o", as from this server.
                modebufbegin(link, channel, modebuftoservers | modebuftosourceonly);
                modebufmembermode(0, true, 'o', m);
                modebufend(true);
                sendsnotice(snohack2, "HACK(2): " + source->name + " CREATE " + channel->name + " " + inttostr(ts));
            } else {
                setflags(m->flags, mfop);
            }
        }

        hideifdelayed(channel, m);
        if (!(m->flags & mfhidden)) sendchannelcmd(source, channel, idxjoin, ":" + channel->name, m);

        if (m->flags & mfop) {
            sendjoinline(source, createtoken, channel);
            modebufbegin(me, channel, modebuftoclients);
            modebufmembermode(1, false, 'o', m);
            modebufend(false);
        } else {
            sendjoinline(source, commandtoken(idxjoin), channel);
        }
    }
}

// PART <channels> [:<reason>]: 461, 403, 442; the PART to the members and
// the L line to the servers.
void cmdpart(tuser* link, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    const std::string& list = params[1];
    std::string reason;
    forcommalist(list, [&](std::string_view item) {
        if (item.empty()) return true;
        tchannel* channel = findnamedchannel(source, item);
        if (!channel) {
            if (source == link) sendnumeric(source, 403, item);
            return true;
        }
        tuserchan* m = finduserchan(source, channel);
        if (!m) {
            if (isserver(link))
                sendtoservers(source, p10prefix(source, commandtoken(idxpart)) + channel->name);
            else if (isclient(link))
                sendnumeric(source, 442, channel->name);
            return true;
        }

        reason.clear();
        if (count >= 3) reason = params[static_cast<std::size_t>(count - 1)];
        if (islocal(source) && !reason.empty()) {
            if (!cansendtochan(source, channel, m))
                reason.clear();
            else
                reason.resize(std::min(reason.size(), static_cast<std::size_t>(std::max(MaxTopic, 0))));
            if ((channel->modes & cmodeu) || ((channel->modes & cmodec) && reason.find('\x03') != std::string::npos))
                reason.clear();
        }

        std::string text = channel->name;
        if (!reason.empty()) {
            text += " :";
            text += reason;
        }
        if (!(channel->flags & cflocal)) sendtoservers(source, p10prefix(source, commandtoken(idxpart)) + text);
        sendchannelcmd(source, channel, idxpart, text, m);
        deluserchan(source, channel, m);
        return true;
    });
}
