// Users: every entity a line can come from or go to is one tuser record: a
// registered client (local or remote), a server (this one, a direct link or
// one behind a link) and a local connection still registering.
//
// Ownership: every tuser sits in userlist, which owns it. A record is made
// only by tuser::create and ended only by destroyuser (the whole exit of a
// client or server). nickhash points at records without owning them; a
// user owns its silence entries and its LIST in progress. Pointers to
// servers, channels, connections and other users are non-owning, except that
// a server's own tserver record is freed by that server's exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/vbanmask.h"
#include "core/vsearchtree.h"
#include "eventloop/ipaddr.h"
#include "eventloop/vlinklist.h"

class tserver;
class tuserchan;
class tinvite;
class tlistinprogress;
class tipcheck;

// ---- User flags (tuser::flags) ---------------------------------------------

constexpr std::uint32_t ufnickgiven = 0x1;         // NICK received during registration
constexpr std::uint32_t ufusergiven = 0x2;         // USER received during registration
constexpr std::uint32_t ufidentdone = 0x4;         // ident lookup finished or not wanted
constexpr std::uint32_t ufdnsdone = 0x8;           // host lookup finished or not wanted
constexpr std::uint32_t ufpongdone = 0x10;         // registration PONG with the right cookie
constexpr std::uint32_t ufuseridchecked = 0x40;    // user name checked once at registration
constexpr std::uint32_t ufnoserverquit = 0x100;    // other servers know: no Q line on exit
constexpr std::uint32_t uflocal = 0x400;           // has a connection on this server
constexpr std::uint32_t ufserver = 0x800;          // the record stands for a server
constexpr std::uint32_t ufregistered = 0x1000;     // a registered client
constexpr std::uint32_t ufdestroying = 0x2000;     // the exit is running
constexpr std::uint32_t ufnoclosingtext = 0x8000;  // quit by itself: no closing text
constexpr std::uint32_t ufpingsent = 0x10000;      // a PING awaits its answer
constexpr std::uint32_t ufoutgoing = 0x20000;      // outgoing server connection of ours
constexpr std::uint32_t ufreading = 0x40000;       // input lines are processed
constexpr std::uint32_t ufforwarddns = 0x80000;    // host lookup in its forward phase
constexpr std::uint32_t uflinkclosing = 0x100000;  // closing text done, socket closed
constexpr std::uint32_t ufnamesmark = 0x200000;    // temporary mark of NAMES and WHO
constexpr std::uint32_t ufinprocess = 0x400000;    // inside the line processing loop
constexpr std::uint32_t ufhosthidden = 0x800000;   // a virtual host or user is in force
constexpr std::uint32_t ufinhash = 0x1000000;      // the name is entered in nickhash
constexpr std::uint32_t ufnopenalty = 0x2000000;   // lines cost no flood time
constexpr std::uint32_t ufwhomark = 0x4000000;     // temporary mark: listed by WHO

// ---- User mode bits (tuser::modes); letters and rules live with the modes --

constexpr std::uint32_t umodei = 0x1;    // invisible
constexpr std::uint32_t umodeo = 0x2;    // global operator
constexpr std::uint32_t umodew = 0x4;    // wallops
constexpr std::uint32_t umodes = 0x8;    // server notices
constexpr std::uint32_t umodek = 0x10;   // network service
constexpr std::uint32_t umoded = 0x20;   // deaf
constexpr std::uint32_t umodeg = 0x40;   // desynch notices
constexpr std::uint32_t umodeO = 0x80;   // local operator
constexpr std::uint32_t umodex = 0x100;  // hidden host
constexpr std::uint32_t umodeh = 0x200;  // host set with SETHOST
constexpr std::uint32_t umodeR = 0x400;  // private messages from accounts only

// ---- Privilege bits (haspriv) ----------------------------------------------

constexpr std::uint32_t privkilllocal = 0x2;
constexpr std::uint32_t privrehash = 0x4;
constexpr std::uint32_t privrestart = 0x8;
constexpr std::uint32_t privdie = 0x10;
constexpr std::uint32_t privoverridelocal = 0x20;
constexpr std::uint32_t privoverride = 0x40;
constexpr std::uint32_t privkill = 0x80;
constexpr std::uint32_t privopmode = 0x200;
constexpr std::uint32_t privsvsjoin = 0x2000;
constexpr std::uint32_t privsvsnick = 0x8000;
constexpr std::uint32_t privconnectremote = 0x20000;
constexpr std::uint32_t privconnect = 0x40000;
constexpr std::uint32_t privsquitlocal = 0x80000;
constexpr std::uint32_t privsquit = 0x100000;
constexpr std::uint32_t privgline = 0x200000;
constexpr std::uint32_t privglineremote = 0x400000;
constexpr std::uint32_t privglineforce = 0x800000;
constexpr std::uint32_t privlistsecret = 0x1000000;
constexpr std::uint32_t privshowasoper = 0x2000000;
constexpr std::uint32_t privseeopers = 0x4000000;
constexpr std::uint32_t privmasssend = 0x8000000;
constexpr std::uint32_t privseehidden = 0x10000000;
// Privileges inside this mask need mode o; all others mode o or O.
constexpr std::uint32_t privglobalopermask = 0x1D2AAD8;

// Longest real name kept from USER or an N line.
constexpr std::size_t realnamelen = 50;

// ---- Records ---------------------------------------------------------------

// One SILENCE mask of a user; owned by that user's silences list.
class tsilence : public tlinklist {
public:
    std::string mask;  // as given
    tbanmask parsed;
};

class tuser;

// A user's server-notice bits: read as a number, changed only through
// setsnomask, so that the users holding any bits are known without a walk.
class tsnomask {
public:
    operator std::uint32_t() const { return bits; }

private:
    friend void setsnomask(tuser* user, std::uint32_t mask);
    std::uint32_t bits = 0;
};

class tuser : public tthing {
public:
    // A new record with an empty name, all fields zero, a fresh ping cookie
    // (0..2147483647), at the head of userlist (which owns it).
    static tuser* create();

    // Renames the record, keeping nickhash in step: the old name leaves it,
    // a non-empty new name enters it. Every rename goes through here.
    void setnick(const std::string& newname);

    // tthing::name: the nick of a client, the name of a server.
    std::string username;    // at most 10 characters
    std::string numeric;     // P10 numeric in the form in use
    std::string host;        // real host name (or the address text)
    std::string virthost;    // shown instead of host; empty = none
    std::string virtuser;    // shown instead of username; empty = none
    std::string realname;    // at most realnamelen characters
    // The narrow fields are paired so that the record has no padding.
    tbinip ip;
    std::int32_t index = 0;     // slot in the server's client table
    std::uint32_t modes = 0;    // umode... bits
    tsnomask snomask;           // server-notice bits received with mode s
    tserver* server = nullptr;  // a client's server; a server's own record
    std::int32_t hops = 0;
    std::int32_t connindex = 0;  // connection slot; valid with uflocal or ufoutgoing
    std::int32_t chancount = 0;
    std::uint32_t flags = 0;        // uf... bits
    tuserchan* channels = nullptr;  // memberships (their user-side links)
    std::string away;               // empty = not away
    std::string quitreason;
    std::string password;         // given with PASS before registration
    std::int64_t signon = 0;      // network time of registration
    std::int64_t nickts = 0;      // nick timestamp
    std::int64_t lastmsg = 0;     // network time of the last message (idle time)
    tuser* route = nullptr;       // the directly connected user it is reached through
    std::string recvbuf;          // unprocessed input
    std::int32_t parsepos = 0;    // position in recvbuf
    std::int32_t pingcookie = 0;
    std::int64_t floodclock = 0;  // unix time (receive pacing)
    std::int64_t nickclock = 0;   // unix time (nick-change pacing)
    tlistinprogress* listing = nullptr;  // owned; freed by the exit
    tinvite* invites = nullptr;          // pending invites (user-side links)
    tsilence* silences = nullptr;        // owned
    tipcheck* ipcheck = nullptr;         // throttle record counted for this user
    tuser* killer = nullptr;             // who ended the user; null = this server
    std::string account;                 // set by services; empty = none

private:
    tuser() = default;
    ~tuser() override;  // frees what the record owns; run only by destroyuser
    friend void destroyuser(tuser* user);
};

// Sets user's notice bits; the record is in snomaskholders while it has any.
void setsnomask(tuser* user, std::uint32_t mask);
// The records with notice bits, in no particular order (not owned).
const std::vector<tuser*>& snomaskholders();

// Ends a user: the whole exit of a client, server or registering connection
// (closing text, release of the connection slot and its lookups, notices,
// WHOWAS, QUIT and SQUIT propagation, the netsplit of a server with every
// server and client behind it), then unlinks and frees the record. Callers
// set quitreason (and killer and flags such as ufnoserverquit or
// ufnoclosingtext) first. A second call while the exit runs does nothing.
// user is freed on return, and so may be other users (a server's clients).
void destroyuser(tuser* user);

// ---- Global state ----------------------------------------------------------

extern tuser* me;            // this server's record
extern tuser* userlist;      // every record, newest first
extern thashtable nickhash;  // client nicks and server names, upper-cased

extern std::int32_t globalusercount;   // registered clients on the network
extern std::int32_t localusercount;    // registered local clients
extern std::int32_t unknowncount;      // local connections still registering
extern std::int32_t opercount;         // users with mode o
extern std::int32_t invisiblecount;    // users with mode i
extern std::int32_t servercount;       // server records
extern std::int32_t localservercount;  // directly linked servers
extern std::int32_t connectioncount;   // local connections of every kind
extern std::int32_t maxconnections;
extern std::int32_t maxlocalusers;
extern std::int32_t maxglobalusers;

// ---- Predicates ------------------------------------------------------------

inline bool isclient(const tuser* u) { return (u->flags & ufregistered) != 0; }
inline bool isserver(const tuser* u) { return (u->flags & ufserver) != 0; }
inline bool isunregistered(const tuser* u) { return (u->flags & (ufserver | ufregistered)) == 0; }
inline bool islocal(const tuser* u) { return (u->flags & uflocal) != 0; }
inline bool isoutgoing(const tuser* u) { return (u->flags & ufoutgoing) != 0; }
inline bool isglobaloper(const tuser* u) { return (u->modes & umodeo) != 0; }
inline bool islocaloper(const tuser* u) { return (u->modes & umodeO) != 0; }
inline bool isoper(const tuser* u) { return (u->modes & (umodeo | umodeO)) != 0; }
inline bool isservice(const tuser* u) { return (u->modes & umodek) != 0; }
inline bool isoperorserver(const tuser* u) { return isoper(u) || isserver(u); }
inline bool penaltyapplies(const tuser* u) { return (u->flags & ufnopenalty) == 0; }

// The route is a server, or an outgoing link whose lookups are done.
bool routeisserverlink(const tuser* u);

// ---- Names and lookups -----------------------------------------------------

// The virtual user (host) when set, else the real one.
const std::string& getshownuser(const tuser* u);
const std::string& getshownhost(const tuser* u);

// nick!user@host (shown forms) for a registered client, else the plain name.
std::string getfullname(const tuser* u);

// Whom clients see as the sender of a line from source: under HeadInSand a
// server is shown as this server; anyone else as itself.
const tuser* shownsender(const tuser* source);

// nickhash lookup of a nick or server name; null when unknown.
tuser* finduser(std::string_view name);
// finduser, but only registered clients.
tuser* findclient(std::string_view name);
// Lookup by P10 numeric (server, short or extended client form); null when
// the numeric is malformed or does not name the record in that slot.
tuser* findbynumeric(std::string_view numeric);
// findbynumeric for lines from server links, else finduser.
tuser* finduserornumeric(bool bynumeric, std::string_view text);

// The extended form (2 + 3 characters, 2 for a server); empty when the length
// is not that of a numeric.
std::string numericext(std::string_view numeric);
// The form in use: numericext, or the short form where ShortNumerics allows.
std::string normalizenumeric(std::string_view numeric);

// The nick is taken (finduser) or reserved by a U: line.
bool nickunavailable(std::string_view nick);

// target lacks mode i, is the viewer, or shares any channel with it.
bool canseeuser(const tuser* viewer, const tuser* target);

// ---- Privileges ------------------------------------------------------------

// Servers always pass; bits of privglobalopermask need mode o, others o or O.
bool haspriv(const tuser* u, std::uint32_t priv);

// Whether viewer sees target marked as an operator.
bool operstatusvisible(const tuser* viewer, const tuser* target);

// ---- Silence and ban targets -----------------------------------------------

// Fills target for matching u against ban and silence masks: the real
// nick!user@host with the address, and the alternate hidden-host forms.
void makeuserbantarget(tbanmask_user& target, const tuser* u);

// mask covers target's real form, or masktext matches one of its alternates.
bool matchuserbantarget(const tbanmask& mask, const tbanmask_user& target, const std::string& masktext);

// True when target silences source (a registered client). A remote source's
// side is told about the matched mask (a "U" line on its route).
bool issilenced(tuser* source, tuser* target);
