// The server's start-up, main timer and shutdown. The log writer and the
// started flag sit at the bottom, in core/vlog.h.
//
// The main program (core/main.cpp) runs the start-up steps in their fixed
// order and then the event loop; this unit holds what those steps call: the
// command line, the start of the server (its own user and server records,
// the connection table, the listeners), the main timer that runs the
// periodic jobs about once a second, the orderly shutdown and the restart.
//
// Ownership: the unit owns maintimer (freed by the process end). Everything
// else it starts is owned by the units that hold it (the connection table,
// userlist, the listeners).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/vlog.h"
#include "eventloop/qivet.h"

// ---- Global state ----------------------------------------------------------

extern tqtimer* maintimer;
// Runs of the timer jobs so far, about one per second.
extern std::int32_t tickcount;
// Local unix time of the start (starttime, in network time, is in core/vserver.h).
extern std::int64_t startunixtime;

// The absolute path of the program file, fixed before the working directory
// changes; a restart executes it.
extern std::string programpath;

// ---- Timer and tasks -------------------------------------------------------

// The main timer's event. No state: the method is static. (The one-line
// task relays sit beside the code they call: freeslottask and destroyusertask in
// core/vsock.cpp, flushtask in core/vsend.cpp.)
class tmainc : public tcomponent {
public:
    // Runs the periodic jobs in the first half of each second.
    static void ontimer(tqtimer* sender);
};
extern tmainc* mainc;  // never allocated

// ---- Start-up --------------------------------------------------------------

// The unit's start-up: the start-up flags, the decimal separator ".", and
// programpath from argv0 (made absolute against the current directory; a
// name without "/" was found through PATH, so the system's record of the
// running program is used).
void initircdunit(std::string_view argv0);

// What the command line came to.
struct tcommandline {
    bool confgiven = false;  // "-conf": a missing file is an error, not the built-in lines
    bool inigiven = false;   // "-ini": the same for the settings file
    std::string problem;     // an unknown option or a missing or bad value; empty: none
};

// Fills the "-conf", "-ini", "-name" and "-port" values from the arguments
// (args[0] is the program). Every position is compared, values included; a
// missing value reads as empty text. Words starting with "-" that are not
// an option's value must be options; "-port" takes a port number 1..65535.
tcommandline parsecommandline(int argc, const char* const* argv);

// The usage line printed for a bad command line.
extern const char* const usagetext;

// Creates maintimer (970 ms, event tmainc::ontimer).
void createmaintimer();

// Starts the server: rehash, counters, connection table, own user and server
// record, listeners, the loop's own descriptors and the descriptor limit. A
// fatal configuration error, or a descriptor limit that leaves no room for
// the server's own descriptors and one connection, writes its log line
// (which says what to mend), removes the pid file and ends the process with
// a non-zero exit status.
void startserver();

// ---- Shutdown --------------------------------------------------------------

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
