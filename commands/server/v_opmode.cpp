/*
 * Lets operators and servers force channel modes. cmdopmode checks the OpMode setting, the
 * parameters, the channel and the privilege before applying the modes through channelmode with
 * forcing on. cmdopmodeserver silently drops any line it cannot apply. cmdclearmode queues the
 * removal of each chosen mode in a mode buffer, flushes it to clients and passes the same letters
 * on to other servers.
 */
#include "commands/server/v_opmode.h"

#include <string>
#include <string_view>

#include "commands/client/v_mode.h"
#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vuser.h"

namespace {

// Operators may change "&" channels without privilege; anything else needs
// privopmode (servers always pass).
bool mayforcemodes(const tuser* source, const tchannel* channel)
{
    // A plain operator without privopmode may force modes only on a "&" channel.
    return ((channel->flags & cflocal) && isoper(source)) || haspriv(source, privopmode);
}

void hacknotice(int count, const tparams& params, const std::string& command)
{
    sendsnotice(snohack4, "HACK(4): " + modeparamstonicks(count, params, command));
}

bool wanted(std::string_view letters, char letter) { return letters.find(letter) != std::string_view::npos; }

// One simple mode: its removal queued and the bit cleared.
void clearmodesimple(tchannel* channel, char letter, std::uint32_t bit)
{
    // Only a mode that is set is queued, so the buffer never carries a removal that changes
    // nothing.
    if (!(channel->modes & bit)) return;
    modebufsimplemode(0, false, letter);
    clearflags(channel->modes, bit);
}

// One membership mode taken from every member holding it.
void clearmodemembers(tchannel* channel, char letter, std::uint32_t bit)
{
    for (tuserchan* m = channel->members; m; m = nextmember(m)) {
        if (!(m->flags & bit)) continue;
        modebufmembermode(0, false, letter, m);
        clearflags(m->flags, bit);
    }
}

// Every ban removed.
void clearmodebans(tchannel* channel)
{
    // Bans are taken from the head until the list is empty, and each mask is queued before its ban
    // is deleted.
    while (tban* ban = channel->bans) {
        modebufparammode(0, false, 'b', ban->mask);
        linklistdel(channel->bans, ban);
        delete ban;
    }
    // bancount is reset and the ban cache cleared only after the whole list is gone.
    channel->bancount = 0;
    clearbancache(channel);
}

}  // namespace

void cmdopmode(tuser* link, tuser* source, int count, const tparams& params)
{
    if (!OpMode) {
        sendnumeric(source, 517, commandname(idxopmode));
        return;
    }
    if (needmoreparams(source, idxopmode, 2, count, params)) return;
    tchannel* channel = findnamedchannel(source, params[1]);
    if (!channel) {
        sendnumeric(source, 403, params[1]);
        return;
    }
    if (!mayforcemodes(source, channel)) {
        sendnumeric(source, 481);
        return;
    }
    hacknotice(count, params, "OPMODE");
    channelmode(channel, link, source, count, params, true);
}

void cmdopmodeserver(tuser* link, tuser* source, int count, const tparams& params)
{
    // The server form needs both a channel and a mode string and sends no numerics.
    if (count < 3 || params[2].empty()) return;
    tchannel* channel = findchannel(params[1]);
    // "&" channels are never shared, so a server's OPMODE for one is ignored. Only a server or a
    // global operator may send it.
    if (!channel || (channel->flags & cflocal)) return;
    if (!isserver(source) && !isglobaloper(source)) return;
    hacknotice(count, params, "OPMODE");
    channelmode(channel, link, source, count, params, true);
}

void cmdclearmode(tuser* link, tuser* source, int count, const tparams& params)
{
    // Numerics go only to an operator of this server, never onto a link.
    const bool localoper = !isserver(link);
    if (localoper && !Clearmode) {
        sendnumeric(source, 517, commandname(idxclearmode));
        return;
    }
    if (count < 2 || params[1].empty()) {
        if (localoper) errneedmoreparams(source, idxclearmode);
        return;
    }
    tchannel* channel = findnamedchannel(source, params[1]);
    if (!channel) {
        if (localoper) sendnumeric(source, 403, params[1]);
        return;
    }
    const bool local = (channel->flags & cflocal) != 0;
    // A server's CLEARMODE for a "&" channel is ignored.
    if (!localoper && local) return;
    if (!mayforcemodes(source, channel)) {
        if (localoper) sendnumeric(source, 481);
        return;
    }

    // With no letters, every mode is cleared. "CLEARMODE #x bk" clears only the bans and the key,
    // and the same letters go on to the other servers.
    const std::string letters = count >= 3 && !params[2].empty() ? params[2] : allchanmodes();

    // The changes are sent as coming from the source's server, and only to clients.
    modebufbegin(source->server->user, channel, modebuftoclients);
    for (const tchanmodetable& row : chanmodetable)
        if (wanted(letters, row.letter)) clearmodesimple(channel, row.letter, row.bit);
    updatehiddenmode(channel, true);
    for (const tuserchanmodetable& row : userchanmodetable)
        if (wanted(letters, row.letter)) clearmodemembers(channel, row.letter, row.bit);
    if (wanted(letters, 'b')) clearmodebans(channel);
    // The key's removal carries the old key as its parameter, and is queued only when a key is
    // set. The limit is likewise cleared only when above 0.
    if (wanted(letters, 'k') && !channel->key.empty()) {
        modebufparammode(0, false, 'k', channel->key);
        channel->key.clear();
    }
    if (wanted(letters, 'l') && channel->limit > 0) {
        modebufsimplemode(0, false, 'l');
        channel->limit = 0;
    }
    // The notice goes out before the buffer is flushed.
    hacknotice(count, params, "CLEARMODE");
    modebufend(false);

    if (!local) sendtoservers(source, p10prefix(source, commandtoken(idxclearmode)) + channel->name + " " + letters);
}
