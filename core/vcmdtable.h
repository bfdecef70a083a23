// The command table: one row per command (client name, P10 token, flags and
// four handlers: still registering, registered client, server link,
// operator), the index cells through which code names rows, and the code of
// the line being dispatched. The dispatcher that reads it is core/vcommand.h;
// the table itself is defined there too (core/vcommand.cpp, the one core
// file that knows the command families), so every floor may read rows,
// names and tokens without reaching up to the dispatcher.
//
// Ownership: the table and the index cells are globals; a row's handler
// columns and flags change only at start-up and in the rehash.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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
    std::string name;   // as clients write it, upper case
    std::string token;  // as server links write it
    std::uint32_t flags;
    tcmdhandler unreg;        // connection still registering
    tcmdhandler user;         // registered client
    tcmdhandler server;       // server link
    tcmdhandler oper;         // client with user mode o or O
    std::int32_t* indexcell;  // receives the row's index; null for most rows
};

constexpr int cmdcount = 74;
constexpr int cmdhashsize = 676;
constexpr int firstaliasrow = 57;  // rows 57..62 are the service-alias slots
constexpr int aliasrowcount = 6;

// Row order is fixed; other units find rows through the index cells.
extern std::array<tcmdtable, cmdcount> cmdtable;

// ---- Index cells (filled by buildcmdhash) ----------------------------------

extern std::int32_t idxprivmsg, idxnick, idxnotice, idxjoin, idxmode, idxpart, idxtopic, idxinvite, idxkick, idxwallops,
    idxkill, idxsquit, idxwhois, idxlusers, idxtime, idxversion, idxlinks, idxadmin, idxinfo, idxmotd, idxdesynch,
    idxwallchops, idxcprivmsg, idxalias1, idxalias2, idxalias3, idxalias4, idxalias5, idxalias6, idxaccount, idxopmode,
    idxclearmode, idxsethost, idxsvsnick, idxsvsjoin, idxget;

// The code of the line being dispatched: a row, or 1000 + numeric.
extern std::int32_t curcmd;

// The row's name (token) for a row code, the three digits for 1000 + n,
// and the empty text for any other code.
const std::string& commandname(std::int32_t code);
const std::string& commandtoken(std::int32_t code);
