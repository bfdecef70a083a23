// MOTD: the message of the day, the text file chosen for the client by the
// T: lines (else "ircd.motd"), as 375, 372 lines and 376, or 422 when the
// file is missing. At registration either that or, with ShortMotd, a short
// form with a hint to type /MOTD and the file's date. Another server may be
// asked for its message of the day.
//
// No state: the lines come from the file cache, which owns them.
#pragma once

#include <string>

#include "core/vutil.h"

class tuser;

// The file of the first T: line (nearest the end of the configuration
// file) whose mask matches user's real host and address; else "ircd.motd".
std::string pickmotdfile(const tuser* user);

// MOTD [<server>].
void cmdmotd(tuser* link, tuser* source, int count, const tparams& params);

// 375, the ShortMotdStr line when set, the /MOTD hint, the date line, 376.
void sendshortmotd(tuser* user);

// At registration: sendshortmotd with ShortMotd, else the full text.
void sendmotdonconnect(tuser* user);
