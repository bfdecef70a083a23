// Outgoing server links: connectserver dials the peer of one C: line, for
// an operator's CONNECT (on this server or relayed from another as "CO") or
// for autoconnect, which the main timer runs on every tick. Once the TCP
// connection is up, registration sends PASS and SERVER and the peer's
// SERVER line makes the connection a server link.
//
// An attempt is a tuser with ufoutgoing on a connection row; the row owns
// the socket, the user list owns the user. Nothing is kept here between
// calls.
#pragma once

#include <string>

#include "core/vutil.h"

class tuser;
class tconfline;

// Default port of a link whose C: line and command give none.
inline constexpr const char* defaultlinkport = "4400";

// Starts one outgoing connection for cline. requester is the operator who
// asked (null for auto-connect); it gets the refusals and the start as
// NOTICEs. port is a decimal text, empty for the C: line's port. The
// attempt is closed like any registering connection if it does not
// register in time.
void connectserver(tuser* requester, const tconfline& cline, const std::string& port);

// The main timer's job: on every fourth tick, dials the C: lines with a
// port whose class's connect period is due and whose server is not linked.
void autoconnect();

// CONNECT <server mask> [<port> [<server>]] from an operator, or
// "<numeric> CO <mask> <port> :<target numeric>" from a server. Errors 461,
// 481, 402; the target server (when another) is sent the CO line.
void cmdconnect(tuser* link, tuser* source, int count, const tparams& params);
