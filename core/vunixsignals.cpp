#include "core/vunixsignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/vconfline.h"
#include "core/vlog.h"
#include "core/vsend.h"
#include "eventloop/qivet.h"

std::string pidfilename;
tsigc* sigc = nullptr;

namespace {

int pidfd = -1;
// The daemon's end of the pipe its waiting parent reads; -1 once told.
int readyfd = -1;
std::unique_ptr<tqsignal> signalcomponent;
sigset_t startmask;
bool startmasksaved = false;

// Whether fd still is the file that name refers to. A stopping copy deletes
// the file before it lets go of the lock, so a lock won on a descriptor
// opened just before that deletion guards a file nobody else can find.
bool samefile(int fd, const std::string& name)
{
    struct stat byfd {};
    struct stat byname {};
    return ::fstat(fd, &byfd) == 0 && ::stat(name.c_str(), &byname) == 0 && byfd.st_dev == byname.st_dev &&
           byfd.st_ino == byname.st_ino;
}

// Marks every descriptor above 2 close-on-exec, one by one (kernels without
// close_range).
void markcloexecbyscan()
{
    struct rlimit limit {};
    int highest = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(highest))
        highest = static_cast<int>(limit.rlim_cur);
    for (int fd = 3; fd < highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

void daemonize(std::string_view name)
{
    // Nothing buffered may be written twice, once by each process.
    std::fflush(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            readyfd = ready[1];
            return;
        }
        if (child > 0) {
            // The parent stays until the child is ready or gone, so that the
            // shell sees a failed start; the child said why on stderr.
            ::close(ready[1]);
            char word = 0;
            ssize_t n;
            do n = ::read(ready[0], &word, 1);
            while (n < 0 && errno == EINTR);
            if (n == 1) ::_exit(EXIT_SUCCESS);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
            ::_exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : EXIT_FAILURE);
        }
        ::close(ready[0]);
        ::close(ready[1]);
    }
    std::string message = "failed to run in background, try \"";
    message.append(name);
    message.append(" foreground\" if it doesnt work otherwise\n");
    std::fputs(message.c_str(), stderr);
    std::exit(EXIT_FAILURE);
}

void daemonready()
{
    if (readyfd < 0) return;
    const char word = 1;
    while (::write(readyfd, &word, 1) < 0 && errno == EINTR) {}
    ::close(readyfd);
    readyfd = -1;
    // Nothing of the launching shell stays open: a caller reading our
    // output sees its end now.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
#ifdef VIRCD_SANITIZE
    // A sanitizer's report has nowhere else to go (UBSan under ASan writes
    // to standard error whatever log_path says): keep it beside the log.
    const int reports = ::open(sanitizerreportfile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (reports < 0) return;
    ::dup2(reports, STDERR_FILENO);
    ::close(reports);
#endif
}

int readypipedescriptors() { return readyfd >= 0 ? 1 : 0; }

bool lockpidfile(const std::string& name)
{
    pidfilename.clear();
    // A retry is needed only when a stopping copy deleted the file under us.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        if (!samefile(fd, name)) {
            ::close(fd);
            continue;
        }
        if (::ftruncate(fd, 0) != 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("flock failed " + std::to_string(error));
        }
        pidfd = fd;
        pidfilename = name;
        return true;
    }
    return false;
}

void writepid()
{
    if (pidfd < 0) return;
    const std::string text = std::to_string(::getpid()) + "\n";
    ssize_t written;
    do written = ::pwrite(pidfd, text.data(), text.size(), 0);
    while (written < 0 && errno == EINTR);
}

void removepidfile()
{
    if (pidfilename.empty()) return;
    ::unlink(pidfilename.c_str());
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
    pidfilename.clear();
}

void setupsignals()
{
    signalcomponent = std::make_unique<tqsignal>();
    signalcomponent->onsignal = tsigc::onsignal;
    catchsignal(SIGTERM);
    catchsignal(SIGINT);
    catchsignal(SIGHUP);
}

void tsigc::onsignal(tqsignal*, std::int32_t signal)
{
    switch (signal) {
    case SIGHUP:
        // The rehash touches server state: it runs as a task, not in here.
        queuetask(tsigc::dorehash, nullptr, 0, 0);
        break;
    case SIGINT: requestshutdown("received signal SIGINT", true); break;
    case SIGTERM: requestshutdown("received signal SIGTERM", false); break;
    default: break;
    }
}

void tsigc::dorehash(std::int32_t, std::int32_t)
{
    sendsnotice(snogeneral, "Received signal SIGHUP, rehashing");
    rehash();
}

void saveprocessstate() { startmasksaved = ::sigprocmask(SIG_BLOCK, nullptr, &startmask) == 0; }

void prepareexec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) markcloexecbyscan();
    // Last, so that no signal caught by this image arrives before the exec.
    if (startmasksaved) ::sigprocmask(SIG_SETMASK, &startmask, nullptr);
}
