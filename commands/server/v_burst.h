// BURST ("B" from a server link): one channel of a linking server's burst.
// The line's state is merged into the local channel of the same name by
// creation timestamp (the older side keeps its modes, the newer side's are
// dropped, equal timestamps merge), local members see the changes, and the
// line is relayed to the other links rewritten to what was accepted.
//
// The handler keeps no state. It may destroy the link (a protocol error)
// and the channel (left empty once no server is bursting).
#pragma once

#include "core/vutil.h"

class tuser;

// "B <channel> <timestamp> [+modes [key] [limit]] [members] [:%bans]".
void cmdburst(tuser* link, tuser* source, int count, const tparams& params);
