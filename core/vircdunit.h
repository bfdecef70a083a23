// The server's start-up, main timer and shutdown, and its log writer.
//
// The main program (core/main.cpp) runs the start-up steps in their fixed
// order and then the event loop; this unit holds what those steps call: the
// command line, the start of the server (its own user and server records,
// the connection table, the listeners), the main timer that runs the
// periodic jobs about once a second, the orderly shutdown and the restart.
//
// The log writer appends lines to "stdout.txt" in the working directory (the
// program's directory once the server runs): the first write of the process
// empties the file, and a line with the long date precedes a line written
// more than 10 seconds after the previous one. The file is opened and closed
// for every line, so it may be moved or deleted while the server runs.
//
// Ownership: the unit owns maintimer (freed by the process end). Everything
// else it starts is owned by the units that hold it (the connection table,
// userlist, the listeners).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "eventloop/qivet.h"

// ---- Global state ----------------------------------------------------------

extern std::string argservername;  // "-name": server name; empty: the M: line's
extern std::int32_t argnumeric;    // "-name": server numeric (kept by rehash); 0: the M: line's
extern std::int32_t argport;       // "-port": the one listening port; 0: the P: lines

// Set once the server has started; cleared when the shutdown begins.
extern bool serverstarted;
extern std::string shutdownreason;
extern bool restartrequested;

extern tqtimer* maintimer;
// Runs of the timer jobs so far, about one per second.
extern std::int32_t tickcount;
// Local unix time of the start (starttime, in network time, is in core/vserver.h).
extern std::int64_t startunixtime;

// The absolute path of the program file, fixed before the working directory
// changes; a restart executes it.
extern std::string programpath;

// Unix time of the last log write; 0 until this process has written one.
extern std::int64_t loglastwrite;

// ---- Timer and tasks -------------------------------------------------------

// The main timer's event and the core's task handlers. No state: the
// methods are static. Tasks for a connection slot carry the slot as wparam
// and the slot's generation as lparam, and do nothing once the slot has
// moved on to another connection.
class tmainc : public tcomponent {
public:
    // Runs the periodic jobs in the first half of each second.
    static void ontimer(tqtimer* sender);
    static void freeslot(std::int32_t slot, std::int32_t generation);
    static void destroyuser(std::int32_t slot, std::int32_t generation);
    static void flushtask(std::int32_t wparam, std::int32_t lparam);
};
extern tmainc* mainc;  // never allocated

// ---- Start-up --------------------------------------------------------------

// The unit's start-up: the start-up flags, the decimal separator ".", and
// programpath from argv0 (made absolute against the current directory; a
// name without "/" was found through PATH, so the system's record of the
// running program is used).
void initircdunit(std::string_view argv0);

// Fills the "-conf", "-ini", "-name" and "-port" values from the arguments
// (args[0] is the program). Every position is compared, values included; a
// missing value reads as empty text.
void parsecommandline(int argc, const char* const* argv);

// Creates maintimer (970 ms, event tmainc::ontimer).
void createmaintimer();

// Starts the server: rehash, counters, connection table, own user and server
// record, listeners. A fatal configuration error writes its log line and
// ends the process with a non-zero exit status.
void startserver();

// ---- Shutdown --------------------------------------------------------------

// Stores the reason and whether to restart, and stops the loop at its next
// exit check. Callers: RESTART, DIE, SIGINT, SIGTERM.
void requestshutdown(std::string_view reason, bool restart);

// The orderly shutdown: notices, the last lines to servers and registering
// connections, one write attempt per socket, every socket closed. Nothing
// when the server has not started.
void shutdownserver(bool restart);
// shutdownserver(true), then reexec (the pid file is close-on-exec).
void restartserver();
void stopserver();
// Executes programpath with itself as the only argument and the process's
// environment, signal mask of the start and no descriptor above 2.
// Returns only when the execution failed.
void reexec();
// After the loop: restart or stop, then remove the pid file.
void aftermainloop();

// ---- Log -------------------------------------------------------------------

// Appends "   " + text as one line (an empty text writes only a due date
// line). A log file that cannot be opened loses the line silently.
void writelog(std::string_view text);
