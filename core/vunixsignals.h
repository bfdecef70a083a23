// The server as a process: detaching into the background, the locked pid
// file that keeps a second copy from starting, the process signals (SIGHUP
// rehashes, SIGINT restarts, SIGTERM stops) and the process state that a
// re-execution must hand back clean (signal mask, open descriptors).
//
// Ownership: the unit owns the pid file's descriptor, open and locked from
// lockpidfile until removepidfile or the re-execution (it is close-on-exec,
// so the exec itself drops the lock for the new image), and the one signal
// component made by setupsignals, which lives until the process ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "eventloop/qsignal.h"

// Name of the locked pid file; empty while none is held.
extern std::string pidfilename;

// The signal event and the rehash task. No state: the methods are static.
class tsigc : public tcomponent {
public:
    // SIGHUP queues dorehash; SIGINT asks for a restart, SIGTERM for a stop.
    static void onsignal(tqsignal* sender, std::int32_t signal);
    static void dorehash(std::int32_t wparam, std::int32_t lparam);
};
extern tsigc* sigc;  // never allocated

// Forks; the child returns as the server, the parent waits for its word:
// it exits 0 once the child calls daemonready, else with the child's
// non-zero exit status (the child has said why on standard error). A failed
// fork prints a line naming the program on standard error and exits
// non-zero.
void daemonize(std::string_view name);

// The server is ready: tells the waiting parent, and points standard input,
// output and error to /dev/null (in a sanitizer build standard error to
// sanitizerreportfile instead). Nothing without a waiting parent.
void daemonready();
// The descriptors open only until daemonready: the pipe to the waiting
// parent (1 while it waits, else 0).
int readypipedescriptors();
// Where a sanitizer build's daemon keeps its standard error once it is ready.
inline constexpr const char* sanitizerreportfile = "stderr.txt";

// True when this process now holds the exclusive lock of the pid file name
// (created when missing, emptied once locked); false when another process
// holds it or the file cannot be opened. Throws "flock failed <errno>" when
// the locked file cannot be emptied.
bool lockpidfile(const std::string& name);

// Writes the process id and a line end to the locked pid file.
void writepid();

// Deletes the pid file while still holding its lock, then closes it, so no
// other copy can have locked the file that is deleted.
void removepidfile();

// Creates the signal component and catches SIGTERM, SIGINT and SIGHUP.
void setupsignals();

// Records the signal mask the process was started with. Run first in main,
// before any signal is caught.
void saveprocessstate();

// Right before an exec: every descriptor above 2 becomes close-on-exec and
// the signal mask of the start is restored.
void prepareexec();
