#include "commands/client/v_who.h"

#include <bit>
#include <limits>
#include <vector>

#include "core/vbanmask.h"
#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

std::int32_t whocount = 0;
std::int32_t wholimit = 0;
std::string whoquerytype;

namespace {

// The current mask, precompiled for quick rejection and parsed for address
// matching.
tpremask whopremask;
tbanmask whobanmask;

// The users this WHO has marked, so that clearing them costs what was
// marked, not the size of the network: examined carries ufnamesmark, listed
// ufwhomark. Kept from WHO to WHO for their storage.
std::vector<tuser*> examined;
std::vector<tuser*> listed;

constexpr std::int32_t classiclimit = 200;
constexpr std::int32_t extendedbudget = 2048;
// At most this many user masks minus one are served per WHO.
constexpr int usermaskbudget = 10;
// What a hidden address is shown as.
constexpr std::string_view hiddenaddress = "127.0.0.1";

// The reply line, reused from reply to reply.
std::string wholine;

bool limitpassed() { return whocount > wholimit; }

std::uint32_t flagbit(char letter)
{
    switch (ircupperchar(letter)) {
    case 'N': return whoflagnick;
    case 'U': return whoflaguser;
    case 'H': return whoflaghost;
    case 'I': return whoflagip;
    case 'S': return whoflagserver;
    case 'R': return whoflagreal;
    case 'O': return whoflagoper;
    case 'X': return whoflagall;
    case 'Y': return whoflagrealhost;
    default: return 0;
    }
}

std::uint32_t fieldbit(char letter)
{
    switch (ircupperchar(letter)) {
    case 'A': return whofieldaccount;
    case 'C': return whofieldchannel;
    case 'D': return whofieldhops;
    case 'F': return whofieldflags;
    case 'H': return whofieldhost;
    case 'I': return whofieldip;
    case 'L': return whofieldidle;
    case 'N': return whofieldnick;
    case 'R': return whofieldreal;
    case 'S': return whofieldserver;
    case 'T': return whofieldquerytype;
    case 'U': return whofielduser;
    default: return 0;
    }
}

void clearmarks(std::vector<tuser*>& users, std::uint32_t mark)
{
    for (tuser* u : users) clearflags(u->flags, mark);
    users.clear();
}

// Every examine mark goes before the next mask; the listed marks stay.
void clearnamesmarks() { clearmarks(examined, ufnamesmark); }

// Ends a WHO however it is left: no mark survives it. Nothing a WHO does
// destroys a user (a send queue that overflows is closed by a task later),
// so every marked user is still there.
struct twhoscope {
    twhoscope() = default;
    ~twhoscope()
    {
        clearnamesmarks();
        clearmarks(listed, ufwhomark);
    }
    twhoscope(const twhoscope&) = delete;
    twhoscope& operator=(const twhoscope&) = delete;
};

// The asker may see user's address.
bool addressvisible(const tuser* asker, const tuser* user)
{
    return user == asker || isoper(asker) || (!SecretUserip && !(user->flags & ufhosthidden));
}

// HeadInSand hides user's server, hop count and idle time from asker.
bool hidesserver(const tuser* asker, const tuser* user)
{
    return HeadInSand && user != asker && !haspriv(asker, privseehidden);
}

bool masktextmatch(std::string_view mask, std::string_view text)
{
    return matchpremaskci(whopremask, text) && matchmask(mask, text);
}

// The match of step 4: the set match bits in the order N, U, H, I, R, S.
bool usermatches(const tuser* asker, const tuser* user, std::string_view mask, std::uint32_t flags)
{
    if (mask == "*") return true;
    if ((flags & whoflagnick) && masktextmatch(mask, user->name)) return true;
    if ((flags & whoflaguser) && masktextmatch(mask, getshownuser(user))) return true;
    if (flags & whoflaghost) {
        if (masktextmatch(mask, getshownhost(user))) return true;
        if (isoper(asker) && (user->flags & ufhosthidden) && masktextmatch(mask, user->host)) return true;
    }
    if ((flags & whoflagip) && addressvisible(asker, user)) {
        tbanmask target;
        makebantarget(target, user->username, user->host, user->ip);
        if (whoipmatch(whopremask, whobanmask, target, std::string(mask), ipstr(user->ip))) return true;
    }
    if ((flags & whoflagreal) && masktextmatch(mask, user->realname)) return true;
    return (flags & whoflagserver) && user->server && user->server->user &&
           masktextmatch(mask, user->server->user->name);
}

// The membership a reply shows when the walk has no channel: the user's
// first that is neither secret, private nor local and that asker may see;
// none for a service.
const tuserchan* shownmembership(const tuser* asker, const tuser* user)
{
    if (isservice(user)) return nullptr;
    for (const tuserchan* m = user->channels; m; m = nextchannelof(m)) {
        const tchannel* c = m->channel;
        if (!chanissecret(c) && !chanisprivate(c) && !(c->flags & cflocal) && canseemembership(asker, m)) return m;
    }
    return nullptr;
}

void appendcolumn(std::string& line, std::string_view text)
{
    line += text;
    line += ' ';
}

void appendflags(std::string& line, const tuser* asker, const tuser* user, const tuserchan* membership)
{
    line += user->away.empty() ? 'H' : 'G';
    if (operstatusvisible(asker, user)) line += '*';
    if (membership)
        if (const char status = memberstatuschar(membership->flags)) line += status;
    if (user->modes & umoded) line += 'd';
    if (isoper(asker)) {
        if (user->modes & umodei) line += 'i';
        if (user->modes & umodew) line += 'w';
        if (user->modes & umodes) line += 's';
        if (user->modes & umodeg) line += 'g';
    }
    if (user->flags & ufhosthidden) line += 'x';
    line += ' ';
}

void buildwholine(std::string& line, const tuser* asker, const tuser* user, const tuserchan* membership,
                  std::uint32_t flags)
{
    const bool extended = flags & whoflagextended;
    const bool hidden = hidesserver(asker, user);
    line.clear();
    appendreplyhead(line, asker, extended ? 1354 : 1352);
    line += ' ';
    if (flags & whofieldquerytype) appendcolumn(line, whoquerytype);
    if (flags & whofieldchannel) appendcolumn(line, membership ? std::string_view(membership->channel->name) : "*");
    if (flags & whofielduser) appendcolumn(line, getshownuser(user));
    if (flags & whofieldip)
        appendcolumn(line, addressvisible(asker, user) ? ipstr(user->ip) : std::string(hiddenaddress));
    if (flags & whofieldhost) appendcolumn(line, (flags & whoflagrealhost) ? user->host : getshownhost(user));
    if (flags & whofieldserver) {
        const bool known = user->server && user->server->user;
        appendcolumn(line, hidden  ? std::string_view(HeadInSandName)
                           : known ? std::string_view(user->server->user->name)
                                   : "*");
    }
    if (flags & whofieldnick) appendcolumn(line, user->name);
    if (flags & whofieldflags) appendflags(line, asker, user, membership);
    if (!extended) line += ':';
    if (flags & whofieldhops) appendcolumn(line, hidden ? "3" : inttostr(user->hops));
    if (flags & whofieldidle) {
        const bool shown = islocal(user) && (!HeadInSand || user == asker || haspriv(asker, privseehidden));
        appendcolumn(line, shown ? inttostr(irctime - user->lastmsg) : "0");
    }
    if (flags & whofieldaccount) appendcolumn(line, user->account.empty() ? "0" : std::string_view(user->account));
    if (flags & whofieldreal) {
        if (extended) line += ':';
        line += user->realname;
    }
}

// The query type: the decimal digits among the first three characters.
std::string querytypeof(std::string_view text)
{
    std::string digits;
    for (char c : text.substr(0, 3))
        if (c >= '0' && c <= '9') digits += c;
    return digits.empty() ? std::string("0") : digits;
}

}  // namespace

void setnamesmark(tuser* user)
{
    if (isnamesmarked(user)) return;
    setflags(user->flags, ufnamesmark);
    examined.push_back(user);
}

bool isnamesmarked(const tuser* user) { return (user->flags & ufnamesmark) != 0; }

void sendwhoreply(tuser* asker, tuser* user, tchannel* channel, std::string_view mask, std::uint32_t flags,
                  bool onchannel)
{
    if (!isclient(user) || isnamesmarked(user)) return;
    setnamesmark(user);
    if ((flags & whoflagoper) && !operstatusvisible(asker, user)) return;
    const bool visible = onchannel || (flags & whoflagall) || user == asker || ircequal(mask, user->name);
    if ((user->modes & umodei) && !visible) return;
    if (!usermatches(asker, user, mask, flags)) return;
    if (user->flags & ufwhomark) return;
    setflags(user->flags, ufwhomark);
    listed.push_back(user);

    const tuserchan* membership = channel ? finduserchan(user, channel) : shownmembership(asker, user);
    buildwholine(wholine, asker, user, membership, flags);
    sendline(asker, wholine);
    ++whocount;
}

void whochannel(tuser* asker, tchannel* channel, std::string_view mask, std::uint32_t flags)
{
    const bool onchannel = ismember(asker, channel);
    if (!onchannel && (chanissecret(channel) || chanisprivate(channel)) && !(flags & whoflagall)) return;
    for (tuserchan* m = channel->members; m && !limitpassed(); m = nextmember(m))
        if (canseemembership(asker, m)) sendwhoreply(asker, m->user, channel, mask, flags, onchannel);
}

void whouserchannels(tuser* asker, std::string_view mask, std::uint32_t flags)
{
    for (tuserchan* m = asker->channels; m && !limitpassed(); m = nextchannelof(m))
        whochannel(asker, m->channel, mask, flags);
}

void cmdwho(tuser*, tuser* source, int count, const tparams& params)
{
    // 1. The mask list.
    std::string_view masks = count == 4 ? std::string_view(params[3]) : count >= 2 ? std::string_view(params[1]) : "";
    if (masks.empty() || masks == "0") masks = "*";

    // 2. Flag text, field text and query type.
    std::string_view flagtext = count >= 3 ? std::string_view(params[2]) : "";
    std::string_view fieldtext;
    if (const std::size_t percent = flagtext.find('%'); percent != std::string_view::npos) {
        fieldtext = flagtext.substr(percent + 1);
        flagtext = flagtext.substr(0, percent);
    }
    whoquerytype.clear();
    if (const std::size_t comma = fieldtext.find(','); comma != std::string_view::npos) {
        whoquerytype = querytypeof(fieldtext.substr(comma + 1));
        fieldtext = fieldtext.substr(0, comma);
    } else {
        whoquerytype.assign(1, '0');  // not = "0": g++ 12 warns falsely (-Wrestrict)
    }

    // 3. Query flags.
    std::uint32_t flags = 0;
    for (char c : flagtext) flags |= flagbit(c);
    if (HeadInSand && !haspriv(source, privseehidden)) clearflags(flags, whoflagserver);
    if (!isoper(source)) clearflags(flags, whoflagall | whoflagrealhost);
    if (!(flags & whoflagmatchmask)) flags |= whoflagdefaultmatch;

    // 4. Columns and the limit.
    std::uint32_t fields = 0;
    for (char c : fieldtext) fields |= fieldbit(c);
    if (fields) {
        flags |= whoflagextended;
        wholimit = extendedbudget / (4 + std::popcount(fields));
    } else {
        fields = whofieldsclassic;
        wholimit = classiclimit;
    }

    // 5. A whole channel is listed whatever its size.
    if (const tchannel* channel = findnamedchannel(source, masks)) wholimit = channel->membercount;
    if (wholimit < 1) wholimit = 1;
    if (isoper(source) && OperNoWhoLimit) wholimit = std::numeric_limits<std::int32_t>::max();

    // 6-7. Every mask of the list.
    flags |= fields;
    whocount = 0;
    {
        const twhoscope scope;
        int usermasksleft = usermaskbudget;
        std::size_t pos = 0;
        for (std::string mask = nexttoken(masks, ',', pos); !mask.empty() && !limitpassed();
             mask = nexttoken(masks, ',', pos)) {
            // A user skipped for one mask may still be listed for the next;
            // ufwhomark alone lasts the whole command.
            clearnamesmarks();
            const std::string upper = ircupper(mask);
            compilemask(whopremask, upper);
            parsebanmask(whobanmask, mask);

            if (tchannel* channel = findnamedchannel(source, mask)) {
                whochannel(source, channel, "*", flags);
                continue;
            }
            if (--usermasksleft == 0) break;
            whouserchannels(source, upper, flags);
            for (tlinklist* n = userlist; n && !limitpassed(); n = n->next)
                sendwhoreply(source, static_cast<tuser*>(n), nullptr, upper, flags, false);
        }
    }

    // 8-9.
    sendnumeric(source, 315, masks);
    if (limitpassed()) sendnumeric(source, 416, "WHO");
}
