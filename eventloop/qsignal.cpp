#include "eventloop/qsignal.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

#include "eventloop/vlinklist.h"

tqsignal* signallist = nullptr;

namespace {

// Written only by signalhandler, which runs only while the loop waits with
// every other signal masked; read by the loop with signals
// blocked. A burst beyond the capacity drops the excess: repeats of one
// signal are merged by the kernel anyway.
constexpr int pendingcapacity = 64;
volatile sig_atomic_t pendingsignals[pendingcapacity];
volatile sig_atomic_t pendingcount = 0;

sigset_t loopsignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s = 1; s <= 32; ++s) sigaddset(&set, s);
    return set;
}

}  // namespace

tqsignal::tqsignal() { linkathead(signallist, this, &tqsignal::prev, &tqsignal::next); }

tqsignal::~tqsignal() { unlinknode(signallist, this, &tqsignal::prev, &tqsignal::next); }

void catchsignal(int32_t signal)
{
    if (signal < 0 || signal > 31 || signal == SIGKILL || signal == SIGSTOP)
        throw std::runtime_error("invalid signal number");
    blocksignals();
    struct sigaction action {};
    action.sa_handler = signalhandler;
    action.sa_mask = loopsignals();
    action.sa_flags = 0;  // no restart: a signal makes the wait return
    sigaction(signal, &action, nullptr);
}

// Async-signal-safe: records the number and writes one byte to the pipe.
void signalhandler(int signal)
{
    int saved = errno;
    if (pendingcount < pendingcapacity) {
        pendingsignals[pendingcount] = signal;
        pendingcount = pendingcount + 1;
    }
    if (wakeup && wakeup->fdhandleout >= 0) {
        ssize_t ignored = write(wakeup->fdhandleout, " ", 1);
        (void)ignored;  // a full pipe is readable already
    }
    errno = saved;
}

void blocksignals()
{
    sigset_t set = loopsignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

const sigset_t* waitsignalmask()
{
    static sigset_t mask;
    static bool made = false;
    if (!made) {
        blocksignals();
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        for (int s = 1; s <= 32; ++s) sigdelset(&mask, s);
        made = true;
    }
    return &mask;
}

void deliversignals()
{
    int count = pendingcount;
    if (count == 0) return;
    int signals[pendingcapacity];
    for (int i = 0; i < count; ++i) signals[i] = pendingsignals[i];
    pendingcount = 0;
    for (int i = 0; i < count; ++i) {
        for (tqsignal* c = signallist; c;) {
            tqsignal* next = c->next;
            fireevent(c->onsignal, c, static_cast<int32_t>(signals[i]));
            c = next;
        }
    }
}
