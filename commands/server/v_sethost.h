// SETHOST and set hosts: a user shows the network another user name and
// host than its real ones, marked by user mode h. The unit holds the rules
// for choosing one (the S: lines of the configuration on offer, free form
// for global operators, U-lined services with UserModeHacking), the routine
// that applies or clears it and tells the other servers, the SETHOST
// command and the automatic set host at registration.
//
// No state of its own: it writes tuser::virtuser, tuser::virthost and mode
// h of users owned elsewhere, through the host change of the user modes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/vutil.h"

class tuser;

// 1 to 63 characters, each a letter, a digit or one of \ [ ] ^ | { } _ - ~ .
bool validvhost(std::string_view text);

// Applies "user@host", "host" or, with the empty text, clears the set host.
// The user part is cut to 10 and the host so that user@host fits in 63.
// With propagate, the other servers get the value as applied (validated
// and cut), so that every server holds the same host. An invalid value
// answers 550 to a local user and returns false, changing nothing.
bool applysethost(tuser* user, const std::string& value, bool propagate);

// applysethost(user, "", true): the set host undone ("-h").
void clearsethost(tuser* user);

// The rules of SETHOST and "+h" for target, set by setter; count counts as
// SETHOST counts its parameters (3: both texts given). Answers 481, 461,
// 551 or 550 to a local target; on success the target gets mode h.
void sethostcheck(tuser* target, const std::string& text1, const std::string& text2, tuser* setter, std::int32_t count);

// SETHOST <host> <password>, SETHOST <user> <host> (free form), SETHOST
// <host> (a global operator keeps its user name), SETHOST undo.
void cmdsethost(tuser* link, tuser* source, int count, const tparams& params);

// At registration (SetHostAuto and SetHostUser): the first S: line that is
// not open to everyone without a password, matches the user and takes its
// PASS text, tried as the user's own SETHOST.
void sethostauto(tuser* user);
