// Blocking name lookup for the few configured addresses a socket connects to
// or listens on (listeners, outgoing links). It holds up the whole process
// until it has an answer or its time limit runs out; per-client lookups never
// come here. Address literals are the result at once; names are asked from
// the name servers of /etc/resolv.conf in turn, over a UDP socket of the
// lookup's own (a fresh source port each time), outside the event loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "eventloop/dnsproto.h"
#include "eventloop/ipaddr.h"

// The state of the one lookup that can run at a time.
extern tdnsstate dnsblockingstate;

// Resolves name into address within timeout seconds; address.family is 0
// when it could not be resolved in time. Raises std::runtime_error when no
// name server is listed, and "unable to bind " with the error number when
// the lookup's socket cannot be set up.
void forwardlookupblocking(std::string_view name, int32_t timeout, tbinip& address);

// Runs the exchange for dnsblockingstate (set up by the caller) for at most
// timeout seconds: the query goes to the next name server, again to the next
// one after each 300 ms without an answer; only a reply from port 53 of a
// server asked, with the current ID, is taken. The outcome stays in the state.
void dnsblockingquery(int32_t timeout);
