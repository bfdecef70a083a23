#include "core/vunixsignals.h"
#include "tests/core/testsupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string content(const std::string& name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs body in a child process and returns its exit status (-1 when it did
// not exit normally).
template <class F>
int inchild(F body)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Each test in a fresh directory, holding no pid file.
class PidFile : public testing::Test {
protected:
    void SetUp() override
    {
        scratch.emplace("vunixsignals", true);
        dir = scratch->path();
    }
    void TearDown() override
    {
        removepidfile();
        scratch.reset();
    }

    std::optional<tscratchdir> scratch;
    std::string dir;
};

TEST_F(PidFile, LockedFileHoldsThePidAndKeepsASecondCopyOut)
{
    std::ofstream("vircd.pid") << "4711\nleft by a copy that died\n";
    ASSERT_TRUE(lockpidfile("vircd.pid"));
    EXPECT_EQ(pidfilename, "vircd.pid");
    EXPECT_EQ(content("vircd.pid"), "");  // emptied once locked
    writepid();
    const std::string mine = std::to_string(getpid()) + "\n";
    EXPECT_EQ(content("vircd.pid"), mine);

    // Another process is refused and leaves the file as it is.
    EXPECT_EQ(inchild([] { return lockpidfile("vircd.pid") ? 1 : 0; }), 0);
    EXPECT_EQ(content("vircd.pid"), mine);
}

TEST_F(PidFile, RemovedFileFreesTheNameForTheNextCopy)
{
    ASSERT_TRUE(lockpidfile("vircd.pid"));
    writepid();
    removepidfile();
    EXPECT_EQ(pidfilename, "");
    struct stat st {};
    EXPECT_NE(stat("vircd.pid", &st), 0);
    EXPECT_EQ(inchild([] { return lockpidfile("vircd.pid") ? 0 : 1; }), 0);
    removepidfile();  // nothing held any more: nothing happens
}

TEST_F(PidFile, UnopenableFileIsNoLock)
{
    EXPECT_FALSE(lockpidfile("no/such/dir/vircd.pid"));
    EXPECT_EQ(pidfilename, "");
}

// The file must be gone from its name while the lock still guards it: a
// copy that locked it after the close would otherwise run with a pid file
// that is then deleted under it.
TEST_F(PidFile, FileIsDeletedBeforeItsLockIsReleased)
{
    ASSERT_TRUE(lockpidfile("vircd.pid"));
    writepid();
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, "vircd.pid", IN_ATTRIB | IN_CLOSE_WRITE), 0);

    removepidfile();

    // Unlinking changes the link count (IN_ATTRIB); the close comes after.
    std::vector<std::uint32_t> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & (IN_ATTRIB | IN_CLOSE_WRITE)) events.push_back(e->mask & (IN_ATTRIB | IN_CLOSE_WRITE));
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    EXPECT_EQ(events, (std::vector<std::uint32_t>{IN_ATTRIB, IN_CLOSE_WRITE}));
}

TEST_F(PidFile, PidFileIsClosedOnExec)
{
    ASSERT_TRUE(lockpidfile("vircd.pid"));
    // The only descriptor the file has in this process.
    int found = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[PATH_MAX];
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (std::string(link) == dir + "/vircd.pid") {
            ++found;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_EQ(found, 1);
}

// The new image of a restart starts with the signal mask this process was
// started with and with no descriptor but 0, 1 and 2. cat changes neither
// and shows both.
TEST_F(PidFile, ExecGetsTheStartMaskAndNoInheritedDescriptor)
{
    const int status = inchild([] {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        saveprocessstate();
        // What the running server holds: blocked signals and a pipe.
        sigset_t loop;
        sigemptyset(&loop);
        for (int s = 1; s <= 31; ++s) sigaddset(&loop, s);
        sigprocmask(SIG_BLOCK, &loop, nullptr);
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[0], 100) != 100) return 10;
        const int out = open("probe.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) != 1 || dup2(out, 2) != 2) return 11;
        prepareexec();
        char cat[] = "/bin/cat";
        char status[] = "/proc/self/status";
        char leaked[] = "/proc/self/fdinfo/100";
        char* args[] = {cat, status, leaked, nullptr};
        execve(cat, args, environ);
        return 12;
    });
    EXPECT_NE(status, 10);
    EXPECT_NE(status, 11);
    EXPECT_NE(status, 12);
    const std::string out = content("probe.out");
    EXPECT_NE(out.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nflags:"), std::string::npos) << out;  // fd 100 did not survive
    std::remove("probe.out");
}

}  // namespace
