// SILENCE and AWAY: a user's list of masks whose senders it does not want to
// hear, kept in step across servers, and its away text.
//
// Ownership: the silence entries are owned by their user's list
// (tuser::silences) and freed by removal or by the user's exit. The unit
// keeps no state of its own.
#pragma once

#include <string_view>

#include "core/vutil.h"

class tuser;

// Most entries a local SILENCE may build up (the ISUPPORT SILENCE= value).
constexpr int maxsilences = 15;

// Adds mask (completed to nick!user@host) at the head of user's list,
// removing the entries it covers. False, with nothing changed, when an
// existing entry already covers it.
bool addsilence(tuser* user, std::string_view mask);

// Removes every entry of user's list that mask (completed) covers; true when
// any went.
bool delsilence(tuser* user, std::string_view mask);

// SILENCE [[+|-]<mask> | <nick>] from a local client: lists (271, 272; 401
// for an unknown nick), adds (511 when full) or deletes an entry. Deletions
// go to every server; additions stay here.
void cmdsilence(tuser* link, tuser* source, int count, const tparams& params);

// "U <target> :[-]<mask>" from a server link: the source user's entry is
// added or deleted and passed on; fewer than two parameters are ignored.
void cmdsilenceserver(tuser* link, tuser* source, int count, const tparams& params);

// AWAY [:<text>] from a client or a server: sets or clears the away text
// (cut to AwayLen), tells the other servers of every change and answers a
// local source with 306 or 305. The same text again does nothing at all.
void cmdaway(tuser* link, tuser* source, int count, const tparams& params);
