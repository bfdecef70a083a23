// A buffered line reader for text files (settings, configuration and
// message-of-the-day files).
//
// Treadtext owns its 2048-byte buffer and the open file; both are released by
// readtextclose or by the destructor. A zero byte ends the text: a file is
// read only up to its first zero byte. A read error also ends it; the reader
// keeps the error for its caller to report (readtextproblem).
#pragma once

#include <memory>
#include <string>

struct Treadtext {
    static constexpr int buffersize = 2048;

    std::unique_ptr<char[]> buffer;  // null while closed
    int pos = buffersize;            // read position in buffer, 0..2048
    int fd = -1;                     // the open file, read-only
    int error = 0;                   // errno of the read that failed; 0: none

    Treadtext() = default;
    Treadtext(const Treadtext&) = delete;
    Treadtext& operator=(const Treadtext&) = delete;
    ~Treadtext();
};

// Opens the file for reading; false when it cannot be opened. A reader that
// was open is closed first.
bool readtextopen(Treadtext& reader, const std::string& filename);

// The next byte, or 0 at the end of the text (the position stays there).
char readtextgetc(Treadtext& reader);
// The next byte without taking it; 0 at the end.
char readtextpeek(Treadtext& reader);
// True at the end of the text.
bool readtexteof(Treadtext& reader);
// The next line without its end; CR, LF and CR LF all end a line, and a last
// line without an end is returned as it is.
std::string readtextln(Treadtext& reader);

// The log line for the read error that ended the text early ("exception: "
// and the system's text); empty when none did.
std::string readtextproblem(const Treadtext& reader);

// Frees the buffer and closes the file; a closed reader is left as it is.
// The error stays until the next readtextopen.
void readtextclose(Treadtext& reader);
