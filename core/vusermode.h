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
#include <string>

#include "core/vutil.h"

class tuser;
class tserver;

// ---- The mode table --------------------------------------------------------

struct tusermodetable {
    char letter;
    std::uint32_t bit;  // in tuser::modes
    bool hidden;        // never shown to others nor sent to servers
    bool disabled;      // follows the settings at every rehash
    bool simple;        // applied by the parser's generic path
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

// The host of mode x by VHostStyle, leading "." cut; empty when the style
// gives none.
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
bool rejoinafterhostchange(tuser* user, const std::string& newvirtuser, const std::string& newvirthost,
                           const std::string& reason);

// ---- Introduction lines ----------------------------------------------------

// The N line of a registered client, without line end (the caller queues it).
std::string sendnickintro(const tuser* user);

// The S line of a server, without line end (the caller queues it).
std::string sendserverintro(const tserver* server);

// ---- Connection peak -------------------------------------------------------

// Records a new peak of local clients and server links; every new peak that
// is a multiple of 10 is announced to operators.
void checkmaxconnections();
