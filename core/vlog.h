// The bottom of the server core: the log writer and the process state that
// every floor reads (the started flag and the shutdown request). Part of the
// start-up unit (core/vircdunit.h), kept apart so that lower files need not
// reach up into the start-up for them.
//
// The log writer appends lines to "stdout.txt" in the working directory (the
// program's directory once the server runs): the first write of the process
// empties the file, and a line with the long date precedes a line written
// more than 10 seconds after the previous one. The file is opened and closed
// for every line, so it may be moved or deleted while the server runs; a
// descriptor kept in reserve for it from openlog or the first line on lets
// a line through also when the process has no other descriptor left.
//
// The log belongs to the copy that holds the pid file's lock: main defers
// the file until this process holds it (deferlog, then openlog). Until then
// lines go to standard error only; from then on until the server has
// started, to both, so the terminal that started the server sees why it
// failed or what it skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Set once the server has started; cleared when the shutdown begins.
extern bool serverstarted;
// Stored by requestshutdown; read by the shutdown after the loop.
extern std::string shutdownreason;
extern bool restartrequested;

// Unix time of the last log write; 0 until this process has written one.
extern std::int64_t loglastwrite;

// Appends "   " + text as one line (an empty text writes only a due date
// line). A log file that cannot be opened loses the line silently. Before
// the server has started, a text already written during this start is not
// written again (the start reads the configuration twice).
void writelog(std::string_view text);

// From now on lines go to standard error as "vircd: " + text, and not to
// the file. main calls it first: the file may be a running copy's.
void deferlog();
// The pid file is locked: lines go to the file, and until the server has
// started also to standard error. Takes the log's reserve descriptor now,
// so that the start counts it among its own.
void openlog();

// A reason the start fails: the log line, and "vircd: " + text on standard
// error (the terminal until the daemon is ready).
void logstartfailure(std::string_view text);

// Stores the reason and whether to restart, and stops the loop at its next
// exit check. Callers: RESTART, DIE, SIGINT, SIGTERM.
void requestshutdown(std::string_view reason, bool restart);
