// Queries about the server itself: ADMIN (the A: line texts), TIME (the
// network clock), VERSION (version, build flags and the 005 lines), INFO (a
// fixed text) and HELP (the command names). ADMIN, TIME, VERSION and INFO,
// like MOTD, may be aimed at another server, which answers the asker
// directly; under HeadInSand only users with privseehidden may do that.
//
// The only state is HELP's sorted order of the command table (valid while
// helpsorted is set). Nothing here owns users.
#pragma once

#include <cstddef>

#include "core/vutil.h"

class tuser;

// The remote form of a query whose parameter serverindex names a server
// (‹ADMIN <server>›, ‹STATS <letter> <server>›), run when that parameter is
// given: 481 under HeadInSand without privseehidden, 402 for an unknown
// server, else the command forwarded to another target with the parameters
// before the server one. True when that was the whole answer; false when
// this server is the target and answers itself.
bool remotequery(tuser* link, tuser* source, const tparams& params, std::size_t serverindex = 1);

// ADMIN [<server>]: 256-259, or 423 without A: line texts. Answered before
// registration too (but not aimed at another server then).
void cmdadmin(tuser* link, tuser* source, int count, const tparams& params);

// TIME [<server>]: 391 with the network time, clock offset and date text.
void cmdtime(tuser* link, tuser* source, int count, const tparams& params);

// VERSION [<server>]: 351 and the two 005 lines.
void cmdversion(tuser* link, tuser* source, int count, const tparams& params);

// INFO [<server>]: the 371 lines and 374.
void cmdinfo(tuser* link, tuser* source, int count, const tparams& params);

// HELP: one NOTICE per enabled command row, in name order.
void cmdhelp(tuser* link, tuser* source, int count, const tparams& params);

// Computes HELP's order (by name, then row index) and sets helpsorted.
void sortcommandnames();
