// Blocking name lookup for the few configured addresses a socket connects to
// or listens on (listeners, outgoing links). It holds up the whole process
// until it has an answer or its time limit runs out; per-client lookups never
// come here. Address literals are the result at once. Names are not looked up
// yet: they are refused with ESocketException "unable to resolve address: "
// followed by the name.
#pragma once

#include <cstdint>
#include <string_view>

#include "eventloop/ipaddr.h"

// Resolves name into address within timeout seconds; address.family is 0
// when it could not be resolved in time.
void forwardlookupblocking(std::string_view name, int32_t timeout, tbinip& address);
