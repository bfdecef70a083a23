// RPING and RPONG: an operator measures the round trip between two servers.
// The start server (by default the operator's own) sends a timestamped ping
// to the target, the target answers, and the start server turns the stamp
// into milliseconds for the operator, who receives an RPONG line. Lines in
// between are relayed toward their server, keeping their sender.
//
// No state; nothing here owns users or servers.
#pragma once

#include <string>
#include <string_view>

#include "core/vutil.h"

class tuser;

// RPING <target> [<start server>] [<comment>] from an operator; the request
// and ping lines from servers.
void cmdrping(tuser* link, tuser* source, int count, const tparams& params);

// The answer and result lines from servers.
void cmdrpong(tuser* link, tuser* source, int count, const tparams& params);

// Whole milliseconds from the stamp (seconds, microseconds) to now (unix
// time with fraction); "0" when the stamp is not a pair of numbers or the
// result does not fit.
std::string rpingmilliseconds(std::string_view seconds, std::string_view microseconds, double now);
