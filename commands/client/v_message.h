// Private and channel messages: PRIVMSG and NOTICE to channels, to users
// (by nick, by "nick@server", or by numeric from server links) and, for
// operators, to "$" server masks.
//
// One handler serves both commands in the client, server and operator
// columns; curcmd tells which one runs. The unit keeps one list of the
// targets already served by the running command (non-owning pointers, only
// compared, never followed), emptied at the start and end of every command.
#pragma once

#include "core/vutil.h"

class tuser;

// PRIVMSG / NOTICE <target>[,<target>...] :<text>. Replies 411, 412, 403,
// 404 and 439 to both commands; 401, 486, 301 and the private-chat notice
// to PRIVMSG only. A NOTICE whose target list starts with "@" runs
// WALLCHOPS instead. Never destroys a user.
void cmdprivmsg(tuser* link, tuser* source, int count, const tparams& params);

// Start-up: empties the duplicate-target list.
void initprivmsg();
