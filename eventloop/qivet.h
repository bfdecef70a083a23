// The event loop: one thread, one readiness wait per pass (epoll, or select()
// when so built), running deferred tasks, timers and descriptor objects until
// stoploop. The loop owns three registries: every tqasio is in asiolist, every
// tqtimer in timerlist, every queued tqtask in the task queue. Objects are never freed inside their own events: their
// owner calls freelater and the loop frees them (timers in the timer step,
// descriptor objects after the descriptor step). An owner may also delete an
// object directly when it is outside that object's events.
//
// Event handlers are tevent values: functions and lambdas that capture at
// most one pointer are held inline, so setting, copying and firing such an
// event never allocates.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <type_traits>
#include <utility>

#include "eventloop/qfdset.h"
#include "eventloop/vfifo.h"

// Failures of system calls in the event library. The family of exceptions that
// the loop contains per descriptor object is std::exception; misuse of the
// library raises a plain std::runtime_error.
class ESocketException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A handler of an event, in 16 bytes where std::function takes 32 (a socket
// carries seven). A function, or a callable of at most a pointer's size that
// copies as plain bytes (a lambda capturing one pointer), is held inline; any
// other callable lives on the heap, shared by the copies of the event. Only
// a set event may be called.
template <class Signature>
class tevent;

// F can be a handler of event E, which calls it with A... and wants an R.
template <class F, class E, class R, class... A>
concept teventcallable = !std::is_same_v<std::remove_cvref_t<F>, E> && std::is_invocable_r_v<R, std::decay_t<F>&, A...>;

template <class R, class... A>
class tevent<R(A...)> {
public:
    tevent() noexcept = default;
    tevent(std::nullptr_t) noexcept {}

    template <teventcallable<tevent, R, A...> F>
    tevent(F&& f)
    {
        using T = std::decay_t<F>;
        if constexpr (std::is_pointer_v<std::remove_reference_t<F>>)
            if (!f) return;  // a null function pointer is no handler
        if constexpr (sizeof(T) <= sizeof(void*) && alignof(T) <= alignof(void*) && std::is_trivially_copyable_v<T>) {
            ::new (static_cast<void*>(store.bytes)) T(std::forward<F>(f));
            table = &inlinetable<T>;
        } else {
            store.held = new theld<T>{1, T(std::forward<F>(f))};
            table = &heldtable<T>;
        }
    }

    tevent(const tevent& other) noexcept : table(other.table), store(other.store)
    {
        if (table && table->retain) table->retain(store);
    }
    tevent(tevent&& other) noexcept : table(std::exchange(other.table, nullptr)), store(other.store) {}
    tevent& operator=(tevent other) noexcept
    {
        std::swap(table, other.table);
        std::swap(store, other.store);
        return *this;
    }
    ~tevent()
    {
        if (table && table->release) table->release(store);
    }

    explicit operator bool() const noexcept { return table != nullptr; }
    R operator()(A... args) const { return table->invoke(store, std::forward<A>(args)...); }

private:
    union tstore {
        void* held;
        alignas(void*) unsigned char bytes[sizeof(void*)];
    };
    struct ttable {
        R (*invoke)(tstore& store, A... args);
        void (*retain)(tstore& store);   // null for inline callables
        void (*release)(tstore& store);  // null for inline callables
    };
    template <class T>
    struct theld {
        int32_t refs;
        T call;
    };

    template <class T>
    static constexpr ttable inlinetable = {
        [](tstore& s, A... args) -> R {
            return (*std::launder(reinterpret_cast<T*>(s.bytes)))(std::forward<A>(args)...);
        },
        nullptr, nullptr};
    template <class T>
    static constexpr ttable heldtable = {
        [](tstore& s, A... args) -> R { return static_cast<theld<T>*>(s.held)->call(std::forward<A>(args)...); },
        [](tstore& s) { ++static_cast<theld<T>*>(s.held)->refs; },
        [](tstore& s) {
            auto* h = static_cast<theld<T>*>(s.held);
            if (--h->refs == 0) delete h;
        }};

    const ttable* table = nullptr;
    mutable tstore store{};
};

// Base of every event-library object: a free integer for the user.
class tcomponent {
public:
    tcomponent() = default;
    virtual ~tcomponent() = default;
    tcomponent(const tcomponent&) = delete;
    tcomponent& operator=(const tcomponent&) = delete;

    int32_t Tag = 0;
    // Kept by the task queue: its armed tasks naming this object. Most
    // objects have none when they go, and then canceltasks walks nothing.
    mutable int32_t queuedtasks = 0;
};

// A component the loop may free for its owner.
class tqcomponent : public tcomponent {
public:
    // Disarms the tasks queued for this object.
    ~tqcomponent() override;

    // Marks the object for freeing by the loop; it stays valid until then.
    virtual void freelater();

    bool released = false;
};

class tqtimer;
using tnotifyevent = tevent<void(tqtimer* sender)>;

// A timer is started by creating it and setting ontimer. It is due at the
// first timer step after its creation but fires only from the second due step
// on unless initialevent is set; after each due step it is next due interval
// milliseconds later (the interval in force when the event returns).
class tqtimer : public tqcomponent {
public:
    tqtimer();            // links at the head of timerlist
    ~tqtimer() override;  // unlinks

    tnotifyevent ontimer;
    bool initialevent = false;
    bool initialdone = false;
    tqtimer* prev = nullptr;
    tqtimer* next = nullptr;
    int32_t interval = 1000;
    bool enabled = true;
    timeval nextdue{};  // on the monotonic clock, so wall-clock steps do not stall timers
};

using ttaskevent = tevent<void(int32_t wparam, int32_t lparam)>;

// One deferred call. obj is not owned; it only lets canceltasks find the task.
struct tqtask {
    ttaskevent handler;
    const tcomponent* obj = nullptr;
    int32_t wparam = 0;
    int32_t lparam = 0;
    tqtask* next = nullptr;
};

// Fires event with args when it is set. It calls a copy, so an event may
// reassign or clear itself while it runs.
template <class F, class... A>
void fireevent(const F& event, A... args)
{
    if (!event) return;
    F call = event;
    call(args...);
}

// A read or write that failed with err found nothing to do now; it is not a
// failure of the connection.
inline bool wouldblockerror(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Makes the loop's own descriptors unless it has them: the wake-up pipe
// and, with epoll, the kernel's interest set. 0 once both are there, else
// the error number of the one that could not be made; runloop runs without
// a wake-up pipe all the same (signals reach it inside the wait). A start
// runs it first, so that it can fail on it and count what the loop holds.
int prepareloop();

// Runs loop passes until stoploop. Exceptions from tasks, timer events and a
// failing wait are not caught: they leave runloop.
void runloop();

// Makes runloop return at the exit check of the current or next pass.
void stoploop();

// Appends a call to the task queue. It runs in a later pass, never in the
// chain of tasks that is running now.
void queuetask(ttaskevent handler, const tcomponent* obj, int32_t wparam, int32_t lparam);

// Disarms every queued or running task of obj: it stays queued and is skipped.
void canceltasks(const tcomponent* obj);

// A dispatch reads at most this many bytes, in one read().
inline constexpr int32_t readchunk = 1460;

enum TSocketState : uint8_t {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed,
};

enum TWSocketOption : uint8_t { wsoNoReceiveLoop, wsoTcpNoDelay };
using TWSocketOptions = uint32_t;  // bit n set: option n
inline constexpr TWSocketOptions wsoption(TWSocketOption o) { return TWSocketOptions{1} << o; }

class tqasio;
using TSocketevent = tevent<void(tqasio* Sender, uint16_t Error)>;
using TSendData = tevent<void(tqasio* Sender, int32_t BytesSent)>;
using TBgExceptionEvent = tevent<void(tqasio* Sender, const std::exception& E, bool& CanClose)>;

// A pair of non-blocking descriptors (one read from, one written to; the same
// one for a socket) with a receive and a send buffer. The loop calls
// handlefdtrigger when the wait reports them ready. Both buffers are owned by
// the object; the descriptors are closed with it only when ownsfds is set.
class tqasio : public tqcomponent {
public:
    tqasio();            // closed, no descriptors, linked at the head of asiolist
    ~tqasio() override;  // closes without onsessionclosed, unlinks

    void freelater() override;

    // The whole receive buffer.
    virtual std::string receivestr();
    // Stops watching and, with ownsfds, closes the descriptors; fires
    // onsessionclosed(Error) unless destroying. Always drops the send buffer;
    // the receive buffer stays readable.
    virtual void internalclose(int32_t Error);
    // The loop's call for a ready descriptor: a write turn (writequeued),
    // then at most one read() of 1460 bytes, and only while the receive
    // buffer is empty.
    virtual void handlefdtrigger(bool readable, bool writable);
    // Queues text in any state and takes a write turn (only when connected).
    virtual void sendstr(std::string_view text);
    // Returns -1 and queues nothing unless connected; else queues, takes a
    // write turn and returns len (a negative len counts as 0).
    virtual int32_t send(const char* data, int32_t len);
    virtual void queuedata(const char* data, int32_t len);
    // Takes up to len buffered bytes into buffer; returns the count.
    virtual int32_t receive(char* buffer, int32_t len);

    void close() { internalclose(0); }
    // Takes over fd as both descriptors, non-blocking and watched for reading;
    // nonblocking says it is so already (accept4 made it so) and spares asking.
    // A descriptor outside 0..8191 is refused before anything is recorded for
    // it: it is closed and ESocketException "file discriptor out of range" raised.
    void attachfd(int fd, bool nonblocking = false);
    // Stops watching and closes the descriptors, leaving both at -1; no event
    // and no change of state.
    void dropfds();
    void queuestr(std::string_view text);
    void clearsendbuffer() { sendq.discard(sendq.size); }
    // A write turn: the queued chunks in one gathered write, up to 64 KiB, so
    // a peer that reads keeps up with a burst; does nothing unless connected.
    // Returns what the write returned (bytes written, 0 or -1; 0 when nothing
    // was queued); onsenddata fires when it wrote something.
    int32_t writequeued();
    // Gives onbgexception a say, then closes the object unless it said no.
    // Swallows whatever either of them raises.
    void handleeventexception(const std::exception& E);

    // Watch or stop watching fdhandlein for reading, fdhandleout for writing.
    void watchread(bool on);
    void watchwrite(bool on);

    TSocketState state = wsClosed;
    TWSocketOptions options = 0;
    int32_t fdhandlein = -1;
    int32_t fdhandleout = -1;
    TSocketevent onsessionclosed;
    TSocketevent ondataavailable;
    TSocketevent onsessionavailable;
    TSocketevent onsessionconnected;
    TSendData onsenddata;
    TSocketevent ondatasent;
    tqasio* next = nullptr;
    tqasio* prev = nullptr;
    tfifo recvq;
    TBgExceptionEvent onbgexception;
    tfifo sendq;
    bool ownsfds = false;
    int restoreflags = -1;  // the flags attachfd found, when it had to add O_NONBLOCK
    bool writtensinceselect = false;
    int32_t lasterror = 0;
    bool destroying = false;
    bool datasentqueued = false;  // a firedatasent task waits

protected:
    bool noreceiveloop() const { return options & wsoption(wsoNoReceiveLoop); }
    // writequeued's one gathered write of count parts to fdhandleout; result
    // as writev(). A pipe writes plainly; a socket must not raise SIGPIPE.
    virtual ssize_t writefdv(const iovec* parts, int count);

private:
    // After a write of the send buffer's front with this result: drops what
    // went, watches for writing while more waits, fires onsenddata and queues
    // the data-sent task; returns result, errno kept.
    int32_t wrote(ssize_t result);
    void redeliverdata();
    // The task behind ondatasent: fires it only when the buffer is still
    // empty, so an event never reports a buffer that has filled again.
    void firedatasent();
    // Forgets one descriptor: its bits in the sets and in this pass's select
    // copies, and its owner entry; closing says it is closed right after.
    // Tolerates -1 and out-of-range numbers.
    void releasefd(int fd, bool closing);
};

// Both ends of a pipe, connected: the loop's wake-up object. Without a
// pipe (none could be made) it stays closed, its descriptors -1.
class tqloopback : public tqasio {
public:
    tqloopback();
};

// Loop state, shared with the descriptor objects and sockets.
extern tqasio* asiolist;
extern tqtimer* timerlist;
extern std::array<tqasio*, fdsetsize> fdreverse;  // descriptor -> owner, not owned
extern int32_t maxfd;                             // highest descriptor ever watched; only grows
extern bool exitloop;                             // set by stoploop; the loop never clears it
extern bool asioreleased;                         // a descriptor object was released this pass
extern tqloopback* wakeup;                        // created by prepareloop
