// NICK: names a connection before registration, renames a registered client,
// and from a server link renames a remote client or introduces a new one
// (the P10 "N" line). When two users claim one nick, nickcollision decides
// which of them is killed.
//
// Handlers take (link, source, count, params) as every command handler does
// and keep no state. A handler may destroy users: cmdnickunreg its own
// connection (wrong port), cmdnickserver the link (a protocol error) or the
// losers of a collision; callers test the connection row afterwards.
#pragma once

#include <string>

#include "core/vutil.h"

class tuser;

// NICK before registration: the first one sends the cookie PING (NoSpoof);
// the nick is stored, cut to MaxNick, and tryregister runs.
void cmdnickunreg(tuser* link, tuser* source, int count, const tparams& params);

// NICK from a registered local client: 461, 432, 433, 437 or 438, else the
// rename goes to the servers, the user and everyone sharing a channel.
void cmdnick(tuser* link, tuser* source, int count, const tparams& params);

// "N" from a server link: a remote rename (source is a client) or the
// introduction of a new remote client (source is a server). A malformed
// line closes the link.
void cmdnickserver(tuser* link, tuser* source, int count, const tparams& params);

// existing holds the nick, incoming claims it (already carrying its nick
// timestamp, user name and address). Kills the loser or both (killuser,
// commands/server/v_kill) and tells operators; true exactly when incoming was killed
// (it is freed then, and so may existing be).
bool nickcollision(tuser* existing, tuser* incoming, const std::string& nick);
