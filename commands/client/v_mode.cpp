#include "commands/client/v_mode.h"

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vcmdtable.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"
#include "core/vusermode.h"

namespace {

bool ischanneltarget(const std::string& name) { return !name.empty() && ischanprefix(name[0]); }

// 324 and 329: the mode line as the source may see it (a channel operator
// sees the key, any other member "*", a non-member the letters only).
void showchannelmodes(tuser* source, const tchannel* channel)
{
    const tuserchan* membership = finduserchan(source, channel);
    const int level = !membership ? 0 : (membership->flags & mfop) ? 1 : 2;
    std::string text = chanmodestring(channel, level);
    if (text.empty()) text = " +";
    sendfromme(source, 1324, channel->name + text);
    sendfromme(source, 1329, channel->name + " " + inttostr(channel->creationts));
}

// 367 per ban, newest first, then 368.
void showbans(tuser* source, const tchannel* channel)
{
    for (const tban* ban = channel->bans; ban; ban = nextban(ban))
        sendfromme(source, 1367, channel->name + " " + ban->mask + " " + ban->setter + " " + inttostr(ban->time));
    sendnumeric(source, 368, channel->name);
}

// The services status of the source's server (a server's own record for a
// server).
bool onserviceserver(const tuser* source) { return source->server && (source->server->flags & sfuline); }

void hacknotice(std::uint32_t mask, const char* tag, int count, const tparams& params)
{
    sendsnotice(mask, std::string(tag) + modeparamstonicks(count, params, "MODE"));
}

}  // namespace

void cmdmode(tuser* link, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, idxmode, 1, count, params)) return;
    if (!ischanneltarget(params[1])) {
        setusermodes(findclient(params[1]), link, source, count, params);
        return;
    }
    tchannel* channel = findnamedchannel(source, params[1]);
    if (!channel) {
        sendnumeric(source, 403, params[1]);
        return;
    }
    if (count < 3) {
        showchannelmodes(source, channel);
        return;
    }
    // "b" alone is the ban-list query real clients send on join.
    if ((params[2] == "+b" || params[2] == "b") && count < 4) {
        showbans(source, channel);
        return;
    }
    const tuserchan* membership = finduserchan(source, channel);
    if (!membership) {
        sendnumeric(source, 442, channel->name);
        return;
    }
    if (!(membership->flags & (mfop | mfhalfop))) {
        sendnumeric(source, 482, channel->name);
        return;
    }
    channelmode(channel, link, source, count, params, false);
}

void cmdmodeserver(tuser* link, tuser* source, int count, const tparams& params)
{
    if (count < 3 || params[2].empty()) return;
    if (!ischanneltarget(params[1])) {
        setusermodes(findclient(params[1]), link, source, count, params);
        return;
    }
    tchannel* channel = findchannel(params[1]);
    if (!channel || (channel->flags & cflocal)) return;

    const std::int64_t ts = modetimestamp(count, params);
    // The sender's channel is younger than ours: its change must not stand.
    if (channel->creationts != 0 && channel->creationts < ts) {
        hacknotice(snohack2, "HACK(2): ", count, params);
        bouncechannelmode(channel, source, link, count, params, false);
        return;
    }

    // Who sent it decides, before anything changes: a bounced change leaves
    // the channel's timestamp alone, or the sender's side would win the
    // next timestamp comparison with a change we refused.
    enum class tverdict { apply, service, server, bounce };
    tverdict verdict;
    if (isclient(source) && ischanoporhalfop(source, channel))
        verdict = tverdict::apply;
    else if (onserviceserver(source))
        verdict = tverdict::service;
    else if (isserver(source))
        verdict = tverdict::server;
    else
        verdict = tverdict::bounce;

    if (verdict == tverdict::bounce) {
        hacknotice(snohack2, "HACK(2): ", count, params);
        bouncechannelmode(channel, source, link, count, params, true);
        return;
    }

    if (ts != 0 && (channel->creationts == 0 || channel->creationts > ts)) channel->creationts = ts;
    if (verdict == tverdict::service)
        hacknotice(snohack4, "HACK(4): ", count, params);
    else if (verdict == tverdict::server)
        hacknotice(snohack3, "HACK(3): ", count, params);
    channelmode(channel, link, source, count, params, false);
}

std::string modeparamstonicks(int count, const tparams& params, const std::string& command)
{
    std::string text;
    for (int i = 0; i < count && i < static_cast<int>(params.size()); ++i) {
        const tuser* named = findbynumeric(params[static_cast<std::size_t>(i)]);
        text += named ? named->name : params[static_cast<std::size_t>(i)];
        text += ' ';
        if (i == 0) {
            text += command;
            text += ' ';
        }
    }
    return text;
}

std::int64_t modetimestamp(int count, const tparams& params)
{
    if (count <= 3) return 0;
    const std::int64_t ts = readtimestamp(params[static_cast<std::size_t>(count - 1)]);
    if (ts == 0) return 0;
    // Every word after the mode text that a letter takes moves the first
    // free position on; the timestamp is a word beyond them.
    bool adding = false;
    int position = 3;
    for (char c : params[2]) {
        if (c == '+' || c == '-')
            adding = c == '+';
        else if (modehasparam(c, adding))
            ++position;
    }
    return count <= position ? 0 : ts;
}
