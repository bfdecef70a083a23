// Server collisions and loops: what happens when a server is about to join
// the network, either as a new direct link or introduced behind a link, and
// clashes with this server, with services or with a server already known by
// name or numeric. A reconnecting server whose old entry is still known is a
// "Ghost"; a server known on one side and introduced from another closes a
// loop, which is broken by cutting its second youngest link.
//
// Nothing here owns a record. servercollision acts on its own verdict: it
// may close connections (the new one included) and remove servers with
// everything behind them before it returns.
#pragma once

#include <cstdint>
#include <string>

class tuser;

// Verdicts of servercollision.
constexpr int collisionnone = 0;     // no clash
constexpr int collisionrefused = 1;  // the link the introduction came through was closed
constexpr int collisionsquit = 2;    // the new server was refused (SQUIT sent back or handshake closed)
constexpr int collisionremoved = 3;  // a server on the other side was removed; go on
constexpr int collisionghost = 4;    // handshake only: the old entry was removed; accept the link

// Decides the clash of a new server (numeric 0..4095, name) with the known
// ones. linkarg is the new connection during a handshake, else the new
// server's uplink; newlinkts the new link's timestamp. Sets reason and
// returns a verdict. The caller tests its own connection row afterwards.
int servercollision(std::int32_t numeric, const std::string& name, tuser* linkarg, std::string& reason,
                    std::int64_t newlinkts);
