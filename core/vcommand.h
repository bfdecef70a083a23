// The command table and the line dispatcher: one received line becomes one
// handler call.
//
// The table has one row per command (client name, P10 token, flags and four
// handlers: still registering, registered client, server link, operator),
// with two hash indexes over names and tokens. parseline splits a line into
// prefix and words, finds the source of a server line, relays numerics that
// other servers send on, chooses the handler by the kind of connection and
// counts lines and commands for STATS.
//
// Ownership: the table, its indexes, the index cells and the counters are
// globals of this unit. Handlers get non-owning pointers; the link may be
// destroyed by its handler, so callers of parseline check the link's
// connection slot afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vutil.h"

class tuser;

// A command handler. link is the local connection the line came on; source
// is who the line speaks for (link itself for a client); count is the number
// of filled entries of params, index 0 included; params[0] is the prefix (or
// the link's name), params[1] onward the words after the command.
using tcmdhandler = void (*)(tuser* link, tuser* source, int count, const tparams& params);

// ---- Row flags (tcmdtable::flags) ------------------------------------------

constexpr std::uint32_t cmdflagprereg = 1;     // the unregistered column runs
constexpr std::uint32_t cmdflagquiet = 2;      // no 451 before registration
constexpr std::uint32_t cmdflagalias = 4;      // service alias: the whole line goes to aliasline
constexpr std::uint32_t cmdflagdisabled = 8;   // lookups fail; set by the rehash
constexpr std::uint32_t cmdflagoperonly = 16;  // non-operators get 481; set by the rehash

struct tcmdtable {
    std::string name;    // as clients write it, upper case
    std::string token;   // as server links write it
    std::uint32_t flags;
    tcmdhandler unreg;   // connection still registering
    tcmdhandler user;    // registered client
    tcmdhandler server;  // server link
    tcmdhandler oper;    // client with user mode o or O
    std::int32_t* indexcell;  // receives the row's index; null for most rows
};

constexpr int cmdcount = 74;
constexpr int cmdhashsize = 676;
constexpr int firstaliasrow = 57;  // rows 57..62 are the service-alias slots
constexpr int aliasrowcount = 6;

// Row order is fixed; other units find rows through the index cells.
extern std::array<tcmdtable, cmdcount> cmdtable;

// ---- Index cells (filled by buildcmdhash) ----------------------------------

extern std::int32_t idxprivmsg, idxnick, idxnotice, idxjoin, idxpart, idxkill, idxsquit,
    idxwhois, idxlusers, idxtime, idxversion, idxlinks, idxadmin, idxinfo, idxmotd,
    idxcprivmsg, idxalias1, idxalias2, idxalias3, idxalias4, idxalias5, idxalias6,
    idxaccount, idxopmode, idxclearmode, idxsethost, idxsvsnick, idxsvsjoin, idxget;

// ---- Indexes, current line and statistics ----------------------------------

// -1 no row, -2 several rows, else the one row whose name (token) hashes there.
extern std::array<std::int32_t, cmdhashsize> cmdnamehash;
extern std::array<std::int32_t, cmdhashsize> cmdtokenhash;

// The code of the line being dispatched: a row, or 1000 + numeric.
extern std::int32_t curcmd;

// The last whole line received for a service-alias row.
extern std::string aliasline;

struct tcommandstat {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
};
// Per row: lines dispatched and their bytes (relayed numerics not counted).
extern std::array<tcommandstat, cmdcount> commandstats;

// [0] lines that passed the length check, [n] lines of exactly n bytes.
// Lines over 510 bytes are never counted; 511 and 512 exist (always 0) so
// that the STATS histogram can read lengths up to 512.
constexpr int maxlinelength = 510;
constexpr int linestatscount = 513;
extern std::array<std::uint64_t, linestatscount> linestats;

// HELP's sorted order is valid; buildcmdhash clears it.
extern bool helpsorted;

// ---- Interfaces ------------------------------------------------------------

// The index slot of a name or token, 0..675, from its first two bytes.
int cmdhash(std::string_view word);

// Builds both indexes from the current names and tokens, fills the index
// cells and clears helpsorted. Run at start-up and after any rename.
void buildcmdhash();

// The row named word (upper case, not empty), 1000 + n for a word that
// reads as an integer 0..999, or -1. Disabled rows are not found.
std::int32_t findcommand(std::string_view word);

// The row whose token is word, else findcommand(word).
std::int32_t findcommandtoken(std::string_view word);

// Parses and dispatches one line received on link (already cut at CR, LF
// and NUL). The handler may destroy link.
void parseline(tuser* link, std::string_view line);

// Does nothing: the cell of a column where a command has no effect.
void cmdignore(tuser* link, tuser* source, int count, const tparams& params);

// Numeric 481 to source ("Permission Denied: Insufficient privileges").
void cmdnoprivileges(tuser* link, tuser* source, int count, const tparams& params);

// The row's name (token) for a row code, the three digits for 1000 + n,
// and the empty text for any other code.
const std::string& commandname(std::int32_t code);
const std::string& commandtoken(std::int32_t code);
