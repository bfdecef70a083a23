/*
 * Implements WALLCHOPS and WALLVOICES, CPRIVMSG and CNOTICE, and WALLOPS and WALLUSERS as thin
 * handlers over shared bodies. sendchanstatusnotice checks the channel and the right to speak. It
 * then passes a P10 line with the status mask to sendtochannelprivservers (not for cflocal
 * channels) and sends a NOTICE to @channel to the local status holders. CPRIVMSG and CNOTICE check
 * the parameter count before chanprivmsgcommon checks the target, channel, membership and status.
 * WALLOPS and WALLUSERS relay to servers through broadcast, and only when that succeeds build a
 * WALLOPS line for local +w users.
 */
#include "commands/client/v_wallops.h"

#include <string>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vipcheck.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

// Membership flags that count for WALLCHOPS are op or halfop; WALLVOICES adds voice.
constexpr std::uint32_t wallchopsmask = mfop | mfhalfop;
constexpr std::uint32_t wallvoicesmask = mfop | mfhalfop | mfvoice;

// params[0] counts in count, so count 1 yields empty and count 3 yields params[2].
std::string_view lastparam(int count, const tparams& params)
{
    return count >= 2 ? std::string_view(params[static_cast<std::size_t>(count - 1)]) : std::string_view();
}

// line to every registered local client with user mode w (and, with
// operonly, mode o or O), in slot order.
void sendtowallopsusers(std::string_view line, bool operonly)
{
    // The slot bound is inclusive; unused slots, slots with no user, non-clients, remote users and
    // users without +w are skipped.
    for (std::int32_t slot = 0; slot <= connhighest; ++slot) {
        const tconnection* row = connectionrow(slot);
        if (!row || !row->inuse || !row->user) continue;
        const tuser* u = row->user;
        if (!isclient(u) || !islocal(u) || !(u->modes & umodew)) continue;
        // With operonly, a non-operator with +w still gets nothing.
        if (operonly && !isoper(u)) continue;
        sendline(u, line);
    }
}

// The server part of WALLOPS and WALLUSERS; false (after 461) without text.
bool broadcast(tuser* source, int count, const tparams& params, std::string_view token, std::string_view& text)
{
    text = lastparam(count, params);
    if (text.empty()) {
        errneedmoreparams(source, curcmd);
        return false;
    }
    // The line to servers is built from source's prefix and the token; local delivery happens in
    // the caller, only after this returns true.
    std::string line = p10prefix(source, token);
    line += ':';
    line += text;
    sendtoservers(source, line);
    return true;
}

// CPRIVMSG / CNOTICE <nick> <channel> :<text>: three parameters, or 461.
void chanprivmsgline(tuser* source, int count, const tparams& params, bool notice)
{
    // count includes the command, so 4 means nick, channel and text are all present.
    if (count < 4) {
        errneedmoreparams(source, curcmd);
        return;
    }
    chanprivmsgcommon(source, params[1], params[2], lastparam(count, params), notice);
}

}  // namespace

void sendchanstatusnotice(tuser* link, tuser* source, int count, const tparams& params, std::string_view token,
                          std::string_view textprefix, std::uint32_t statusmask)
{
    // The no-recipient error goes back only when source is the link itself; a relayed command is
    // dropped silently.
    if (count < 2 || params[1].empty()) {
        if (source == link) sendfromme(source, 1411, rpl1(1411, commandname(findcommandtoken(std::string(token)))));
        return;
    }
    // With count 2 there is no text, so a local source gets 412.
    const std::string_view given = count >= 3 ? lastparam(count, params) : std::string_view();
    if (given.empty()) {
        if (source == link) sendnumeric(source, 412);
        return;
    }
    tchannel* channel = findnamedchannel(source, params[1]);
    if (!channel) {
        // Errors go back only when the command came straight from a client link.
        if (isclient(link)) sendnumeric(source, 403, params[1]);
        return;
    }
    if (!cansendtochan(source, channel)) {
        if (isclient(link)) sendnumeric(source, 404, channel->name);
        return;
    }
    // A true result ends the notice with nothing sent anywhere.
    if (checktargetlimit(source, channel)) return;

    // A server's line already carries the prefix its sender's server put on.
    std::string text;
    // For example, "hi" from a client for WALLCHOPS becomes "@ hi".
    if (!isserver(link)) {
        text += textprefix;
        text += ' ';
    }
    text += given;

    if (!(channel->flags & cflocal)) {
        std::string line = p10prefix(source, token);
        line += channel->name;
        line += " :";
        line += text;
        sendtochannelprivservers(source, channel, statusmask, line);
    }
    // Local holders see NOTICE @channel for both commands, so WALLVOICES also reads as @#chan.
    std::string line = clientprefix(source, "NOTICE");
    line += '@';
    line += channel->name;
    line += " :";
    line += text;
    sendtochannelprivs(source, channel, statusmask, line);
}

void cmdwallchops(tuser* link, tuser* source, int count, const tparams& params)
{
    sendchanstatusnotice(link, source, count, params, "WC", "@", wallchopsmask);
}

void cmdwallvoices(tuser* link, tuser* source, int count, const tparams& params)
{
    sendchanstatusnotice(link, source, count, params, "WV", "+", wallvoicesmask);
}

void chanprivmsgcommon(tuser* source, std::string_view nick, std::string_view channelname, std::string_view text,
                       bool notice)
{
    tuser* target = findclient(nick);
    if (!target) {
        sendnumeric(source, 401, nick);
        return;
    }
    tchannel* channel = findnamedchannel(source, channelname);
    if (!channel) {
        sendnumeric(source, 403, channelname);
        return;
    }
    const tuserchan* membership = finduserchan(source, channel);
    if (!membership) {
        sendnumeric(source, 442, channel->name);
        return;
    }
    // Any of op, halfop or voice is enough; a plain member gets 489.
    if (!(membership->flags & (mfop | mfhalfop | mfvoice))) {
        sendnumeric(source, 489, channel->name);
        return;
    }
    if (!ismember(target, channel)) {
        sendnumeric(source, 441, target->name + " " + channel->name);
        return;
    }
    if (issilenced(source, target)) return;

    // Only CPRIVMSG resets idle time; CNOTICE leaves lastmsg as it was.
    if (!notice) source->lastmsg = irctime;
    std::string line = ":";
    line += text;
    sendcmd(source, target, notice ? idxnotice : idxprivmsg, line);
}

void cmdcprivmsg(tuser*, tuser* source, int count, const tparams& params)
{
    chanprivmsgline(source, count, params, false);
}

void cmdcnotice(tuser*, tuser* source, int count, const tparams& params)
{
    chanprivmsgline(source, count, params, true);
}

void cmdwallops(tuser*, tuser* source, int count, const tparams& params)
{
    std::string_view text;
    // On empty text broadcast has already sent 461, and nothing is delivered locally.
    if (!broadcast(source, count, params, "WA", text)) return;
    std::string line = clientprefix(source, "WALLOPS");
    line += ':';
    // The "* " mark goes with operator-only delivery; WALLUSERS always marks "$ " and reaches
    // every local +w user.
    if (SecretWallops) line += "* ";
    line += text;
    sendtowallopsusers(line, SecretWallops);
}

void cmdwallusers(tuser*, tuser* source, int count, const tparams& params)
{
    std::string_view text;
    if (!broadcast(source, count, params, "WU", text)) return;
    std::string line = clientprefix(source, "WALLOPS");
    line += ":$ ";
    line += text;
    sendtowallopsusers(line, false);
}
