// MODE: the front end of user and channel modes. It tells a user target from
// a channel, answers the two queries that change nothing (a channel's mode
// line, its ban list), checks the standing of a client that wants to change
// channel modes, and judges a channel MODE from a server link by the channel
// timestamp and by who sent it. Parsing and applying the letters belong to
// the channel-mode and user-mode units.
//
// Handlers take (link, source, count, params) as every command handler does
// and keep no state; users and channels are owned elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "core/vutil.h"

class tuser;

// MODE from a registered client or an operator. A user target goes to the
// user-mode parser; a channel without letters answers 324 and 329, "+b"
// alone lists the bans (367, 368); a change needs membership (442) and +o
// or +h (482). Errors 461 and 403.
void cmdmode(tuser* link, tuser* source, int count, const tparams& params);

// "M" from a server link. A channel change carrying a younger timestamp than
// the channel's is bounced (HACK(2)); an accepted timestamp that is older
// becomes the channel's. A change from a client without +o or +h on a
// server without services status is bounced too (HACK(2), the sender loses
// +o); a bounced change never touches the channel's timestamp. Changes by
// servers (HACK(3)) and services (HACK(4)) are reported and applied.
void cmdmodeserver(tuser* link, tuser* source, int count, const tparams& params);

// The parameters of a server line for a server notice: every word that
// names a known user or server by numeric becomes its name. Reads
// "<source> <command> <param 1> ... <param n> " (a blank at the end).
std::string modeparamstonicks(int count, const tparams& params, const std::string& command);

// The channel timestamp carried as the last word of a server MODE, or 0
// when that word belongs to a mode letter, is missing or is not a number.
std::int64_t modetimestamp(int count, const tparams& params);
