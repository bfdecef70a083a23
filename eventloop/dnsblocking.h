// Blocking name lookup for the few configured addresses a socket connects to
// or listens on (listeners, outgoing links). It holds up the whole process
// until it has an answer or its time limit runs out; per-client lookups never
// come here. Address literals are the result at once; then the hosts file
// (/etc/hosts) is read, and "localhost" is known even without it; other names
// are asked from the name servers of /etc/resolv.conf in turn, over a UDP
// socket of the lookup's own (a fresh source port each time), outside the
// event loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "eventloop/dnsproto.h"
#include "eventloop/ipaddr.h"

// The state of the one lookup that can run at a time.
extern tdnsstate dnsblockingstate;

// Resolves name into address within timeout seconds; address.family is 0
// when it could not be resolved in time. hostsfile is the hosts file read
// before any name server is asked (tests give their own). Raises
// std::runtime_error when the name servers are needed and none is listed,
// and "unable to bind " with the error number when the lookup's socket
// cannot be set up.
void forwardlookupblocking(std::string_view name, int32_t timeout, tbinip& address,
                           const char* hostsfile = "/etc/hosts");

// The address of name (compared without regard to ASCII case) in a hosts
// file text: the first IPv4 line naming it, else the first IPv6 line. Text
// from "#" to the end of a line is a comment; a line whose address is not a
// literal is skipped. False when no line names it.
bool hostslookup(std::string_view hoststext, std::string_view name, tbinip& address);

// Runs the exchange for dnsblockingstate (set up by the caller) for at most
// timeout seconds: the query goes to the next name server, again to the next
// one after each 300 ms without an answer; only a reply from port 53 of a
// server asked, with the current ID, is taken. The outcome stays in the state.
void dnsblockingquery(int32_t timeout);
