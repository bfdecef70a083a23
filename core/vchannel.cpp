/*
 * Keeps the server's channels, the memberships linking users to channels, their invites and their
 * ban lists. newchannel puts a record at the head of channellist and setchannelname files it in
 * channelhash under its upper-cased name. adduserchan and deluserchan keep each membership in the
 * user's list, the channel's list, the local-member list for local users and the per-link
 * counters, and deluserchan destroys a channel its last member leaves. tchannel::destroy takes
 * members, bans, invites and the hash entry down in a fixed order before freeing itself. isbanned
 * caches its answer in the membership flags, and clearbancache or clearuserbancache must run
 * whenever that answer may change.
 */
#include "core/vchannel.h"

#include <array>
#include <utility>

#include "core/vchanmode.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vlog.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"

tchannel* channellist = nullptr;
thashtable channelhash;
std::int32_t channelcount = 0;
bool keepemptychannels = false;

namespace {

// A user without a server record counts under slot 0.
std::int32_t slotofserver(const tuser* user) { return user->server ? user->server->slot : 0; }

// The user's first invite for the channel.
tinvite* findinvite(const tuser* user, const tchannel* channel)
{
    // Walks the user's own invite list through the first links and returns the first invite for
    // the channel.
    for (tlinklist* n = user->invites; n; n = n->next) {
        auto* inv = static_cast<tinvite*>(n);
        if (inv->channel == channel) return inv;
    }
    return nullptr;
}

// Unlinks, frees and decrements bancount in one step, so the count stays equal to the list length;
// the caller must not touch ban afterwards.
void unlinkban(tchannel* channel, tban* ban)
{
    linklistdel(channel->bans, ban);
    delete ban;
    --channel->bancount;
}

// The common part of both name checks: the prefix and the length.
bool channelnameshape(std::string_view name)
{
    return !name.empty() && name.size() <= static_cast<std::size_t>(ChanNameLen) && ischanprefix(name[0]);
}

bool isalwaysbadchannelchar(unsigned char c) { return c == 7 || c == ',' || c == 0 || c == ' '; }

// Built once at start-up; 0xD7 is skipped, so 0xC9 becomes 0xE9 but 0xD7 stays 0xD7.
const std::array<unsigned char, 256> channamemaptable = [] {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const bool capital = (i >= 0xC0 && i <= 0xD6) || (i >= 0xD8 && i <= 0xDE);
        t[static_cast<std::size_t>(i)] = static_cast<unsigned char>(capital ? i + 0x20 : i);
    }
    return t;
}();

}  // namespace

// ---- Channels --------------------------------------------------------------

tchannel* newchannel()
{
    auto* c = new tchannel;
    linklistadd(channellist, c);
    ++channelcount;
    return c;
}

void setchannelname(tchannel* channel, const std::string& name)
{
    // The old entry must go while name still holds the old text, because its key is derived from
    // that name; otherwise the old key would keep pointing at this channel.
    if (channel->flags & cfinhash) hashremove(channelhash, ircupper(channel->name), channel);
    channel->name = name;
    // A nameless channel has no hash entry, and destroy relies on this to leave the hash.
    if (name.empty()) {
        clearflags(channel->flags, cfinhash);
    } else {
        hashadd(channelhash, ircupper(name), channel);
        setflags(channel->flags, cfinhash);
    }
}

// No Latin-1 mapping here, unlike findnamedchannel for local clients.
tchannel* findchannel(std::string_view name) { return static_cast<tchannel*>(hashfind(channelhash, ircupper(name))); }

void channamemap(std::string& name)
{
    for (char& c : name) c = static_cast<char>(channamemaptable[static_cast<unsigned char>(c)]);
}

tchannel* findnamedchannel(const tuser* source, std::string_view name)
{
    std::string key = ircupper(name);
    // The case mapping leaves bytes above 127 alone, so mapping the key
    // gives the key of the mapped name.
    if (source && islocal(source) && isclient(source)) channamemap(key);
    return static_cast<tchannel*>(hashfind(channelhash, key));
}

void tchannel::destroy()
{
    // cfdying is set before any member is removed, so the destroy that deluserchan starts on an
    // emptied channel sees the flag and returns instead of freeing the record twice.
    if (flags & cfdying) return;
    setflags(flags, cfdying);
    // Changes still collected for this channel go out while it has members.
    modebufchanneldying(this);
    while (members) deluserchan(members->user, this, members);
    // The hook runs once members are gone but while the name, bans and invites still exist.
    if (hooks.listchanneldeleted) hooks.listchanneldeleted(this);
    while (bans) unlinkban(this, bans);
    while (invites) delinvite(invites->user, this, invites);
    setchannelname(this, std::string());
    linklistdel(channellist, this);
    --channelcount;
    // The record is freed here; callers must not use the pointer after destroy returns.
    delete this;
}

bool validchannelname(std::string_view name)
{
    if (!channelnameshape(name)) return false;
    for (std::size_t i = 1; i < name.size(); ++i)
        if (isalwaysbadchannelchar(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

bool validnewchannelname(std::string_view name)
{
    if (!channelnameshape(name)) return false;
    for (std::size_t i = 1; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        // Example: "#a b" fails either way, while "#a\tb" (tab, below "!") fails only without
        // RelaxedChannelChars; bytes above 127 pass, since c is unsigned.
        if (RelaxedChannelChars ? isalwaysbadchannelchar(c) : (c == ',' || c < '!')) return false;
    }
    return true;
}

void freeemptychannels()
{
    // Channels are kept while any server is still bursting.
    if (burstingservers > 0) return;
    for (tchannel* c = channellist; c;) {
        // The next pointer is read first because destroy frees c.
        tchannel* next = nextchannel(c);
        if (c->membercount <= 0) c->destroy();
        c = next;
    }
}

bool serverjointimestamp(tchannel* channel, bool created, std::int64_t ts)
{
    if (created) channel->creationts = ts > 0 ? ts : remotejoints;
    // A line without a timestamp never wins: that is what lowered channels to 0.
    bool deop = ts <= 0 || (channel->creationts != remotejoints && (channel->creationts < ts || ts < irctime - 3600));
    if (!deop) channel->creationts = ts;
    return deop;
}

// ---- Memberships -----------------------------------------------------------

tuserchan* adduserchan(tuser* user, tchannel* channel)
{
    auto* m = new tuserchan;
    m->channel = channel;
    m->user = user;
    linklistadd(user->channels, m);
    linklistadd2(channel->members, m);
    ++user->chancount;
    ++channel->membercount;
    if (islocal(user)) {
        auto* node = new tlocalmember;
        node->p = user;
        node->membership = m;
        m->localnode = node;
        linklistadd(channel->localmembers, node);
    }
    // Users in mode d are left out of the per-link counters; deluserchan subtracts under the same
    // test so the counts stay balanced.
    if (!(user->modes & umoded)) addlinkcount(channel, slotofserver(user), 1);
    return m;
}

void deluserchan(tuser* user, tchannel* channel, tuserchan* membership)
{
    // With no membership given it is looked up; with none found nothing changes.
    if (!membership) membership = finduserchan(user, channel);
    if (!membership) return;
    if (membership->localnode) {
        linklistdel(channel->localmembers, membership->localnode);
        delete membership->localnode;
        membership->localnode = nullptr;
    }
    // A hidden member leaving lowers hiddencount and recomputes +d; once the server runs, the
    // change is queued to local clients with this server as source, else it is applied without
    // queueing.
    if (membership->flags & mfhidden) {
        clearflags(membership->flags, mfhidden);
        --channel->hiddencount;
        if (serverstarted && me) {
            modebufbegin(me, channel, modebuftoclients);
            updatehiddenmode(channel, true);
            modebufend(false);
        } else {
            updatehiddenmode(channel, false);
        }
    }
    linklistdel(user->channels, membership);
    linklistdel2(channel->members, membership);
    delete membership;
    --user->chancount;
    --channel->membercount;
    if (!(user->modes & umoded)) addlinkcount(channel, slotofserver(user), -1);
    // cfdying keeps destroy's own member loop from starting a second destroy.
    if (channel->membercount <= 0 && !keepemptychannels && !(channel->flags & cfdying)) channel->destroy();
}

tuserchan* finduserchan(const tuser* user, const tchannel* channel)
{
    if (!user || !channel) return nullptr;
    // Example: a user in 3 channels and a channel of 500 members: the user's 3 memberships are
    // walked.
    if (user->chancount <= channel->membercount) {
        for (tuserchan* m = user->channels; m; m = nextchannelof(m))
            if (m->channel == channel) return m;
    } else {
        for (tuserchan* m = channel->members; m; m = nextmember(m))
            if (m->user == user) return m;
    }
    return nullptr;
}

namespace {

bool memberhas(const tuser* user, const tchannel* channel, const tuserchan* membership, std::uint32_t bits)
{
    if (!membership) membership = finduserchan(user, channel);
    // True when the membership holds any of the given bits; a missing membership is false.
    return membership && (membership->flags & bits) != 0;
}

}  // namespace

bool ischanop(const tuser* user, const tchannel* channel, const tuserchan* membership)
{
    return memberhas(user, channel, membership, mfop);
}

bool ischanoporhalfop(const tuser* user, const tchannel* channel, const tuserchan* membership)
{
    return memberhas(user, channel, membership, mfop | mfhalfop);
}

bool haschanprivs(const tuser* user, const tchannel* channel, const tuserchan* membership)
{
    return memberhas(user, channel, membership, mfop | mfhalfop | mfvoice);
}

void addlinkcount(tchannel* channel, std::int32_t slot, std::int32_t delta)
{
    // Slots outside 0..channellinkslots-1 are ignored.
    if (!channel || slot < 0 || slot >= channellinkslots) return;
    std::int32_t value = channel->linkcounts[slot];
    // Once at the ceiling a counter is frozen, even against negative deltas: 32759 plus 5 is
    // clamped to 32760 and stays there.
    if (value >= linkcountceiling) return;
    value += delta;
    if (value > linkcountceiling) value = linkcountceiling;
    // The floor keeps the value inside std::int16_t.
    if (value < -32768) value = -32768;
    channel->linkcounts[slot] = static_cast<std::int16_t>(value);
}

void removeuserfromchannels(tuser* user)
{
    while (user->channels) deluserchan(user, user->channels->channel, user->channels);
    while (user->invites) delinvite(user, user->invites->channel, user->invites);
}

// ---- Invites ---------------------------------------------------------------

void addinvite(tuser* user, tchannel* channel)
{
    auto* inv = new tinvite;
    inv->user = user;
    inv->channel = channel;
    linklistadd(user->invites, inv);
    linklistadd2(channel->invites, inv);
}

void delinvite(tuser* user, tchannel* channel, tinvite* invite)
{
    if (!invite) invite = findinvite(user, channel);
    if (!invite) return;
    // The invite's own user and channel are used, not the parameters, so a passed invite leaves
    // its actual lists.
    linklistdel(invite->user->invites, invite);
    linklistdel2(invite->channel->invites, invite);
    delete invite;
}

bool isinvited(const tuser* user, const tchannel* channel) { return findinvite(user, channel) != nullptr; }

// ---- Bans ------------------------------------------------------------------

tban* findban(const tchannel* channel, std::string_view mask)
{
    // Compares mask text only; coverage between masks is findcoveringban's job.
    for (tban* b = channel->bans; b; b = nextban(b))
        if (ircequal(b->mask, mask)) return b;
    return nullptr;
}

tban* findcoveringban(const tchannel* channel, const std::string& mask)
{
    // The candidate is parsed once, outside the loop.
    tbanmask parsed = parsebanmask(mask);
    for (tban* b = channel->bans; b; b = nextban(b))
        if (banmaskmatch(b->parsed, parsed)) return b;
    return nullptr;
}

void delban(tchannel* channel, tban* ban) { unlinkban(channel, ban); }

bool addban(tuser* source, tchannel* channel, const std::string& mask, bool setterisserver)
{
    // A covered mask is refused silently; no numeric is sent.
    if (findcoveringban(channel, mask)) return false;

    auto* ban = new tban;
    parsebanmask(ban->parsed, mask);

    // The limit counts the list as it will be once the narrower bans are
    // gone, and is checked before any of them is touched.
    std::int32_t covered = 0;
    for (tban* b = channel->bans; b; b = nextban(b))
        if (banmaskmatch(ban->parsed, b->parsed)) ++covered;
    // A source behind a server link is judged by that server and is exempt from MaxBans. Example:
    // MaxBans 45, 45 bans, the new mask covers 2: 43 remain, so it is added.
    const tuser* route = source->route ? source->route : source;
    if (!isserver(route) && channel->bancount - covered >= MaxBans) {
        sendnumeric(source, 478, channel->name + " " + mask);
        delete ban;
        return false;
    }

    // Every "-b" for a removed narrower ban goes out through this buffer with source as sender.
    modebufbegin(source, channel, modebuftoclients);
    for (tban* b = channel->bans; b;) {
        // The next ban is read first because unlinkban frees b.
        tban* next = nextban(b);
        if (banmaskmatch(ban->parsed, b->parsed)) {
            modebufparammode(0, false, 'b', b->mask);
            unlinkban(channel, b);
        }
        b = next;
    }

    const tuser* setter = source;
    // With setterisserver, the source's server user is named when one is known.
    if (setterisserver && source->server && source->server->user) setter = source->server->user;
    setter = shownsender(setter);
    ban->mask = mask;
    ban->setter = setter->name;
    ban->time = irctime;
    linklistadd(channel->bans, ban);
    ++channel->bancount;
    modebufend(false);
    return true;
}

bool isbanned(const tuser* user, tchannel* channel, tuserchan* membership)
{
    // A valid cached answer skips the ban walk entirely.
    if (membership && (membership->flags & mfbancached)) return (membership->flags & mfbanned) != 0;
    bool banned = false;
    if (channel->bans) {
        tbanmask_user target;
        makeuserbantarget(target, user);
        for (tban* b = channel->bans; b; b = nextban(b)) {
            if (matchuserbantarget(b->parsed, target, b->mask)) {
                banned = true;
                break;
            }
        }
    }
    // The answer is cached only when a membership was given; outsiders are checked afresh every
    // time.
    if (membership) {
        setflags(membership->flags, mfbancached);
        if (banned)
            setflags(membership->flags, mfbanned);
        else
            clearflags(membership->flags, mfbanned);
    }
    return banned;
}

void clearbancache(tchannel* channel)
{
    // Clearing mfbancached makes the next isbanned walk the bans again.
    for (tuserchan* m = channel->members; m; m = nextmember(m)) clearflags(m->flags, mfbanned | mfbancached);
}

void clearuserbancache(tuser* user)
{
    for (tuserchan* m = user->channels; m; m = nextchannelof(m)) clearflags(m->flags, mfbanned | mfbancached);
}

// ---- Predicates ------------------------------------------------------------

bool canseechannel(const tuser* user, const tchannel* channel)
{
    return !(channel->modes & (cmodes | cmodep)) || ismember(user, channel);
}

bool canseemembership(const tuser* asker, const tuserchan* membership)
{
    return !(membership->flags & mfhidden) || asker == membership->user || isoper(asker) ||
           ischanop(asker, membership->channel);
}

// Only local users are checked against bans; remote users were checked by
// their own server.
bool cansendtochan(const tuser* user, tchannel* channel, tuserchan* membership)
{
    // Before me exists, nobody may speak in a "&" channel.
    if ((channel->flags & cflocal) && (!me || user->server != me->server)) return false;
    if (isservice(user) || isserver(user)) return true;
    if (!membership) membership = finduserchan(user, channel);
    if (!membership) {
        if (channel->modes & (cmodem | cmoden)) return false;
        // An outsider may speak only without +m and +n, and a local one only while not banned.
        return !islocal(user) || !isbanned(user, channel, nullptr);
    }
    // Op, halfop or voice outranks +m and bans.
    if (membership->flags & (mfop | mfhalfop | mfvoice)) return true;
    if (channel->modes & cmodem) return false;
    return !islocal(user) || !isbanned(user, channel, membership);
}

bool sharechannel(const tuser* a, const tuser* b)
{
    if (!a || !b) return false;
    // The walk goes over whichever user has fewer channels.
    if (a->chancount > b->chancount) std::swap(a, b);
    for (tuserchan* m = a->channels; m; m = nextchannelof(m))
        if (ismember(b, m->channel)) return true;
    return false;
}
