// SQUIT, ERROR and DESYNCH: the handlers that end links or report trouble on
// them. SQUIT removes a server and everything behind it (operators drop
// links with it, servers announce splits with it); ERROR from a peer closes
// the connection it came on; DESYNCH carries a desynchronisation warning
// across the network and shows it to local users with mode g.
//
// The handlers keep no state; the records they end belong to the user list
// and are ended through destroyuser.
#pragma once

#include "core/vutil.h"

class tuser;

// SQUIT <server> [:<reason>] from an operator (the name, or a mask that
// matches one server only), "SQ <server> <link ts> :<reason>" from a
// server. Removes the server and everything behind it and tells the other
// servers (a direct link is told once, to drop this server). Errors 461,
// 402, 481 to operators here; a late SQUIT with an old link timestamp is
// ignored with a notice.
void cmdsquit(tuser* link, tuser* source, int count, const tparams& params);

// ERROR :<text>, from a server link or a connection still registering: the
// link ends with "Received ERROR: " and the peer's text (a closing line of
// the form "Closing Link: nick[host] (reason)" is cut to "(reason)"), unless
// it already has a quit reason. Destroys link.
void cmderror(tuser* link, tuser* source, int count, const tparams& params);

// DESYNCH :<text>, from a server (or this server through
// senddesynchfromme): passed on to every other server link and shown as a
// WALLOPS from source to every local client with mode g.
void cmddesynch(tuser* link, tuser* source, int count, const tparams& params);
