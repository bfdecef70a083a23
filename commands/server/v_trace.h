// TRACE: the connections of this server (its server links, operators and
// connections still registering) or one directly connected user or server;
// a target elsewhere gets the request forwarded toward it, and the asker
// learns the next hop.
//
// Ownership: nothing here owns or changes server state.
#pragma once

#include "core/vutil.h"

class tuser;

// TRACE [<target>] from clients, operators and servers. Under HeadInSand
// only those with privseehidden may trace (481).
void cmdtrace(tuser* link, tuser* source, int count, const tparams& params);

// One trace line to viewer about target, when target is directly connected
// (nothing otherwise). Hosts and addresses are shown as WHOIS would show
// them to viewer: the real ones only to those who may see hidden hosts.
void sendtraceline(tuser* viewer, tuser* target);
