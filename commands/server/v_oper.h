// OPER: a local client proves an operator account of an O: line (global
// operator, mode o) or an o: line (local operator, mode O) and takes its
// modes, notice mask and connection class.
//
// The accounts are the configuration's lines (owned by core/vconfline); this
// unit keeps no state. Passwords are only ever handed to checkpass: they are
// never logged, shown or echoed, and compared in constant time.
#pragma once

#include "core/vutil.h"

class tuser;

// OPER <name> <password>, from a local client (a server link is ignored).
// Success: the mode change to the user and (hidden modes left out) to the
// servers, a notice to operators, 381. Errors 461, 491 (no line for the
// host), 464 (wrong password), each failure announced to operators.
void cmdoper(tuser* link, tuser* source, int count, const tparams& params);
