// ISON, USERHOST and USERIP: the short queries client software makes about
// other users (which nicks are online; user, host or address with operator
// and away marks for up to five nicks).
//
// No state; nothing here owns users. Replies that would not fit one line
// go on as many lines as they need.
#pragma once

#include "core/vutil.h"

class tuser;

// ISON <nick> [<nick> ...], nicks also blank-separated inside a parameter:
// 303 with the online nicks as stored; 461 without a nick.
void cmdison(tuser* link, tuser* source, int count, const tparams& params);

// USERHOST <nick> [<nick> ...]: 302 with nick[*]=(+|-)user@host for the
// first five words that name clients; 461 without a nick.
void cmduserhost(tuser* link, tuser* source, int count, const tparams& params);

// USERIP <nick> [<nick> ...]: 340 like USERHOST with the address; 481 for
// non-operators while SecretUserip is on; 461 without a nick.
void cmduserip(tuser* link, tuser* source, int count, const tparams& params);
