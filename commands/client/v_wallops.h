// Channel-status and broadcast messages: WALLCHOPS and WALLVOICES (a notice
// to the members of a channel that hold a status), CPRIVMSG and CNOTICE (a
// message from a channel operator or voiced member to another member without
// the target-change limit), WALLOPS and WALLUSERS (a text to users with user
// mode w, and on to every server).
//
// Handlers take (link, source, count, params) as every command handler does;
// the unit keeps no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/vutil.h"

class tuser;

// The shared body of WALLCHOPS ("WC", "@", mfop | mfhalfop) and WALLVOICES
// ("WV", "+", with mfvoice too): checks the channel and the right to speak
// (411, 412, 403, 404, 439), then sends the text to the status holders here
// and to the server links that carry them.
void sendchanstatusnotice(tuser* link, tuser* source, int count, const tparams& params, std::string_view token,
                          std::string_view textprefix, std::uint32_t statusmask);

// WALLCHOPS / WALLVOICES <channel> :<text>.
void cmdwallchops(tuser* link, tuser* source, int count, const tparams& params);
void cmdwallvoices(tuser* link, tuser* source, int count, const tparams& params);

// The shared body of CPRIVMSG and CNOTICE: source, holding +o, +h or +v on
// channel, messages nick, a member of it (401, 403, 442, 489, 441; silently
// dropped when nick silences source).
void chanprivmsgcommon(tuser* source, std::string_view nick, std::string_view channel, std::string_view text,
                       bool notice);

// CPRIVMSG / CNOTICE <nick> <channel> :<text>; 461 with fewer parameters.
void cmdcprivmsg(tuser* link, tuser* source, int count, const tparams& params);
void cmdcnotice(tuser* link, tuser* source, int count, const tparams& params);

// WALLOPS :<text> from an operator, a server or this server itself: to every
// server link but the source's, and to the local +w users (only operators
// among them while SecretWallops is on). 461 without text.
void cmdwallops(tuser* link, tuser* source, int count, const tparams& params);

// WALLUSERS :<text>: to every server link but the source's and to every local
// +w user, as a WALLOPS text prefixed "$ ". 461 without text.
void cmdwallusers(tuser* link, tuser* source, int count, const tparams& params);
