/*
 * Handles KICK and INVITE from local clients and from server links. cmdkick checks, in order, the
 * parameter count, the channel, the kicker's rights, the victim and the victim's membership. It
 * then either announces the kick (in P10 form to servers unless the channel is cflocal, in KICK
 * form to clients) and deletes the membership, or reports a remote kick the kicker had no right to
 * make to operators. In the HACK(2) case it sends a repair back toward the sending link through
 * reversekick. cmdinvite records an invite only for a local target and relays it to remote ones; a
 * server that sends INVITE as itself loses its link.
 */
#include "commands/client/v_kick.h"

#include <cstddef>
#include <string>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vipcheck.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"

namespace {

// Longest line a server link accepts, without its line end.
constexpr std::size_t maxserverline = 510;

// Numeric replies are for clients; a server that sent a line it cannot
// have meant gets none.
void replytoclient(const tuser* target, int numeric, std::string_view params)
{
    // The test is on the target's own type, so a server source's reply is dropped rather than sent
    // over the link.
    if (!isserver(target)) sendnumeric(target, numeric, params);
}

// Errors about a missing user or membership go only to a source that is
// the link itself; a relayed command that fails is dropped.
bool answerable(const tuser* link, const tuser* source) { return source == link; }

// A line whose last parameter is cut so that the line fits limit bytes.
void fitline(std::string& line, std::size_t limit)
{
    // cmdkick's lines end with the reason, so the cut falls on it first; a 530-byte line with
    // limit 510 loses its last 20 bytes.
    if (line.size() > limit) line.resize(limit);
}

std::string hacktext(const char* tag, const std::string& kicker, const tchannel* channel, const tuser* victim,
                     const std::string& reason)
{
    // Builds text such as "HACK(2) kicker KICK #chan victim (reason)" for the operator notice.
    return std::string(tag) + " " + kicker + " KICK " + channel->name + " " + victim->name + " (" + reason + ")";
}

// A remote kick that must not stand: the victim rejoins on the link the
// kick came from with the modes it holds, and the kicker loses +o there.
// Nothing changes here and local clients see nothing.
void reversekick(tuser* link, tuser* source, tchannel* channel, tuser* victim, const tuserchan* victimmember)
{
    // The join line goes first, so the mode lines that follow find the victim a member again on
    // the other side.
    sendline(link, victim->numeric + " J " + channel->name);
    // The flags limit the buffered modes to server links in the direction of the source, so only
    // the side that sent the kick gets the repair.
    modebufbegin(link, channel, modebuftoservers | modebuftosourceonly);
    // The kicker's +o is queued only when the kicker is a member of the channel.
    if (const tuserchan* kicker = finduserchan(source, channel)) modebufmembermode(0, true, 'o', kicker);
    // Every membership mode the victim holds, matched by its bit in userchanmodetable, is given
    // back so the rejoined victim keeps its status.
    for (const tuserchanmodetable& row : userchanmodetable)
        if (victimmember->flags & row.bit) modebufmembermode(1, true, row.letter, victimmember);
    modebufend(false);
}

}  // namespace

void cmdkick(tuser* link, tuser* source, int count, const tparams& params)
{
    // Channel and victim are required. With only three parameters the reason taken below is the
    // last one, which is the victim itself.
    if (count < 3) {
        errneedmoreparams(source, idxkick);
        return;
    }
    tchannel* channel = findnamedchannel(source, params[1]);
    if (!channel) {
        replytoclient(source, 403, params[1]);
        return;
    }
    const bool fromserver = isserver(link);
    // A link's kick on a cflocal channel is dropped without a reply.
    if (fromserver && (channel->flags & cflocal)) return;
    // A local client must be at least op or halfop here; the finer test against the victim comes
    // later.
    if (!fromserver && !ischanoporhalfop(source, channel)) {
        replytoclient(source, 482, channel->name);
        return;
    }

    // Servers name the victim by numeric, clients by nick.
    tuser* victim = fromserver ? findbynumeric(params[2]) : findclient(params[2]);
    if (!victim || !isclient(victim)) {
        if (answerable(link, source)) replytoclient(source, 401, params[2]);
        return;
    }
    tuserchan* victimmember = finduserchan(victim, channel);
    if (!victimmember) {
        if (answerable(link, source)) replytoclient(source, 441, victim->name + " " + channel->name);
        return;
    }
    // Only a kick that arrives over a client connection is refused for a service victim; kicks
    // relayed by servers pass.
    if (isservice(victim) && isclient(link)) {
        replytoclient(source, 484, victim->name + " " + channel->name);
        return;
    }

    // The announced KICKLEN holds for what this server's clients write.
    std::string reason = params[static_cast<std::size_t>(count - 1)];
    // Only a local client's reason is cut, and only when MaxTopic is not negative; with MaxTopic
    // 160 a 200-byte reason keeps its first 160 bytes.
    if (islocal(source) && isclient(source) && MaxTopic >= 0 && reason.size() > static_cast<std::size_t>(MaxTopic))
        reason.resize(static_cast<std::size_t>(MaxTopic));

    const tuserchan* kicker = finduserchan(source, channel);
    const bool victimprivileged = (victimmember->flags & (mfop | mfhalfop)) != 0;
    // An op may kick anyone, a halfop only members holding neither op nor halfop. A source that is
    // not a member has kicker null and is never allowed.
    const bool allowed =
        (kicker && (kicker->flags & mfop)) || (kicker && (kicker->flags & mfhalfop) && !victimprivileged);
    // A local client that fails this test gets 482; a server-sent kick that fails goes on to the
    // HACK checks.
    if (!allowed && !fromserver) {
        replytoclient(source, 482, channel->name);
        return;
    }
    if (!allowed) {
        // A server itself, or a user on an sfuline server, counts as a service. Its kick stands,
        // and HACK(4) is reported unless the source is the victim's own server.
        const bool service = isserver(source) || (source->server && (source->server->flags & sfuline));
        if (service) {
            if (!victim->server || source != victim->server->user)
                sendsnotice(snohack4, hacktext("HACK(4)", source->name, channel, victim, reason));
        } else if (victim->route == link) {
            // The victim lies behind the same link the kick came from, so the kick stands and is
            // only reported as HACK(3).
            sendsnotice(snohack3, hacktext("HACK(3)", source->name, channel, victim, reason));
        } else {
            // In every other case the kick is undone toward link and processing ends: nothing is
            // announced and the member stays.
            sendsnotice(snohack2, hacktext("HACK(2)", source->name, channel, victim, reason));
            reversekick(link, source, channel, victim, victimmember);
            return;
        }
    }

    if (!(channel->flags & cflocal)) {
        // The victim goes by numeric in the P10 line, which is cut to maxserverline.
        std::string line = p10prefix(source, "K") + channel->name + " " + victim->numeric + " :" + reason;
        fitline(line, maxserverline);
        sendtoservers(source, line);
    }

    std::string line = clientprefix(shownsender(source), "KICK") + channel->name + " " + victim->name + " :" + reason;
    fitline(line, maxclientline);
    // A hidden member's kick is shown only to the victim, if local, and to a local client kicker,
    // not to the whole channel.
    if (victimmember->flags & mfhidden) {
        if (islocal(victim)) sendline(victim, line);
        if (source != victim && islocal(source) && isclient(source)) sendline(source, line);
    } else {
        sendtochannel(channel, line);
    }

    // When a server's kick removes a local victim, a leave line for the victim goes back over link
    // only.
    if (fromserver && islocal(victim)) sendline(link, victim->numeric + " L " + channel->name);
    // The membership is deleted last because every step above still reads victimmember.
    deluserchan(victim, channel, victimmember);
}

void cmdinvite(tuser* link, tuser* source, int count, const tparams& params)
{
    // A server sending INVITE as itself ends the link, with a quit reason naming that server;
    // nothing else runs.
    if (isserver(source)) {
        link->quitreason = "Server " + source->name + " invites.";
        destroyuser(link);
        return;
    }
    // Without a target, a client gets one line per pending invite and then 347; a source that is
    // not a client falls through to the 461 check.
    if (count < 2 && isclient(source)) {
        for (const tinvite* invite = source->invites; invite; invite = static_cast<const tinvite*>(invite->next))
            sendfromme(source, 1346, ":" + invite->channel->name);
        sendnumeric(source, 347);
        return;
    }
    if (count < 3) {
        errneedmoreparams(source, idxinvite);
        return;
    }
    const std::string& channelname = params[2];
    // Over a server link, a channel name starting with '&' is ignored.
    if (isserver(link) && !channelname.empty() && channelname[0] == '&') return;

    tuser* target = findclient(params[1]);
    if (!target) {
        if (answerable(link, source)) replytoclient(source, 401, params[1]);
        return;
    }
    // The target-change limit, silence and an invalid channel name all drop the invite without a
    // further reply here.
    if (checktargetlimit(source, target)) return;
    if (issilenced(source, target)) return;
    if (!validchannelname(channelname)) return;

    tchannel* channel = findnamedchannel(source, channelname);
    // For a channel this server does not know, the invite is still passed to the target, but no
    // record is made.
    if (!channel) {
        // Delivered, but nothing to record an invite in.
        if (islocal(source)) sendfromme(source, 1341, target->name + " " + channelname);
        if (islocal(target))
            sendline(target, clientprefix(source, "INVITE") + target->name + " " + channelname);
        else
            sendline(target, p10prefix(source, "I") + target->name + " " + channelname);
        return;
    }
    if (ismember(target, channel)) {
        if (answerable(link, source)) replytoclient(source, 443, target->name + " " + channel->name);
        return;
    }
    // Services skip the membership tests. Others must be members with +o: a member without it gets
    // 482, and a non-member gets 442, the latter only when answerable.
    if (!isservice(source)) {
        const tuserchan* membership = finduserchan(source, channel);
        if (membership && !(membership->flags & mfop)) {
            replytoclient(source, 482, channel->name);
            return;
        }
        if (!membership) {
            if (answerable(link, source)) replytoclient(source, 442, channel->name);
            return;
        }
    }

    // Only local targets hold invite records, and an existing invite is not added twice.
    if (islocal(target) && !isinvited(target, channel)) addinvite(target, channel);
    if (islocal(source)) sendfromme(source, 1341, target->name + " " + channel->name);
    // A remote target gets no relay for a cflocal channel.
    if (islocal(target))
        sendline(target, clientprefix(source, "INVITE") + target->name + " :" + channel->name);
    else if (!(channel->flags & cflocal))
        sendline(target, p10prefix(source, "I") + target->name + " :" + channel->name);
}
