// KICK and INVITE. KICK removes a member from a channel; a kick that a
// server link sends for a member the kicker may not kick is reported to
// operators (HACK(3), HACK(4)) or reversed toward that link (HACK(2)).
// INVITE lets a channel operator admit a user past the join tests of a
// channel and, without parameters, lists the caller's pending invites.
//
// Handlers take (link, source, count, params) as every command handler does
// and keep no state; invites are owned by their channels. cmdinvite may
// destroy the link (a server that invites as itself).
#pragma once

#include "core/vutil.h"

class tuser;

// KICK <channel> <victim> [:<reason>]; the victim is a nick from clients, a
// numeric from servers. The reason defaults to the victim as written and is
// cut to KICKLEN (MaxTopic) for a local kicker, and further where a line
// would not fit. Errors 461, 403, 482, 401, 441, 484.
void cmdkick(tuser* link, tuser* source, int count, const tparams& params);

// INVITE <nick> <channel>, or INVITE alone for the list (346, 347). Replies
// 341; errors 461, 401, 443, 482, 442 and the target-change limit's 439.
void cmdinvite(tuser* link, tuser* source, int count, const tparams& params);
