#include "commands/client/v_nick.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <string_view>

#include "commands/client/v_whowas.h"
#include "commands/server/v_kill.h"
#include "commands/server/v_sethost.h"
#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vnumeric.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vusermode.h"
#include "eventloop/ipaddr.h"

namespace {

// Seconds of nick changes a client may bank before it is refused.
constexpr std::int64_t nickchangewindow = 30;
// Each refused change pushes the clock this much further.
constexpr std::int64_t nickchangepenalty = 2;
// The fields of an N line after the optional ones: address, numeric, name.
constexpr int introtrailing = 3;
constexpr int minintrocount = 9;

const char* const notenoughparams = "Not enough params in NICK";

void closelink(tuser* link, std::string reason)
{
    link->quitreason = std::move(reason);
    destroyuser(link);
}

// The last steps of every rename: the history, the nick hash and the ban
// caches, which depend on the nick.
void rename(tuser* user, const std::string& newnick)
{
    addwhowas(user);
    user->setnick(newnick);
    clearuserbancache(user);
}

// "<numeric> N <nick> <timestamp>": a rename as servers see it.
std::string nickchangeline(const tuser* user, const std::string& newnick)
{
    return user->numeric + " N " + newnick + " " + inttostr(user->nickts);
}

std::string nickchangeclientline(const tuser* user, const std::string& newnick)
{
    return clientprefix(user, "NICK") + ":" + newnick;
}

// The first channel that refuses the user a nick change: a ban matches and
// the user holds none of +o, +h and +v there.
const tchannel* banningchannel(tuser* user)
{
    for (tuserchan* m = user->channels; m; m = nextchannelof(m)) {
        if (!m->channel || (m->flags & (mfop | mfhalfop | mfvoice))) continue;
        if (isbanned(user, m->channel, m)) return m->channel;
    }
    return nullptr;
}

bool allbase64(std::string_view text)
{
    return text.find_first_not_of(std::string_view(base64alphabet)) == std::string_view::npos;
}

// The P10 base64 value of up to six characters, all in the alphabet.
std::uint32_t base64word(std::string_view text)
{
    static constexpr std::string_view alphabet(base64alphabet);
    std::uint32_t value = 0;
    for (const char c : text) value = (value << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    return value;
}

// The address field of an N line: 6 characters are IPv4, 24 IPv6 (four
// 32-bit words). Any other length, or a byte outside the alphabet, is no
// address at all rather than a wrong one.
tbinip introaddress(std::string_view text)
{
    tbinip ip;
    if (!allbase64(text)) return ip;
    if (text.size() == 24) {
        ip.family = 10;
        for (int w = 0; w < 4; ++w) {
            const std::uint32_t word = base64word(text.substr(static_cast<std::size_t>(6 * w), 6));
            std::uint8_t* b = ip.ip6 + 4 * w;
            b[0] = static_cast<std::uint8_t>(word >> 24);
            b[1] = static_cast<std::uint8_t>(word >> 16);
            b[2] = static_cast<std::uint8_t>(word >> 8);
            b[3] = static_cast<std::uint8_t>(word);
        }
    } else if (text.size() == 6) {
        ip.family = 2;
        ip.ip = htonl(base64word(text));
    }
    return ip;
}

const std::string& servername(const tuser* user)
{
    static const std::string none;
    return user->server && user->server->user ? user->server->user->name : none;
}

// One collision kill, made by this server.
void collisionkill(tuser* victim, const std::string& reason) { killuser(me, me, victim, reason, false); }

// A remote client renames itself.
void remotenickchange(tuser* source, const std::string& newnick, const tparams& params)
{
    if (!ircequal(newnick, source->name)) {
        const std::int64_t ts = readtimestamp(params[2]);
        checkservertime(source, ts);
        source->nickts = ts;
        tuser* holder = finduser(newnick);
        if (holder && holder != source && nickcollision(holder, source, newnick)) return;
    }
    sendtoservers(source, nickchangeline(source, newnick));
    sendtocommonchannels(source, nickchangeclientline(source, newnick));
    rename(source, newnick);
}

// A server introduces a new client: the N line read from both ends, since
// the optional modes, account and set host sit in the middle.
void introduceclient(tuser* link, tuser* source, int count, const tparams& params)
{
    if (count < minintrocount) {
        closelink(link, notenoughparams);
        return;
    }
    const std::string& nick = params[1];
    const int addressindex = count - introtrailing;
    const std::string& received = params[static_cast<std::size_t>(count - 2)];

    const std::string numeric = numericext(received);
    if (numeric.size() != 5 || !allbase64(numeric)) {
        closelink(link, "Error in NICK: bogus numeric: " + received);
        return;
    }
    tserver* server = source->server;
    const std::int32_t servernumeric = base64toint(std::string_view(numeric).substr(0, 2));
    if (!server || servernumeric < 0 || serversbynumeric[static_cast<std::size_t>(servernumeric)] != server) {
        closelink(link,
                  "Error in NICK: server numeric and client numeric don't match: " + source->numeric + " " + received);
        return;
    }
    const std::int32_t index = base64toint(std::string_view(numeric).substr(2, 3)) & server->mask;
    if (const tuser* holder = server->clients.find(static_cast<std::size_t>(index))) {
        closelink(link, "Error in NICK: numeric collision: " + received + " " + holder->name + " " + nick);
        return;
    }

    tuser* user = tuser::create();
    user->name = nick;  // enters the nick hash once the introduction stands
    user->server = server;
    user->route = source->route;
    user->hops = readhopcount(params[2]);
    user->nickts = readtimestamp(params[3]);
    user->numeric = normalizenumeric(numeric);
    user->index = index;
    user->username = params[4];
    user->host = params[5];
    user->realname = params[static_cast<std::size_t>(count - 1)].substr(0, realnamelen);
    user->ip = introaddress(params[static_cast<std::size_t>(addressindex)]);

    // Modes, then the account and the set host they announce, in that order.
    int next = 6;
    if (next < addressindex && !params[6].empty() && params[6][0] == '+') {
        const std::string& modes = params[6];
        for (const tusermodetable& row : usermodetable)
            if (modes.find(row.letter) != std::string::npos) user->modes |= row.bit;
        ++next;
        if (modes.find('r') != std::string::npos && next < addressindex) user->account = params[next++];
        if (SetHost && modes.find('h') != std::string::npos && next < addressindex) {
            if (applysethost(user, params[static_cast<std::size_t>(next)], false)) user->modes |= umodeh;
        }
    }

    if (tuser* holder = finduser(nick)) {
        if (nickcollision(holder, user, nick)) return;
    }

    setflags(user->flags, ufregistered);
    user->setnick(nick);
    if (++globalusercount > maxglobalusers) maxglobalusers = globalusercount;
    if (user->modes & umodei) ++invisiblecount;
    if (user->modes & umodeo) ++opercount;
    ++server->clientcount;
    server->clients.set(static_cast<std::size_t>(index), user);
    ipcheckattach(user);
    sendtoservers(user, sendnickintro(user));
    if (user->modes & umodex) applyvirtualhost(user);
}

}  // namespace

// NICK <nick> before registration.
void cmdnickunreg(tuser* link, tuser*, int count, const tparams& params)
{
    const tconnection* row = connectionrow(link->connindex);
    if (row && row->user == link && row->listener && !row->listener->clients) {
        closelink(link, "Use another port");
        return;
    }
    if (needmoreparams(link, curcmd, 1, count, params)) return;

    if (!(link->flags & ufnickgiven)) {
        setflags(link->flags, ufnickgiven);
        if (NoSpoof)
            sendline(link, "PING :" + inttostr(link->pingcookie));
        else
            setflags(link->flags, ufpongdone);
    }
    // Not in the nick hash yet: registration checks the nick and enters it.
    link->name = params[1].substr(0, static_cast<std::size_t>(MaxNick));
    tryregister(link);
}

// NICK <nick> from a registered client: 461, 432, 433, 437, 438.
void cmdnick(tuser*, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    const std::string newnick = params[1].substr(0, static_cast<std::size_t>(MaxNick));
    if (newnick == source->name) return;

    if (!validnick(newnick)) {
        sendnumeric(source, 432, newnick);
        return;
    }
    const bool casechange = ircequal(newnick, source->name);
    if (!casechange && nickunavailable(newnick)) {
        sendnumeric(source, 433, newnick);
        return;
    }
    if (const tchannel* channel = banningchannel(source)) {
        sendnumeric(source, 437, channel->name);
        return;
    }

    if (source->nickclock >= unixtime + nickchangewindow) {
        const std::int64_t wait = source->nickclock - unixtime - nickchangewindow;
        source->nickclock += nickchangepenalty;
        sendfromme(source, 1438, newnick + " " + rpl1(1438, inttostr(wait)));
        return;
    }
    source->nickclock = std::max(source->nickclock, unixtime) + nickchangewindow;

    if (!casechange) source->nickts = irctime;
    sendtoservers(source, nickchangeline(source, newnick));
    sendtocommon(source, nickchangeclientline(source, newnick));
    rename(source, newnick);
}

// N from a server link: a remote rename or a new remote client.
void cmdnickserver(tuser* link, tuser* source, int count, const tparams& params)
{
    if (count < 2 || params[1].empty()) {
        closelink(link, notenoughparams);
        return;
    }
    const std::string& nick = params[1];
    if (!validnickupper(ircupper(nick))) {
        closelink(link, "Invalid nick: " + nick);
        return;
    }
    if (isclient(source))
        remotenickchange(source, nick, params);
    else if (isserver(source))
        introduceclient(link, source, count, params);
}

bool nickcollision(tuser* existing, tuser* incoming, const std::string& nick)
{
    const bool sameuserhost = existing->username == incoming->username && comparebinip(existing->ip, incoming->ip);

    // Timestamps are 32-bit on the wire; compare them as such.
    const auto existingts = static_cast<std::int32_t>(existing->nickts);
    const auto incomingts = static_cast<std::int32_t>(incoming->nickts);
    bool killexisting = true;
    bool killincoming = true;
    if (existingts != incomingts) {
        // Same user@host: the newer one is the user's reconnect and stays.
        // Different: the one that had the nick first keeps it.
        const bool existingolder = existingts < incomingts;
        killexisting = sameuserhost == existingolder;
        killincoming = !killexisting;
    }

    std::string reason = existingts == incomingts ? "Nick collision"
                         : sameuserhost           ? "nick collision from same user@host"
                                                  : "older nick overruled";
    if (!HeadInSand) reason = servername(existing) + " <- " + servername(incoming) + " (" + reason + ")";

    sendsnotice(snoservkill, "Nick collision on " + existing->name + " (" + nick + " " + inttostr(existingts) + " <- " +
                                 servername(incoming) + " " + inttostr(incomingts) +
                                 (sameuserhost ? " (Same user@host))" : " (Different user@host))"));

    if (existing == incoming) killincoming = false;
    if (killexisting) collisionkill(existing, reason);
    if (killincoming) collisionkill(incoming, reason);
    return killincoming;
}
