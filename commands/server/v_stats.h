// STATS: one letter per request, answered from the configuration lines, the
// connection and listener tables, the command and line-length counters, the
// traffic counters, the server list and the G-line list; a request naming
// another server travels there as "R".
//
// Ownership: nothing here owns or changes server state; every table read
// belongs to its own unit.
#pragma once

#include "core/vutil.h"

class tuser;

// STATS <letter> [<server> [<mask>]] from clients, operators and servers.
// Letters in SecretStats need privseehidden (481); every answered request
// ends with 219.
void cmdstats(tuser* link, tuser* source, int count, const tparams& params);

// The two 200 lines of STATS d: heap memory in use, and the total and peak
// of the send queues.
void statsmemory(tuser* user);
