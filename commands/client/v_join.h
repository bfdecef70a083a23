// Channel membership from both sides of the network: JOIN from clients
// (creating channels, the key, limit, invite, ban and account tests and
// the operators' OVERRIDE), JOIN and CREATE from server links (with the
// channel timestamp rules that decide who keeps operator status), and PART.
//
// The unit keeps the forced-join switch (the bad-channel test is the hook
// isbadchannel); channels, memberships and users belong to the channel and user
// units, and every change goes through them.
#pragma once

#include <string>
#include <string_view>

#include "core/vutil.h"

class tuser;

// Set only while a services join runs cmdjoin for a user: the user counts as
// invited and MaxJoins does not apply.
extern bool forcedjoin;

// JOIN <channel>[,<channel>...] [<key>[,<key>...]], and JOIN 0 (leave every
// channel), from a registered client or operator.
void cmdjoin(tuser* link, tuser* source, int count, const tparams& params);

// J <channels> [<timestamp>] and C <channels> <timestamp> from a server
// link; both run serverjoincreate. A server joining, an invalid or a "&"
// channel name closes the link.
void cmdjoinserver(tuser* link, tuser* source, int count, const tparams& params);
void cmdcreate(tuser* link, tuser* source, int count, const tparams& params);
void serverjoincreate(tuser* link, tuser* source, int count, bool create, const tparams& params);

// PART <channel>[,<channel>...] [:<reason>] from clients and servers.
void cmdpart(tuser* link, tuser* source, int count, const tparams& params);

// item equals one element of the comma-separated list, byte for byte.
bool incommalist(std::string_view item, std::string_view list);
