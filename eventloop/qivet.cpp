#include "eventloop/qivet.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef VIRCD_SELECT_LOOP
#include <sys/epoll.h>
#endif

#include "eventloop/qsignal.h"
#include "eventloop/vlinklist.h"

tqasio* asiolist = nullptr;
tqtimer* timerlist = nullptr;
std::array<tqasio*, fdsetsize> fdreverse{};
int32_t maxfd = 0;
bool exitloop = false;
bool asioreleased = false;
tqloopback* wakeup = nullptr;

namespace {

// What one write turn may hand the kernel, so that one busy peer cannot hold
// the loop while others wait.
constexpr int32_t maxwriteperturn = 65536;
// The chunks a turn's bytes can lie in (the first one begun).
constexpr int maxwriteparts = maxwriteperturn / fifochunksize + 2;

tfdset readset;    // descriptors watched for reading
tfdset writeset;   // descriptors watched for writing
tfdset readready;  // this pass's copies, filled by the wait
tfdset writeready;
// The descriptors the wait reported this pass, each once: the only ones
// whose bits the copies may hold, so only they are cleared and visited.
std::vector<int> reported;

#ifndef VIRCD_SELECT_LOOP
// The kernel keeps a copy of the interest sets, so that a pass waits without
// the kernel scanning every watched descriptor. Changes are collected during
// the pass and handed over just before the wait: a change undone within the
// pass (a listener unwatched and watched again around its accepts) costs no
// system call. Made at start-up, so that it is there before anyone counts
// descriptors.
int epollfd = epoll_create1(EPOLL_CLOEXEC);
std::array<uint8_t, fdsetsize> registered{};  // interest the kernel holds: 1 read, 2 write
constexpr uint8_t interestread = 1;
constexpr uint8_t interestwrite = 2;
constexpr int maxevents = 1024;    // more ready descriptors wait for the next pass
std::vector<int> changedinterest;  // descriptors whose interest may differ from the kernel's
std::array<bool, fdsetsize> interestqueued{};

uint8_t wantedinterest(int fd)
{
    return (fdsetcontains(fd, readset) ? interestread : 0) | (fdsetcontains(fd, writeset) ? interestwrite : 0);
}

// The kernel's interest set, made now unless it is there: 0, or the error
// number. Either backend has this (select needs no set).
int makeinterestset()
{
    if (epollfd < 0) epollfd = epoll_create1(EPOLL_CLOEXEC);
    return epollfd < 0 ? errno : 0;
}

// Hands the kernel one descriptor's interest now.
void applyinterest(int fd)
{
    const uint8_t want = wantedinterest(fd);
    if (want == registered[fd]) return;
    if (const int error = makeinterestset(); error != 0)
        throw ESocketException("select returned error " + std::to_string(error));
    epoll_event ev{};
    ev.events = ((want & interestread) ? EPOLLIN : 0u) | ((want & interestwrite) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    int op = want == 0 ? EPOLL_CTL_DEL : registered[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(epollfd, op, fd, &ev);
    // A descriptor closed behind the loop's back left the kernel's set by
    // itself; its number may be in use again.
    if (rc != 0 && errno == ENOENT && op == EPOLL_CTL_MOD)
        rc = epoll_ctl(epollfd, EPOLL_CTL_ADD, fd, &ev);
    else if (rc != 0 && errno == EEXIST && op == EPOLL_CTL_ADD)
        rc = epoll_ctl(epollfd, EPOLL_CTL_MOD, fd, &ev);
    registered[fd] = rc == 0 ? want : 0;
}

// Notes that fd's interest changed; the kernel learns it before the next wait.
void syncinterest(int fd)
{
    if (!fdinrange(fd) || interestqueued[fd]) return;
    interestqueued[fd] = true;
    changedinterest.push_back(fd);
}

void applyinterestchanges()
{
    // A failure leaves the rest queued for the next wait.
    while (!changedinterest.empty()) {
        const int fd = changedinterest.back();
        applyinterest(fd);
        changedinterest.pop_back();
        interestqueued[fd] = false;
    }
}

// fd is closed right after this: the kernel drops a closed descriptor from
// its set by itself (no descriptor here is shared with another process), so
// no removal call is needed.
void forgetinterestonclose(int fd)
{
    if (fdinrange(fd)) registered[fd] = 0;
}

// fd stays open in someone else's hands: its interest leaves the kernel's
// set at once, before the number can be closed and handed out again.
void dropinterestnow(int fd)
{
    if (fdinrange(fd)) applyinterest(fd);
}

// Waits like select(): fills readready and writeready with the watched
// descriptors that are ready and lists them in reported; the number of
// descriptors reported, or -1. Either backend does this.
int waitready(timeval* timeout)
{
    int ms = -1;
    if (timeout) {
        // Rounded up: a wait cut short would spin until the timer is due.
        const int64_t us = static_cast<int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
        ms = static_cast<int>(std::min<int64_t>((us + 999) / 1000, 2147483647));
    }
    if (makeinterestset() != 0) return -1;
    // What the last pass left in the copies (a descriptor not dispatched).
    for (const int fd : reported) {
        fdsetremove(fd, readready);
        fdsetremove(fd, writeready);
    }
    reported.clear();
    applyinterestchanges();
    static epoll_event events[maxevents];
    const int n = epoll_pwait(epollfd, events, maxevents, ms, waitsignalmask());
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (!fdinrange(fd)) continue;
        const uint32_t e = events[i].events;
        // As select() does: an error or hang-up makes a descriptor readable and writable.
        const bool readable = (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) && fdsetcontains(fd, readset);
        const bool writable = (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && fdsetcontains(fd, writeset);
        if (readable) fdsetadd(fd, readready);
        if (writable) fdsetadd(fd, writeready);
        if (readable || writable) reported.push_back(fd);
    }
    return n;
}
#else
int makeinterestset() { return 0; }
void syncinterest(int) {}
void forgetinterestonclose(int) {}
void dropinterestnow(int) {}

int waitready(timeval* timeout)
{
    // select() reads and writes only the words below maxfd + 1; no bit is
    // ever set above maxfd.
    const int fds = maxfd + 1;
    fdsetcopy(readready, readset, fds);
    fdsetcopy(writeready, writeset, fds);
    timespec ts{};
    if (timeout) ts = timespec{timeout->tv_sec, static_cast<long>(timeout->tv_usec) * 1000};
    const int n =
        pselect(fds, fdsetptr(readready), fdsetptr(writeready), nullptr, timeout ? &ts : nullptr, waitsignalmask());
    reported.clear();
    if (n <= 0) {
        // A failed wait leaves the copies as they were handed over.
        fdsetclear(readready, fds);
        fdsetclear(writeready, fds);
    } else {
        fdsetscan(readready, writeready, fds, [](int fd) { reported.push_back(fd); });
    }
    return n;
}
#endif

tqtask* taskhead = nullptr;  // pending queue
tqtask* tasktail = nullptr;
tqtask* running = nullptr;  // rest of the chain being run

timeval monotonicnow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timeval{ts.tv_sec, ts.tv_nsec / 1000};
}

bool before(const timeval& a, const timeval& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

timeval addms(timeval t, int32_t ms)
{
    int64_t usec = static_cast<int64_t>(t.tv_usec) + static_cast<int64_t>(ms) * 1000;
    int64_t sec = t.tv_sec + usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
        usec += 1000000;
        --sec;
    }
    return timeval{static_cast<time_t>(sec), static_cast<suseconds_t>(usec)};
}

// Watching raises maxfd, and raises for a descriptor outside 0..8191
// (fdsetadd); not watching tolerates any number.
void watchfd(int fd, tfdset& set, bool on)
{
    if (on) {
        fdsetadd(fd, set);
        if (fd > maxfd) maxfd = fd;
        syncinterest(fd);
    } else if (fdinrange(fd)) {
        fdsetremove(fd, set);
        syncinterest(fd);
    }
}

void runtasks()
{
    if (!running) {
        running = taskhead;
        taskhead = tasktail = nullptr;
    }
    while (running) {
        tqtask* task = running;
        running = task->next;
        if (task->obj) --task->obj->queuedtasks;
        ttaskevent handler = std::move(task->handler);
        int32_t wparam = task->wparam, lparam = task->lparam;
        delete task;
        if (handler) handler(wparam, lparam);
    }
}

// Null: wait without limit.
timeval* selecttimeout(timeval& tv)
{
    // A waiting task makes the wait zero; the clock is not needed for that.
    if (taskhead) {
        tv = {0, 0};
        return &tv;
    }
    timeval* timeout = nullptr;
    if (timerlist) {
        timeval now = monotonicnow();
        timeval earliest = timerlist->nextdue;
        for (tqtimer* t = timerlist->next; t; t = t->next)
            if (before(t->nextdue, earliest)) earliest = t->nextdue;
        tv = {0, 0};
        if (before(now, earliest)) {
            int64_t usec =
                (static_cast<int64_t>(earliest.tv_sec) - now.tv_sec) * 1000000 + (earliest.tv_usec - now.tv_usec);
            tv = {static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
        }
        timeout = &tv;
    }
    return timeout;
}

void runtimers()
{
    timeval now = monotonicnow();
    for (tqtimer* t = timerlist; t;) {
        if (!before(now, t->nextdue)) {
            if (t->ontimer) {
                if (t->enabled && (t->initialevent || t->initialdone)) fireevent(t->ontimer, t);
                t->initialdone = true;
            }
            // No catch-up after a late pass: the next due time counts from now.
            t->nextdue = addms(now, t->interval);
        }
        tqtimer* next = t->next;
        if (t->released) delete t;
        t = next;
    }
}

void dispatchdescriptors()
{
    // Only what the wait reported, in its order. The bits are read again for
    // each: a handler that closes a descriptor clears it in the copies, so it
    // is not dispatched again in this pass.
    for (const int fd : reported) {
        if (!fdsetcontains(fd, readready) && !fdsetcontains(fd, writeready)) continue;
        tqasio* owner = fdreverse[fd];
        if (!owner || owner->fdhandlein < 0) {
            fdsetremove(fd, readset);
            fdsetremove(fd, writeset);
            forgetinterestonclose(fd);
            fdreverse[fd] = nullptr;
            ::close(fd);
            continue;
        }
        bool readable = fdsetcontains(owner->fdhandlein, readready);
        bool writable = fdsetcontains(owner->fdhandleout, writeready);
        // One dispatch per object, also when its two descriptors are both ready.
        if (fdinrange(owner->fdhandlein)) fdsetremove(owner->fdhandlein, readready);
        if (fdinrange(owner->fdhandleout)) fdsetremove(owner->fdhandleout, writeready);
        try {
            owner->handlefdtrigger(readable, writable);
        } catch (const std::exception& e) {
            owner->handleeventexception(e);
        }
    }
}

void freereleasedasio()
{
    asioreleased = false;
    for (tqasio* a = asiolist; a;) {
        tqasio* next = a->next;
        if (a->released) delete a;
        a = next;
    }
}

// One pass of the loop; false when the exit flag ends the loop.
bool looppass()
{
    runtasks();

    timeval tv;
    timeval* timeout = selecttimeout(tv);

    if (exitloop) return false;

    // Signals are delivered only inside the wait; a signal that was already
    // pending writes the wake-up pipe, so the wait returns at once.
    int ready = waitready(timeout);
    int err = errno;
    if (ready < 0 && err != EINTR) throw ESocketException("select returned error " + std::to_string(err));
    // Signal events run here, in the loop's own context, never in the handler.
    deliversignals();

    if (timerlist) runtimers();

    if (ready < 1) return true;

    dispatchdescriptors();
    if (asioreleased) freereleasedasio();
    return true;
}

}  // namespace

int prepareloop()
{
    // A wake-up object left without a pipe tries again.
    if (wakeup && wakeup->state != wsConnected) {
        delete wakeup;
        wakeup = nullptr;
    }
    if (!wakeup) {
        wakeup = new tqloopback();
        wakeup->ondataavailable = [](tqasio* sender, uint16_t) { sender->recvq.discard(sender->recvq.size); };
        if (wakeup->state != wsConnected) return wakeup->lasterror;
    }
    return makeinterestset();
}

void runloop()
{
    catchsignal(SIGPIPE);  // a write to a closed pipe must fail, not kill us (sockets send without it)
    prepareloop();
    while (asiolist || timerlist || signallist)
        if (!looppass()) return;
}

void stoploop() { exitloop = true; }

void queuetask(ttaskevent handler, const tcomponent* obj, int32_t wparam, int32_t lparam)
{
    tqtask* task = new tqtask{std::move(handler), obj, wparam, lparam, nullptr};
    if (obj) ++obj->queuedtasks;
    if (tasktail)
        tasktail->next = task;
    else
        taskhead = task;
    tasktail = task;
}

void canceltasks(const tcomponent* obj)
{
    if (!obj || obj->queuedtasks == 0) return;
    for (tqtask* chain : {taskhead, running})
        for (tqtask* t = chain; t; t = t->next)
            if (t->obj == obj) {
                t->obj = nullptr;
                t->handler = nullptr;
            }
    obj->queuedtasks = 0;
}

// ---- components and timers

tqcomponent::~tqcomponent() { canceltasks(this); }

void tqcomponent::freelater() { released = true; }

tqtimer::tqtimer() { linkathead(timerlist, this, &tqtimer::prev, &tqtimer::next); }

tqtimer::~tqtimer() { unlinknode(timerlist, this, &tqtimer::prev, &tqtimer::next); }

// ---- descriptor objects

tqasio::tqasio() { linkathead(asiolist, this, &tqasio::prev, &tqasio::next); }

tqasio::~tqasio()
{
    destroying = true;
    if (state != wsClosed) {
        try {
            internalclose(0);
        } catch (...) {
            // An object with broken descriptors is still freed.
        }
    }
    // Whatever happened above, no table entry may point at a freed object. A
    // closed object that did not own its descriptors may still hold numbers
    // that belong to someone else by now: leave those alone.
    for (int fd : {fdhandlein, fdhandleout})
        if (fdinrange(fd) && fdreverse[fd] == this) releasefd(fd, false);
    unlinknode(asiolist, this, &tqasio::prev, &tqasio::next);
}

void tqasio::freelater()
{
    asioreleased = true;
    released = true;
}

void tqasio::releasefd(int fd, bool closing)
{
    if (!fdinrange(fd)) return;
    fdsetremove(fd, readset);
    fdsetremove(fd, writeset);
    if (closing)
        forgetinterestonclose(fd);
    else
        dropinterestnow(fd);
    fdsetremove(fd, readready);
    fdsetremove(fd, writeready);
    if (fdreverse[fd] == this) fdreverse[fd] = nullptr;
}

void tqasio::watchread(bool on) { watchfd(fdhandlein, readset, on); }

void tqasio::watchwrite(bool on) { watchfd(fdhandleout, writeset, on); }

void tqasio::internalclose(int32_t Error)
{
    if (state != wsClosed) {
        if (fdhandlein < 0 || fdhandleout < 0) throw std::runtime_error("internalclose called with invalid fd handles");
        releasefd(fdhandlein, ownsfds);
        releasefd(fdhandleout, ownsfds);
        if (ownsfds) {
            // A descriptor shared with another process (an inherited pipe)
            // gets its blocking mode back; one made here needs nothing.
            if (restoreflags >= 0) fcntl(fdhandlein, F_SETFL, restoreflags);
            ::close(fdhandlein);
            if (fdhandleout != fdhandlein) ::close(fdhandleout);
            fdhandlein = fdhandleout = -1;
        }
        state = wsClosed;
        if (!destroying) fireevent(onsessionclosed, this, static_cast<uint16_t>(Error));
    }
    clearsendbuffer();
}

void tqasio::attachfd(int fd, bool nonblocking)
{
    if (state != wsClosed) close();
    if (!fdinrange(fd)) {
        if (fd >= 0) ::close(fd);
        fdhandlein = fdhandleout = -1;
        throw ESocketException("file discriptor out of range");
    }
    fdhandlein = fdhandleout = fd;
    // A number reused within a pass carries no readiness of its old owner.
    releasefd(fd, false);
    fdreverse[fd] = this;
    const int flags = nonblocking ? -1 : fcntl(fd, F_GETFL);
    restoreflags = -1;
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        restoreflags = flags;
    }
    if (fd > maxfd) maxfd = fd;
    state = wsConnected;
    watchread(true);
    watchwrite(false);
}

void tqasio::dropfds()
{
    releasefd(fdhandlein, true);
    releasefd(fdhandleout, true);
    if (fdhandlein >= 0) ::close(fdhandlein);
    if (fdhandleout >= 0 && fdhandleout != fdhandlein) ::close(fdhandleout);
    fdhandlein = fdhandleout = -1;
}

void tqasio::sendstr(std::string_view text)
{
    queuestr(text);
    writequeued();
}

void tqasio::queuestr(std::string_view text)
{
    if (!text.empty()) queuedata(text.data(), static_cast<int32_t>(text.size()));
}

int32_t tqasio::send(const char* data, int32_t len)
{
    if (state != wsConnected) return -1;
    if (len < 0) len = 0;
    queuedata(data, len);
    writequeued();
    return len;
}

void tqasio::queuedata(const char* data, int32_t len) { sendq.add(data, len); }

int32_t tqasio::receive(char* buffer, int32_t len)
{
    int32_t done = 0;
    while (done < len) {
        const char* p;
        int32_t n = recvq.peekblock(p, len - done);
        if (n <= 0) break;
        std::copy(p, p + n, buffer + done);
        recvq.discard(n);
        done += n;
    }
    if (noreceiveloop() && recvq.size == 0 && state == wsConnected) watchread(true);
    return done;
}

std::string tqasio::receivestr()
{
    std::string s(static_cast<size_t>(recvq.size), '\0');
    s.resize(static_cast<size_t>(receive(s.data(), static_cast<int32_t>(s.size()))));
    return s;
}

int32_t tqasio::wrote(ssize_t result)
{
    int err = errno;
    int32_t written = result > 0 ? static_cast<int32_t>(result) : 0;
    sendq.discard(written);
    watchwrite(sendq.size > 0);
    if (written > 0) {
        fireevent(onsenddata, this, written);
        // One task at a time: a write turn may empty the buffer on every
        // line, and the waiting task covers each emptying after it.
        if (sendq.size == 0 && ondatasent && !datasentqueued) {
            datasentqueued = true;
            queuetask([this](int32_t, int32_t) { firedatasent(); }, this, 0, 0);
        }
        writtensinceselect = true;
    }
    errno = err;  // the caller judges a failed write by it
    return static_cast<int32_t>(result);
}

int32_t tqasio::writequeued()
{
    if (state != wsConnected || sendq.size == 0) return 0;
    // The queued chunks in one write: a member of a busy channel gets a
    // pass's lines in one system call, not one per chunk they straddle. The
    // parts cover the whole bound, so what stays queued waits for the next
    // turn, or for the kernel's buffer to drain after a short write.
    iovec parts[maxwriteparts];
    const int count = sendq.peekblocks(parts, maxwriteparts, maxwriteperturn);
    return wrote(writefdv(parts, count));
}

ssize_t tqasio::writefdv(const iovec* parts, int count) { return ::writev(fdhandleout, parts, count); }

void tqasio::handlefdtrigger(bool readable, bool writable)
{
    if (state == wsConnected && writable) {
        if (sendq.size > 0) {
            int32_t result = writequeued();
            int err = errno;
            // A would-block is nothing now; a write that already succeeded
            // since the wait may have filled the buffer the report was about.
            if (result <= 0 && !writtensinceselect && !(result < 0 && wouldblockerror(err)))
                internalclose(result < 0 ? err : 0);
        } else {
            watchwrite(false);
        }
    }
    writtensinceselect = false;

    if (state == wsConnected && readable) {
        if (recvq.size == 0) {
            char buffer[readchunk];
            ssize_t n = ::read(fdhandlein, buffer, sizeof buffer);
            if (n == 0)
                internalclose(0);
            else if (n < 0 && !wouldblockerror(errno))
                internalclose(errno);
            else if (n > 0)
                recvq.add(buffer, static_cast<int32_t>(n));
        }
        if (recvq.size > 0) {
            if (noreceiveloop()) watchread(false);
            fireevent(ondataavailable, this, uint16_t{0});
            if (!noreceiveloop() && recvq.size > 0)
                queuetask([this](int32_t, int32_t) { redeliverdata(); }, this, 0, 0);
        }
    }
}

void tqasio::firedatasent()
{
    datasentqueued = false;
    if (sendq.size == 0) fireevent(ondatasent, this, uint16_t{0});
}

// While the receive buffer is not empty no read() is made: the owner is asked
// again each pass until it has taken the data.
void tqasio::redeliverdata()
{
    if (recvq.size == 0) return;
    fireevent(ondataavailable, this, uint16_t{0});
    if (recvq.size > 0 && !noreceiveloop()) queuetask([this](int32_t, int32_t) { redeliverdata(); }, this, 0, 0);
}

void tqasio::handleeventexception(const std::exception& E)
{
    bool CanClose = true;
    if (onbgexception) {
        try {
            fireevent(onbgexception, this, std::cref(E), std::ref(CanClose));
        } catch (...) {
        }
    }
    if (CanClose) {
        try {
            close();
        } catch (...) {
        }
    }
}

tqloopback::tqloopback()
{
    ownsfds = true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        lasterror = errno;
        return;
    }
    if (!fdinrange(ends[0]) || !fdinrange(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        lasterror = EMFILE;  // the range is full: as good as out of descriptors
        return;
    }
    fdhandlein = ends[0];
    fdhandleout = ends[1];
    fdreverse[ends[0]] = this;
    fdreverse[ends[1]] = this;
    watchread(true);
    if (fdhandleout > maxfd) maxfd = fdhandleout;
    state = wsConnected;
}
