// The line configuration file ("ircd.conf"): one colon-separated line per
// entry, keyed by a one-letter kind. This unit reads it into the three lists
// below and the values of the M: and A: lines, supplies the built-in lines
// used when the file is missing at start-up, answers the lookups other units
// make on the lists (connection classes, U-lines, reserved nicks, K-lines),
// and runs the rehash that reloads both configuration files and applies them.
//
// Ownership: conflines and klines own their tconfline nodes and unicks its
// text nodes; a load builds complete new lists and swaps them in only when
// the file was valid, freeing the old ones. Other units keep no pointer to a
// line across a rehash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vbanmask.h"
#include "eventloop/vlinklist.h"

class tuser;

// One line of the configuration file. Fields are numbered from 1 after the
// kind letter; a missing field is empty (or 0).
class tconfline : public tlinklist {
public:
    char kind = 0;  // the line's letter ('#' for a P: line put aside by "-port")
    std::string field1;
    std::string field2;
    std::string field3;
    std::string field4;
    std::int32_t num4 = 0;  // strtointdef(field 4, 0)
    std::int32_t num5 = 0;  // strtointdef(field 5, 0); the text of field 5 is not kept
    tbanmask mask;          // parsed only for C, I, K, N, O, o, S and T lines
};

// ---- Global state ----------------------------------------------------------

// The running configuration, field by field (names into one record that a
// load replaces as a whole).

// Lines of kinds C, H, I, N, O, P, S, T, U, Y and o, in reverse file order:
// where the first matching line is taken, the one nearest the end wins.
extern tconfline*& conflines;
extern tconfline*& klines;        // K: lines, reverse file order
extern tstringlinklist*& unicks;  // reserved nicks of U: lines, IRC upper case

extern std::string& servername;  // M: field 1
extern std::string& serverip;    // M: field 2, local address for outgoing links
extern std::string& serverdesc;  // M: field 3
// 0..4095; survives reloads. The "-name" numeric (argnumeric), when given,
// is taken at every load in place of the M: line's, so a rehash keeps it.
extern std::int32_t& servernumeric;
extern std::array<std::string, 3>& adminlines;  // A: fields 1-3

// The configuration file name; "-conf" on the command line replaces it.
extern std::string conffilename;  // "ircd.conf"
// "-name": the server numeric, kept by every load; 0: the M: line's.
extern std::int32_t argnumeric;
// What the command line gives in place of the file's M: and P: lines: taken
// by the start, and named by the remarks of the loads.
extern std::string argservername;  // "-name": server name; empty: the M: line's
extern std::int32_t argport;       // "-port": the one listening port; 0: the P: lines

// Takes "-name"'s numeric as written (empty: none) into argnumeric. A text
// that is no number leaves it 0, and every load says which numeric it uses.
void setargnumeric(std::string_view text);

// ---- Start-up --------------------------------------------------------------

// The unit's start-up: frees every line and reserved nick, zeroes
// servernumeric and resets the M: and A: values.
void initconf();

// ---- Loading ---------------------------------------------------------------

enum class tconfload {
    loaded,  // the file's lines are in force (or the built-in lines: file missing at start-up)
    kept,    // the file could not be opened after start-up: the old lines stay
    broken,  // a broken M: line: the old lines stay; the error is logged (and noticed once started)
};

// Reads conffilename into a new configuration and puts it in force when the
// file is valid. After start-up a missing file is reported to operators
// ("Error opening ...").
tconfload loadconf();

// A new line at the head of list with both integers computed (no mask).
// The list owns it.
tconfline* addconfline(tconfline*& list, char kind, std::string_view field1, std::string_view field2,
                       std::string_view field3, std::string_view field4, std::string_view field5);

// Frees every node of a list and leaves it empty.
void freeconflist(tconfline*& list);

// ---- Lookups ---------------------------------------------------------------

// The first Y: line of conflines whose class (field 1 as a number, 0 when it
// is none) equals cls; null when there is none.
tconfline* findyline(std::int32_t cls);

// Ping frequency of a class whose Y: line gives none that can be used.
constexpr std::int32_t defaultpingfreq = 90;

// The ping frequency in seconds of a Y: line (field 2). A text that is not a
// positive number gives defaultpingfreq, so that no class is left unpinged;
// every reader of a class's ping frequency uses this.
std::int32_t classpingfreq(const tconfline& yline);

// A U: line's server mask (field 1) matches the name.
bool isuline(std::string_view name);

// The IRC-upper-cased nick is reserved by a U: line.
bool isreservednick(std::string_view uppernick);

// A registering client is covered by an active G-line or, failing that, a
// K: line (user name, real host and address); reason gets the entry's reason.
bool bannedclient(const tuser* user, std::string& reason);

// ---- Rehash ----------------------------------------------------------------

// Reloads the settings file and this file and applies them to the running
// server (listeners, U-lined servers, numerics, command and mode switches,
// random seed, file cache, name servers, K-line sweep). A missing or broken
// configuration file leaves the old lines in force; the rest still applies.
// What waits for a restart (a new server name, a new MaxClients) is logged
// and noticed to operators. Returns false only before the server has
// started, when the file is broken: the caller ends the process with a
// non-zero exit status (the log line is already written).
bool rehash();
