// KILL: removes a client from the network. cmdkill is the command of
// operators and servers; killuser does the work of every kill (KILL, nick
// collisions, SVSNICK): it builds the kill path, tells operators and a
// local victim, passes the kill on to the other servers and makes the
// victim quit.
//
// No state of its own; the victim is ended through destroyuser.
#pragma once

#include <string>

#include "core/vutil.h"

class tuser;

// KILL <victim> :<reason or path>; the victim is a nick from an operator on
// this server, a numeric from a server. Operators get 461, 401, 483 (a
// server), 481 (privileges) and 484 (a network service); a server's KILL
// for an unknown numeric or a non-client is dropped.
void cmdkill(tuser* link, tuser* source, int count, const tparams& params);

// The kill of victim (a client, or a collision loser not yet registered)
// by source, which came in on link (the operator itself, a server link, or
// me for this server's own kills). text is the reason for a kill by an
// operator here, the kill path otherwise. With notice, operators get the
// "Received KILL message" notice. The D line to other servers is cut to fit
// a line. victim is freed on return.
void killuser(tuser* link, tuser* source, tuser* victim, const std::string& text, bool notice);

// The killer's name and the reason of a kill path "a!b!killer (reason)".
struct tkillpath {
    std::string killer;
    std::string reason;
};
tkillpath parsekillpath(const std::string& path);
