// User modes: the mode table and its texts, the parser of a user MODE from a
// client or a server, the virtual host of mode x (three styles, one of them
// a crypted address), the host change that shows a user quitting and
// rejoining its channels under the new host, the N and S introduction lines
// this server writes, and the connection peak.
//
// The mode table and the cached 004 text belong to this unit; everything
// else works on tuser records owned elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <string>

#include "core/vutil.h"

class tuser;
class tserver;
class tchannel;

// ---- The mode table --------------------------------------------------------

struct tusermodetable {
    char letter;
    std::uint32_t bit;       // in tuser::modes
    bool hidden;             // never shown to others nor sent to servers
    bool disabled;           // follows the settings at every rehash
    bool simple;             // applied by the parser's generic path
};

// Ten rows in their fixed order; mode h (a SETHOST host) has no row. The
// order never changes, so the rows' indexes are these constants.
constexpr int umoderowcount = 10;
constexpr int umoderowR = 7;
extern std::array<tusermodetable, umoderowcount> usermodetable;

// The 004 user-mode letters, built on first use by usermodelist.
extern std::string usermodestring;

// The notice mask a user gets with a plain "+s".
constexpr std::uint32_t snodefaultuser = 1541;

// The rehash's part: R follows QnetModes, and the cached 004 text is dropped.
void setusermodeswitches();

// The letters of the rows neither hidden nor disabled, sorted a to z with
// the lower-case letter of a pair first ("dgikoswx" by default).
const std::string& usermodelist();

// Empty for a user without modes, else " +" and the letters of the set rows
// in table order (hidden rows left out when hidehidden).
std::string getumodestr(const tuser* user, bool hidehidden);

// Empty when nothing shown changed, else "-" and the letters removed (when
// any), then "+" and the letters added (when any), each in table order.
std::string umodediffstr(std::uint32_t oldmodes, std::uint32_t newmodes, bool hidehidden);

// The user MODE parser: params[1] the target's nick, [2] the mode string,
// [3] the parameter of s (or the first of h), [4] the second of h; count
// includes index 0. target may be null (answered with 401). Answers the
// source, tells the other servers and the target what changed.
void setusermodes(tuser* target, tuser* link, tuser* source, int count, const tparams& params);

// ---- Virtual hosts ---------------------------------------------------------

// The host of mode x by VHostStyle; empty when the style gives none.
std::string getvirtualhost(const tuser* user);

// The crypted form of the user's address (VHostStyle 2): the same address
// and VHostCryptStr give the same host on every server.
std::string cryptiphost(const tuser* user);

// Brings the shown host in line with mode x (a SETHOST host wins).
void applyvirtualhost(tuser* user);

// Shows the user under a new virtual user and host: a QUIT with reason and
// a JOIN (with its channel modes) to the local users sharing its channels,
// 396 to a local user. False, and nothing sent, when both are unchanged.
// Other servers are not told here.
bool rejoinafterhostchange(tuser* user, const std::string& newvirtuser,
                           const std::string& newvirthost, const std::string& reason);

// ---- Introduction lines ----------------------------------------------------

// The N line of a registered client, without line end (the caller queues it).
std::string sendnickintro(const tuser* user);

// The S line of a server, without line end (the caller queues it).
std::string sendserverintro(const tserver* server);

// ---- Connection peak -------------------------------------------------------

// Records a new peak of local clients and server links; every new peak that
// is a multiple of 10 is announced to operators.
void checkmaxconnections();

// ---- Seams to units built later --------------------------------------------

// One membership of a user, as the host change and mode d see it.
struct tmembershipinfo {
    tchannel* channel = nullptr;  // not owned
    const std::string* name = nullptr;
    bool hidden = false;          // delayed-join member not yet shown
    bool voice = false;
    bool halfop = false;
    bool op = false;
};

// Operations of units that come after this one (the send functions, the
// channels, the DESYNCH code and the SETHOST rules). The owning unit sets its
// entries when the server starts; an entry still empty means that step is
// not taken. Queueing a line and server notices go through serverseams
// (core/vserver.h).
struct tusermodeseams {
    // A reply or command from this server to target (code 1000 + numeric).
    void (*sendfromme)(tuser* target, std::int32_t code, const std::string& text) = nullptr;
    // To every server link except the one source came through.
    void (*sendtoservers)(tuser* source, const std::string& line) = nullptr;
    // Once to every local client sharing a visible channel with user.
    void (*sendtocommonchannels)(tuser* user, const std::string& line) = nullptr;
    // To a channel's local members except one user.
    void (*sendtochannelbut)(tuser* except, tchannel* channel, const std::string& line) = nullptr;
    // A desynch notice from this server to the network.
    void (*senddesynchfromme)(const std::string& text) = nullptr;
    // Visits each membership of user in the user's list order.
    void (*formemberships)(tuser* user, const std::function<void(const tmembershipinfo&)>& visit) = nullptr;
    // Per-link member counter of a channel (mode d members are not counted).
    void (*addlinkcount)(tchannel* channel, std::int32_t slot, std::int32_t delta) = nullptr;
    // Drops the cached ban results of every membership of user.
    void (*clearuserbancache)(tuser* user) = nullptr;
    // The rules of "+h": count as SETHOST counts (3: both texts given).
    void (*sethostcheck)(tuser* target, const std::string& text1, const std::string& text2,
                         tuser* setter, std::int32_t count) = nullptr;
    // Undoes a set host ("-h").
    void (*clearsethost)(tuser* user) = nullptr;
};
extern tusermodeseams usermodeseams;
