// The end of the linking phase and the network clock: END_OF_BURST ("EB")
// ends a server's burst, EOB_ACK ("EA") records that a server acknowledged
// one, and SETTIME ("SE") moves the network clock within bounds and passes
// the command on.
//
// Handlers keep no state and never close a link; unexpected lines are
// dropped.
#pragma once

#include <cstdint>

#include "core/vutil.h"

class tuser;

// SETTIME ignores times further ahead of the network time than this (and
// times below minvalidts).
constexpr std::int64_t settimemaxahead = 9000000;

// "EB": the source's burst is done; a direct peer gets "EA" back.
void cmdendofburst(tuser* link, tuser* source, int count, const tparams& params);

// "EA": the source acknowledged the end of a burst.
void cmdeoback(tuser* link, tuser* source, int count, const tparams& params);

// SETTIME <time> from a server or an operator.
void cmdsettime(tuser* link, tuser* source, int count, const tparams& params);
