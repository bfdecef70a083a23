// NAMES: the nicks on named channels, on every channel at once ("NAMES 0",
// followed by the visible users in no listed channel), and on delayed-join
// channels the visible, the hidden or all members. sendnameschannel is also
// the member list that JOIN sends to a joining client.
//
// The only state is the all-channels listing mode of one "NAMES 0", which
// marks users with ufnamesmark while it runs; every way out of the listing
// clears the marks. Nothing here owns users or channels.
#pragma once

#include "core/vutil.h"

class tuser;
class tchannel;

// Listing kinds of sendnameschannel.
constexpr int nameskindvisible = 0;  // members the others see (353)
constexpr int nameskindhidden = 1;   // delayed-join members not yet shown (355)
constexpr int nameskindall = 2;      // everyone, hidden members too (353)

// NAMES [-D|-D2] [<channel>[,<channel>...] [<server>]] and NAMES [-D|-D2] 0,
// from clients, operators and servers. The server form needs an operator
// (481) and a known server (402); a remote target gets the line forwarded.
void cmdnames(tuser* link, tuser* source, int count, const tparams& params);

// The 353 (355 for nameskindhidden) lines of channel for asker, each filled
// up to 509 characters, then 366 (not while NAMES 0 runs). False, with
// nothing sent, for no channel or a +s or +p channel asker is not on.
bool sendnameschannel(tuser* asker, tchannel* channel, int kind);

// The "*" lines of visible clients not marked by the channels of NAMES 0,
// then 366 for "*"; clears every user's ufnamesmark.
void sendnamesnochannel(tuser* asker);
