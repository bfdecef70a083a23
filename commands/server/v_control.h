// The server control commands of operators: REHASH re-reads both
// configuration files and the files they name, RESTART and DIE end the
// server (re-executing it or not), CLOSE drops every connection that has not
// finished registering, and GET shows the values of settings here or on
// another server.
//
// Ownership: nothing here owns state; the handlers drive the rehash, the
// shutdown request and the user exit of the core.
#pragma once

#include "core/vutil.h"

class tuser;

// REHASH: needs privrehash; 382, a notice to operators, then the rehash.
void cmdrehash(tuser* link, tuser* source, int count, const tparams& params);

// RESTART and DIE: 517 while NoRestart (NoDie) is on, 481 without
// privrestart (privdie); else the shutdown with the operator's real
// nick!user@host in the reason. The loop ends at its next exit check.
void cmdrestart(tuser* link, tuser* source, int count, const tparams& params);
void cmddie(tuser* link, tuser* source, int count, const tparams& params);

// CLOSE: ends every local connection still registering (but this server's
// own outgoing links) and tells the operator how many.
void cmdclose(tuser* link, tuser* source, int count, const tparams& params);

// GET [<server>] <mask>: one NOTICE per matching setting ("0" is "*"); the
// values of VHostCryptStr and RandSeed are never shown.
void cmdget(tuser* link, tuser* source, int count, const tparams& params);
