// SERVER: the link handshake and the introduction of remote servers.
// cmdserverunreg turns a still-registering connection into a directly
// linked server: it checks the SERVER line and authenticates the peer
// against the C: and N: lines, enforces the hub rule and the link slots,
// settles the link timestamp and the network clock, answers a peer that
// dialled in with this server's PASS and SERVER lines and sends the burst.
// cmdserver ("S" from a link) records a server introduced behind a link and
// relays it.
//
// Handlers keep no state. Both may destroy users: their own link (a
// refusal) or servers removed by the collision rules; callers test the
// connection row afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/vutil.h"

class tuser;

// SERVER from a connection still registering; link and source are that
// connection. A refusal closes it with the reason; acceptance links it.
void cmdserverunreg(tuser* link, tuser* source, int count, const tparams& params);

// "S" from a server link: a new server behind source. A malformed or
// unauthorised introduction closes the link.
void cmdserver(tuser* link, tuser* source, int count, const tparams& params);

// The burst on a new link: servers nearest first, every registered client,
// the channels, the G-lines, then the end of burst.
void sendburst(tuser* link);

// True when mask (decoded from a numeric field) has the form 2^k - 1 within
// the 18 bits the protocol gives a client numeric.
bool validclientmask(std::int32_t mask);
