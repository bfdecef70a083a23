// Services commands: ACCOUNT (a services server logs a user in to an
// account), SVSJOIN (a user is made to join channels), SVSNICK (a user is
// renamed) and the service aliases (client commands such as NICKSERV that
// relay the rest of the line to a configured service).
//
// The unit owns the six alias targets; the alias rows themselves live in
// the command table, renamed and switched on here. Users and channels are
// owned elsewhere. A U-lined source here is a server whose record carries
// the U-line flag; the users of such a server do not count.
#pragma once

#include <array>
#include <string>

#include "core/vcommand.h"
#include "core/vutil.h"

class tuser;

// The "nick@server" of each alias row, in row order (empty: row unused).
extern std::array<std::string, aliasrowcount> aliastargets;

// AC <user numeric> <account> from a server: the account is set once and
// passed on; one longer than AccountLen is refused with a wallops.
void cmdaccount(tuser* link, tuser* source, int count, const tparams& params);

// Rebuilds the alias rows from ServAliases ("command;nick@server;..."): at
// most six pairs, a pair with an empty half leaves its row disabled.
void setservaliases(const std::string& text);

// The handler of every alias row: the rest of the line goes to the service
// as a PRIVMSG to its "nick@server"; a missing service gets a NOTICE.
void cmdservalias(tuser* link, tuser* source, int count, const tparams& params);

// SVSJOIN <nick> <channel>[,<channel>...]: the target joins as if invited,
// past MaxJoins; 517, 461, 481, 401, 403, 443 to an operator of this server.
void cmdsvsjoin(tuser* link, tuser* source, int count, const tparams& params);

// SVSNICK <nick> <new nick>: the target is renamed, a local holder of the
// new nick killed first; 517, 461, 401, 481, 432, 433 to an operator of
// this server.
void cmdsvsnick(tuser* link, tuser* source, int count, const tparams& params);
