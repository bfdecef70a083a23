#include "core/vlog.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/vtime.h"
#include "core/vutil.h"
#include "eventloop/qivet.h"

bool serverstarted = false;
std::string shutdownreason;
bool restartrequested = false;
std::int64_t loglastwrite = 0;

namespace {

constexpr const char* logfilename = "stdout.txt";

}  // namespace

void writelog(std::string_view text)
{
    const bool first = loglastwrite == 0;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (first ? O_TRUNC : O_APPEND);
    const int fd = ::open(logfilename, flags, 0644);
    if (fd < 0) return;

    // Lines written before the clocks are first read still get a real date.
    const std::int64_t now = unixtime != 0 ? unixtime : unixtimeint();
    std::string lines;
    if (first || now - loglastwrite > 10) {
        lines.append(longtimestr(now));
        lines.push_back('\n');
    }
    if (!text.empty()) {
        lines.append("   ");
        lines.append(text);
        lines.push_back('\n');
    }
    writeall(fd, lines);
    ::close(fd);

    const std::int64_t written = unixtimeint();
    loglastwrite = written != 0 ? written : 1;
}

void logstartfailure(std::string_view text)
{
    writelog(text);
    std::string line = "vircd: ";
    line.append(text);
    line.push_back('\n');
    writeall(STDERR_FILENO, line);
}

void requestshutdown(std::string_view reason, bool restart)
{
    shutdownreason = reason;
    restartrequested = restart;
    stoploop();
}
