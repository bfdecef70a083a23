// Channels: the channel records and their name hash, the memberships that
// join users to channels (per-member modes, the delayed-join hidden state and
// a cached ban result), the ban lists, the pending invites, and the rules the
// command handlers ask: may this user speak here, is this user banned, may
// this user see the channel.
//
// Ownership: channellist owns every channel; a channel is made by newchannel
// and ended only by tchannel::destroy. A channel owns its memberships, its
// local-member nodes, its bans and its invites. A membership and an invite
// sit in two lists at once (the user's and the channel's) and are freed by
// deluserchan and delinvite. channelhash only points at channels; users are
// never owned here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vbanmask.h"
#include "core/vsearchtree.h"
#include "eventloop/vlinklist.h"

class tuser;
class tchannel;
class tlocalmember;

// ---- Channel mode bits (tchannel::modes); letters and rules live with the modes

constexpr std::uint32_t cmodei = 0x1;     // invite only
constexpr std::uint32_t cmodem = 0x2;     // moderated
constexpr std::uint32_t cmoden = 0x4;     // no messages from outside
constexpr std::uint32_t cmodep = 0x8;     // private
constexpr std::uint32_t cmodes = 0x10;    // secret
constexpr std::uint32_t cmodet = 0x20;    // only channel operators set the topic
constexpr std::uint32_t cmoder = 0x40;    // only users with an account may join
constexpr std::uint32_t cmodec = 0x80;    // no colours
constexpr std::uint32_t cmodeC = 0x100;   // no CTCP
constexpr std::uint32_t cmodeu = 0x200;   // no part and quit reasons
constexpr std::uint32_t cmodeN = 0x400;   // no channel notices
constexpr std::uint32_t cmodeD = 0x800;   // delayed join
constexpr std::uint32_t cmoded = 0x1000;  // hidden members remain (server-set, local only)

// ---- Channel flags (tchannel::flags) ---------------------------------------

constexpr std::uint32_t cfdying = 0x10000;   // being destroyed
constexpr std::uint32_t cflocal = 0x40000;   // a "&" channel, never told to other servers
constexpr std::uint32_t cfinhash = 0x80000;  // name entered in channelhash

// ---- Membership flags (tuserchan::flags) -----------------------------------

constexpr std::uint32_t mfvoice = 0x1;
constexpr std::uint32_t mfop = 0x2;
constexpr std::uint32_t mfhalfop = 0x4;
constexpr std::uint32_t mfbanned = 0x100;     // cached ban result: banned
constexpr std::uint32_t mfbancached = 0x200;  // the cached result is valid
constexpr std::uint32_t mfhidden = 0x400;     // delayed-join member not yet shown

// A per-link member counter that reaches this value stays there.
constexpr std::int32_t linkcountceiling = 32760;
constexpr int channellinkslots = 32;

// Longest ban mask kept, after completion to nick!user@host.
constexpr std::size_t maxbanlen = 67;

// ---- Records ---------------------------------------------------------------

// One membership. First links: the user's tuser::channels; second links: the
// channel's tchannel::members. Owned by its channel.
class tuserchan : public tlinklist2 {
public:
    tchannel* channel = nullptr;        // not owned
    tuser* user = nullptr;              // not owned
    std::uint32_t flags = 0;            // mf... bits
    tlocalmember* localnode = nullptr;  // in tchannel::localmembers; local users only
};

// A node of tchannel::localmembers: p is the member's tuser; the node also
// points back at its membership, so fan-out reads the member's flags without
// a lookup.
class tlocalmember : public tplinklist {
public:
    tuserchan* membership = nullptr;  // not owned
    tuser* user() const { return static_cast<tuser*>(p); }
};

class tban : public tlinklist {
public:
    std::string mask;       // the mask text as set
    std::int64_t time = 0;  // network time when set
    std::string setter;     // name of who set it
    tbanmask parsed;
};

// One pending invite. First links: tuser::invites; second: tchannel::invites.
class tinvite : public tlinklist2 {
public:
    tuser* user = nullptr;        // not owned
    tchannel* channel = nullptr;  // not owned
};

class tchannel : public tthing {
public:
    // tthing::name: the channel name as first created (case kept).
    std::uint32_t modes = 0;       // cmode... bits
    std::uint32_t flags = 0;       // cf... bits
    std::int32_t limit = 0;        // +l, 0 = none
    std::string key;               // +k, empty = none
    tuserchan* members = nullptr;  // through their second links, newest first
    tban* bans = nullptr;          // newest first
    std::int32_t bancount = 0;
    std::string topic;
    std::string topicsetter;
    std::int64_t topictime = 0;
    tlocalmember* localmembers = nullptr;
    std::int32_t membercount = 0;
    std::int32_t hiddencount = 0;  // memberships with mfhidden
    std::int64_t creationts = 0;
    tinvite* invites = nullptr;  // through their second links
    // Per link slot: members whose server lies behind it (mode d not counted).
    std::array<std::int16_t, channellinkslots> linkcounts{};

    // Removes every member, ban and invite, the hash entry and the record
    // itself; the channel is freed on return. A second call while the first
    // runs does nothing.
    void destroy();

private:
    friend tchannel* newchannel();
    tchannel() = default;
    ~tchannel() override = default;
};

// List walks: the channel side of a membership and of an invite uses the
// second pair of links.
inline tuserchan* nextmember(const tuserchan* m) { return static_cast<tuserchan*>(m->next2); }
inline tuserchan* nextchannelof(const tuserchan* m) { return static_cast<tuserchan*>(m->next); }
inline tlocalmember* nextlocal(const tlocalmember* n) { return static_cast<tlocalmember*>(n->next); }
inline tban* nextban(const tban* b) { return static_cast<tban*>(b->next); }
inline tchannel* nextchannel(const tchannel* c) { return static_cast<tchannel*>(c->next); }

// ---- Global state ----------------------------------------------------------

extern tchannel* channellist;   // every channel, newest first (owned)
extern thashtable channelhash;  // upper-cased names
extern std::int32_t channelcount;
// While set, removing the last member does not destroy a channel.
extern bool keepemptychannels;

// ---- Channels --------------------------------------------------------------

// A nameless, empty channel at the head of channellist. The caller sets the
// name (setchannelname) and the timestamp.
tchannel* newchannel();
// Renames, keeping channelhash in step; an empty name leaves the hash.
void setchannelname(tchannel* channel, const std::string& name);
tchannel* findchannel(std::string_view name);
// Channel names from clients keep Latin-1 letters in small form: the bytes
// 0xC0..0xD6 and 0xD8..0xDE become 0x20 higher, in place. JOIN stores new
// channels under the mapped name.
void channamemap(std::string& name);
// The channel a command parameter names: from a client of this server the
// name is mapped first, so every command finds the channel JOIN made; from
// server links it is looked up as it came.
tchannel* findnamedchannel(const tuser* source, std::string_view name);

inline bool ischanprefix(char c) { return c == '#' || c == '&'; }
// An existing channel's name: "#" or "&", at most ChanNameLen bytes, none of
// BEL, comma, NUL or blank after the prefix.
bool validchannelname(std::string_view name);
// A name for a new channel: as above, and without RelaxedChannelChars no
// comma and no byte below "!" at all.
bool validnewchannelname(std::string_view name);

// Destroys every channel left without members, once no server is bursting.
void freeemptychannels();

// The stamp of a channel made by a server JOIN that carries no timestamp.
constexpr std::int64_t remotejoints = 1270080000;
// The timestamp rule of a server JOIN or CREATE for one channel (created:
// the line just made it). A new channel takes ts, or remotejoints when ts is
// 0 or less, so it never ends with 0. Returns deop: the line's timestamp is
// newer than the channel's, older than an hour before the network time, or
// missing, and then the channel keeps its timestamp; otherwise the channel
// takes ts.
bool serverjointimestamp(tchannel* channel, bool created, std::int64_t ts);

// ---- Memberships (user first, then channel) --------------------------------

// Adds a membership without flags; the caller sets them afterwards.
tuserchan* adduserchan(tuser* user, tchannel* channel);
// Removes the membership (looked up when null; nothing when there is none);
// an emptied channel is destroyed unless keepemptychannels is set.
void deluserchan(tuser* user, tchannel* channel, tuserchan* membership = nullptr);
// Walks the shorter of the two lists; null when either argument is null.
tuserchan* finduserchan(const tuser* user, const tchannel* channel);
inline bool ismember(const tuser* user, const tchannel* channel) { return finduserchan(user, channel) != nullptr; }
bool ischanop(const tuser* user, const tchannel* channel, const tuserchan* membership = nullptr);
bool ischanoporhalfop(const tuser* user, const tchannel* channel, const tuserchan* membership = nullptr);
bool haschanprivs(const tuser* user, const tchannel* channel, const tuserchan* membership = nullptr);
// Adds delta to a link slot's member counter while it is below
// linkcountceiling; a counter that reached it stays there.
void addlinkcount(tchannel* channel, std::int32_t slot, std::int32_t delta);

// Removes every membership and every invite of a user (its exit).
void removeuserfromchannels(tuser* user);

// ---- Invites ---------------------------------------------------------------

void addinvite(tuser* user, tchannel* channel);
// Removes invite, or with null the user's first invite for the channel.
void delinvite(tuser* user, tchannel* channel, tinvite* invite = nullptr);
bool isinvited(const tuser* user, const tchannel* channel);

// ---- Bans ------------------------------------------------------------------

// The first ban whose text equals mask through the IRC case mapping.
tban* findban(const tchannel* channel, std::string_view mask);
// The first ban whose parsed mask covers the parsed mask text.
tban* findcoveringban(const tchannel* channel, const std::string& mask);
// Adds a ban set by source (with setterisserver, the source's server is
// named as setter). Nothing is added when an existing ban covers it. The
// narrower bans it covers are removed (queued "-b" for local clients) only
// once the add is certain; from a client a full list answers 478 and removes
// nothing. The caller queues the "+b". True when added.
bool addban(tuser* source, tchannel* channel, const std::string& mask, bool setterisserver);
// Unlinks and frees one ban of the channel.
void delban(tchannel* channel, tban* ban);
// Whether a user matches a ban; cached in membership when given.
bool isbanned(const tuser* user, tchannel* channel, tuserchan* membership = nullptr);
void clearbancache(tchannel* channel);
void clearuserbancache(tuser* user);

// ---- Predicates ------------------------------------------------------------

inline bool chanissecret(const tchannel* c) { return (c->modes & cmodes) != 0; }
inline bool chanisprivate(const tchannel* c) { return (c->modes & cmodep) != 0; }
inline bool chanismoderated(const tchannel* c) { return (c->modes & cmodem) != 0; }
inline bool chanisnoexternal(const tchannel* c) { return (c->modes & cmoden) != 0; }
// Neither +s nor +p, or the user is a member.
bool canseechannel(const tuser* user, const tchannel* channel);
// A hidden (delayed-join) membership is shown only to its own user, to
// operators and to the channel's operators; any other membership to all.
bool canseemembership(const tuser* asker, const tuserchan* membership);
// May the user speak in the channel: services and servers always; never a
// user of another server in a "&" channel; outsiders not on +n or +m; members
// without o, h or v not on +m; local users only while not banned.
bool cansendtochan(const tuser* user, tchannel* channel, tuserchan* membership = nullptr);
// The character of a membership's highest status: "@" (+o), "%" (+h), "+"
// (+v), or 0 for none.
constexpr char memberstatuschar(std::uint32_t flags)
{
    return (flags & mfop) ? '@' : (flags & mfhalfop) ? '%' : (flags & mfvoice) ? '+' : 0;
}
// a and b share a channel, hidden memberships included.
bool sharechannel(const tuser* a, const tuser* b);
