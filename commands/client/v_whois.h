// WHOIS: describes users in detail (identity, channels, server, away text,
// operator status, account, the real host behind a hidden host, idle and
// signon times), answered here or forwarded to the server of the user asked
// about, with up to three wildcard masks per query. HeadInSand hides server
// names, local channels, away texts and idle times from ordinary users.
//
// The unit's only state is whoisfound, set while one name is answered.
#pragma once

#include "core/vutil.h"

class tuser;

// Set by sendwhoisreply; cleared by cmdwhois before each requested name.
extern bool whoisfound;

// WHOIS [<server or nick>] <nick>[,<nick>...] from a client, or
// "W <target server numeric> <nicks>" from a server link: forwarded to the
// target server, or answered here (311 ... 317 per user, 401 per name that
// found nobody, 318, then 416 past 50 users). 461 without a nick, 402 for an
// unknown server.
void cmdwhois(tuser* link, tuser* source, int count, const tparams& params);

// The WHOIS lines of one user to asker (not 318). askedatserver: the
// two-parameter form, asked of the user's own server.
void sendwhoisreply(tuser* asker, tuser* user, bool askedatserver);
