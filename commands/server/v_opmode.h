// OPMODE and CLEARMODE: operators and services change a channel's modes
// without being channel operators. OPMODE applies a mode string as the
// channel operator would; CLEARMODE takes modes away wholesale (simple
// modes, key, limit, bans and the o, h and v of every member). Both are
// announced to operators as HACK(4) server notices.
//
// Handlers take (link, source, count, params) as every command handler does
// and keep no state; channels and users are owned elsewhere, and every
// change goes out through the mode buffer.
#pragma once

#include "core/vutil.h"

class tuser;

// OPMODE <channel> <modes> [<parameters>] from an operator of this server:
// 517 (OpMode off), 461, 403, 481 (neither privopmode nor an operator on a
// "&" channel), else the change as an OPMODE ("OM" to the servers).
void cmdopmode(tuser* link, tuser* source, int count, const tparams& params);

// "OM" from a server link; lines that do not fit, name an unknown or "&"
// channel, or come from a user without mode o are dropped.
void cmdopmodeserver(tuser* link, tuser* source, int count, const tparams& params);

// CLEARMODE <channel> [<letters>] from an operator or a server link (every
// mode the server supports when no letters are given). Numerics (517, 461,
// 403, 481) go only to an operator of this server; a server's line for a
// "&" channel is ignored, and a "&" channel's clearing is never relayed.
void cmdclearmode(tuser* link, tuser* source, int count, const tparams& params);
