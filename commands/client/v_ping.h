// PING and PONG: keep-alive in both directions, and before registration the
// PONG that returns the anti-spoof cookie. The periodic PINGs themselves
// are sent by the connection checks of the main timer; these handlers
// answer them and the PINGs of others.
//
// Handlers take (link, source, count, params) as every command handler does
// and keep no state. cmdpongunreg may complete (or refuse, and so destroy)
// the registration of its connection.
#pragma once

#include "core/vutil.h"

class tuser;

// PONG <cookie> before registration: ignored before the first NICK, 513 for
// a wrong cookie, else the cookie step is done and tryregister runs.
void cmdpongunreg(tuser* link, tuser* source, int count, const tparams& params);

// PONG (and "Z") once registered: a client's PONG naming this server, or
// any Z from a server link, records activity and clears the pending PING.
void cmdpong(tuser* link, tuser* source, int count, const tparams& params);

// PING <text> from a registered client: ":me PONG me :<text>".
void cmdping(tuser* link, tuser* source, int count, const tparams& params);

// PING <text> [<server>] from an operator: the second form goes on to the
// named server (402 when it names no server).
void cmdpingoper(tuser* link, tuser* source, int count, const tparams& params);

// "G" from a server link: the timed form (four or more parameters) answers
// with the round trip, the addressed form goes on to the named server when
// that lies beyond another link, and anything else is answered with a plain Z.
void cmdpingserver(tuser* link, tuser* source, int count, const tparams& params);
