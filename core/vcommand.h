// The command table and the line dispatcher: one received line becomes one
// handler call.
//
// The table has one row per command (client name, P10 token, flags and four
// handlers: still registering, registered client, server link, operator),
// with two hash indexes over names and tokens (the table's rows and index
// cells are declared in core/vcmdtable.h). parseline runs three steps:
// splitline (prefix and words), resolvesource (who a server line speaks
// for), and dispatchrow (the row rules and the handler column); numerics
// that other servers send on are relayed in between.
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

#include "core/vcmdtable.h"
#include "core/vutil.h"

class tuser;

// ---- Indexes, current line and statistics ----------------------------------

// -1 no row, -2 several rows, else the one row whose name (token) hashes there.
extern std::array<std::int32_t, cmdhashsize> cmdnamehash;
extern std::array<std::int32_t, cmdhashsize> cmdtokenhash;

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

// ---- The dispatcher: split, source, row ------------------------------------

// Words of a line: the command and up to 16 more.
constexpr int maxlinewords = 17;

// A line split into its prefix and words; views into the line split.
struct tsplitline {
    std::string_view prefix;  // without its ":"
    bool hasprefix = false;
    bool numericprefix = false;                        // a bare P10 numeric, not ":name"
    std::array<std::string_view, maxlinewords> words;  // words[0] is the command
    int count = 0;                                     // words filled
};

// Splits line into prefix and words. A line from a server link always
// opens with a prefix (":name" or a bare numeric); runs of blanks separate
// words, and a word opening with ":" or the seventeenth word takes the rest
// of the line. False when no command is left (nothing after the prefix, or
// no blank after it); pure, so out may be reused from line to line.
bool splitline(std::string_view line, bool fromserver, tsplitline& out);

// Who the line of row code speaks for: link itself for a client; for a
// server link the user or server its prefix names, null when the line is to
// be dropped (unknown, or behind another link). An unknown source of KILL
// or SQUIT is taken as the link; an unknown numeric nick gets a kill ("D").
tuser* resolvesource(tuser* link, std::int32_t code, const tsplitline& split);

// Runs row for link and source, the one place that holds the row rules: a
// disabled row does nothing; a registering connection gets 451 (quiet rows:
// nothing) unless the row runs before registration; the column follows the
// kind of link, with 481 for an operator-only row and a client that is not
// an operator. A received line (line not empty) is counted for STATS and
// kept in aliasline for a service-alias row; rows run by the server itself
// pass no line. The handler may destroy link.
void dispatchrow(std::int32_t row, tuser* link, tuser* source, int count, const tparams& params,
                 std::string_view line = {});

// Runs row's server column as a line from this server, text its parameter.
void runfromme(std::int32_t row, std::string_view text);

// Parses and dispatches one line received on link (already cut at CR, LF
// and NUL): splitline, the command lookup, resolvesource, then the numeric
// relay or dispatchrow. The handler may destroy link.
void parseline(tuser* link, std::string_view line);

// Does nothing: the cell of a column where a command has no effect.
void cmdignore(tuser* link, tuser* source, int count, const tparams& params);

// Numeric 481 to source ("Permission Denied: Insufficient privileges").
void cmdnoprivileges(tuser* link, tuser* source, int count, const tparams& params);
