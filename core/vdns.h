// The host-name lookup of a connecting client: a reverse lookup of its
// address, then a forward lookup of the name, which must lead back to the
// same address; and the start and time limit of both lookups of a new
// connection (the ident query lives in vident). Every outcome ends with the
// done flag and tryregister; a failure leaves the address text as host and
// never closes the connection.
//
// Ownership: a row's tconnection::dns belongs to the lookup running for it;
// it is freed (through the event loop) when the lookup ends, times out or
// the connection goes.
#pragma once

#include <string>

#include "eventloop/ipaddr.h"

class tuser;
struct tconnection;

// After accept: the host-name lookup when DNSlookup is on, the ident query
// when Ident is on; a skipped one counts as done. May destroy user.
void startlookups(tuser* user);

// The host-name lookup of user: at once for 127.0.0.0/8 and for a cached
// address, else a reverse lookup. May destroy user.
void startdnslookup(tuser* user);

// Main-timer job: when the unix time is a multiple of 4, ends the lookups of
// every registering connection accepted more than LookupTimeout seconds ago.
void checklookuptimeouts();

// Exit of a connection: frees its host-name lookup without any report.
void cancelhostlookup(tconnection& row);

// This server's name for an IPv4 address in 127.0.0.0/8, else empty.
std::string localhostname(const tbinip& address);

// The address literal of the DNSserver setting to ask next: its literal
// entries (separated by blanks or commas) in turn; empty (the system's name
// servers) when it names none.
std::string nextdnsserver();
