#include "core/vlog.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/vtime.h"
#include "core/vutil.h"
#include "eventloop/qivet.h"

bool serverstarted = false;
std::string shutdownreason;
bool restartrequested = false;
std::int64_t loglastwrite = 0;

namespace {

constexpr const char* logfilename = "stdout.txt";

enum class tlogto { file, stderronly, fileandstderr };
tlogto logto = tlogto::file;
// What this start has written so far (fileandstderr only).
std::vector<std::string> startlines;

// Appends text with its control bytes shown as "?": log lines carry what
// peers and clients sent (names, reasons), which must not reach an
// operator's terminal as escape sequences or break the line.
void appendlogtext(std::string& to, std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        to.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
}

void tostderr(std::string_view text)
{
    std::string line = "vircd: ";
    appendlogtext(line, text);
    line.push_back('\n');
    writeall(STDERR_FILENO, line);
}

// A descriptor held for the log: a process out of descriptors gives it up
// for the moment of one write, so the log still hears why.
int logreserve = -1;

void takelogreserve()
{
    if (logreserve < 0) logreserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int openlogfile(int flags)
{
    int fd = ::open(logfilename, flags, 0644);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && logreserve >= 0) {
        ::close(logreserve);
        logreserve = -1;
        fd = ::open(logfilename, flags, 0644);
    }
    return fd;
}

void tofile(std::string_view text)
{
    const bool first = loglastwrite == 0;
    const int fd = openlogfile(O_WRONLY | O_CREAT | O_CLOEXEC | (first ? O_TRUNC : O_APPEND));
    if (fd < 0) {
        takelogreserve();
        return;
    }

    // Lines written before the clocks are first read still get a real date.
    const std::int64_t now = unixtime != 0 ? unixtime : unixtimeint();
    std::string lines;
    if (first || now - loglastwrite > 10) {
        lines.append(longtimestr(now));
        lines.push_back('\n');
    }
    if (!text.empty()) {
        lines.append("   ");
        appendlogtext(lines, text);
        lines.push_back('\n');
    }
    writeall(fd, lines);
    ::close(fd);
    takelogreserve();  // after the first line, and again once it was used

    const std::int64_t written = unixtimeint();
    loglastwrite = written != 0 ? written : 1;
}

}  // namespace

void writelog(std::string_view text)
{
    if (logto == tlogto::stderronly) {
        if (!text.empty()) tostderr(text);
        return;
    }
    if (logto == tlogto::fileandstderr) {
        if (serverstarted) {
            // The start is over: standard error goes nowhere any more.
            logto = tlogto::file;
            std::vector<std::string>().swap(startlines);
        } else if (!text.empty()) {
            if (std::find(startlines.begin(), startlines.end(), text) != startlines.end()) return;
            startlines.emplace_back(text);
            tostderr(text);
        }
    }
    tofile(text);
}

void deferlog() { logto = tlogto::stderronly; }

void openlog()
{
    logto = tlogto::fileandstderr;
    takelogreserve();
}

void logstartfailure(std::string_view text)
{
    // Only the file alone leaves standard error to this.
    const bool shown = logto != tlogto::file;
    writelog(text);
    if (!shown) tostderr(text);
}

void requestshutdown(std::string_view reason, bool restart)
{
    shutdownreason = reason;
    restartrequested = restart;
    stoploop();
}
