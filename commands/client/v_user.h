// The registration commands USER and PASS, the shared "already registered"
// answer, the user-count report LUSERS (which registration sends too) and
// QUIT with its twin POST (an HTTP request on an IRC port).
//
// Handlers take (link, source, count, params) as every command handler
// does; none keeps state. cmdquit and a bogus USER destroy their user.
#pragma once

#include "core/vutil.h"

class tuser;

// USER <user> <mode> <unused> :<real name>, before registration: 461 when
// short; the user name (unless ident gave one) and the real name, then
// tryregister. A user name empty before its "@" closes the connection.
void cmduser(tuser* link, tuser* source, int count, const tparams& params);

// PASS <password>, before registration; a later PASS replaces it.
void cmdpass(tuser* link, tuser* source, int count, const tparams& params);

// 462 to the link: USER, PASS or SERVER from a registered connection.
void cmdalreadyregistered(tuser* link, tuser* source, int count, const tparams& params);

// LUSERS [<mask> <server>]: 251, 253, 252, 254, 255, then the 250 notice or
// 265 and 266 to the source; the remote form goes on to the named server.
// Registration calls it with count 0 for the local report.
void cmdlusers(tuser* link, tuser* source, int count, const tparams& params);

// QUIT [:<reason>] from anyone, POST before registration: the source leaves
// without a closing text; a local reason gets "Quit: " (QuitPrefix) or is
// replaced by "Signed off" where a channel refuses it.
void cmdquit(tuser* link, tuser* source, int count, const tparams& params);
