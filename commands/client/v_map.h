// MAP and LINKS: the network's servers. MAP draws them as a tree rooted at
// this server (numeric, clock offset and client count per server); LINKS
// lists them with uplink, hop count and protocol, and may be asked of
// another server. Both take a server-name mask; under HeadInSand users
// without privseehidden get a notice instead.
//
// No state; the server records are only read.
#pragma once

#include <string>

#include "core/vutil.h"

class tuser;
class tserver;

// MAP [<mask>]: 015 lines and 017.
void cmdmap(tuser* link, tuser* source, int count, const tparams& params);

// The 015 line of server for asker when its name matches mask, then those
// of the servers behind it, each child's prefix grown from prefix. depth
// counts the levels above server; the walk goes no deeper than the number
// of known servers, whatever the uplinks say.
void sendmapline(tuser* asker, const tserver* server, const std::string& prefix, const std::string& mask,
                 int depth = 0);

// LINKS [[<server>] <mask>]: 364 lines and 365; 402 for an unknown server.
void cmdlinks(tuser* link, tuser* source, int count, const tparams& params);
