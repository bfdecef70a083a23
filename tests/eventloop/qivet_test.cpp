/*
 * Exercises the event loop from end to end: handler objects, the task queue, timers, deferred
 * freeing, exceptions in handlers, socket reads and writes, and the descriptor table with its
 * wakeup pipe. Most tests attach one end of a Unix socket pair to a tqasio, run the loop with
 * runloop and end it with stoploop from a task, timer or handler, while the fixture's fail-safe
 * timer bounds the run. Some tests drive writequeued or handlefdtrigger directly, without the
 * loop. Loop state such as exitloop, maxfd, fdreverse and wakeup is global and outlives each test,
 * so every test closes the peer ends it keeps.
 */
#include "eventloop/qivet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/eventloop/descriptorfill.h"
#include "tests/eventloop/looptestfixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Whole milliseconds since start on the steady clock, truncated; the timing checks leave wide
// margins around these values.
int msince(clock_type::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// F_GETFD returns -1 for a number that is not an open descriptor, so this tests whether fd is open
// without changing it.
bool isopen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A descriptor object that reports its own destruction.
struct trackedasio : tqasio {
    // With ownsfds set, the object's descriptors are closed along with it.
    explicit trackedasio(bool* gone) : gone(gone) { ownsfds = true; }
    // gone points to a flag owned by the test, which must outlive the object; the destructor sets
    // it so the test can see when the loop freed the object.
    ~trackedasio() override { *gone = true; }
    bool* gone;
};

struct trackedtimer : tqtimer {
    explicit trackedtimer(bool* gone) : gone(gone) {}
    ~trackedtimer() override { *gone = true; }
    bool* gone;
};

class looptest : public looptestfixture {
protected:
    void TearDown() override
    {
        // The counting timer is freed before the base teardown runs the loop once more, so that
        // last run has no handler pointing into the finished test.
        counter.reset();
        looptestfixture::TearDown();
    }

    // Counts passes: due in every pass, it fires in each timer step.
    void countpasses()
    {
        counter = std::make_unique<tqtimer>();
        // Interval 0 together with initialevent makes the timer due on every pass from the first
        // one, so passes counts timer steps.
        counter->interval = 0;
        counter->initialevent = true;
        counter->ontimer = [this](tqtimer*) { ++passes; };
    }

    // A connected stream pair: the object gets one end, the test keeps the other.
    static int attachpair(tqasio& a)
    {
        // Returns the peer end, which the caller must close; the object's end is owned and goes
        // with the object.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a.ownsfds = true;
        a.attachfd(sv[0]);
        return sv[1];
    }

    // Counts passes in the task step: a task that queues itself until the loop stops.
    void tickpasses()
    {
        ticker = [this](int32_t, int32_t) {
            ++taskpasses;
            // The task requeues itself only while exitloop is clear, so the chain ends on its own
            // once the loop is stopped, including during the teardown's final run.
            if (!exitloop) queuetask(ticker, nullptr, 0, 0);
        };
        queuetask(ticker, nullptr, 0, 0);
    }

    std::unique_ptr<tqtimer> counter;
    // Kept as a member so that the task can name itself when it queues again.
    ttaskevent ticker;
    int passes = 0;
    int taskpasses = 0;
};

// ---- event handlers

int twice(int32_t x) { return 2 * x; }

TEST(eventhandler, FunctionsAndSmallOrLargeCallablesAreCalledWithTheirArguments)
{
    using event = tevent<int(int32_t)>;
    // The handler object is pinned at 16 bytes, whatever callable it wraps.
    static_assert(sizeof(event) == 16);
    int base = 5;
    int* at = &base;
    const std::string big(100, 'x');  // captured by value: held on the heap
    const std::vector<event> events = {twice, &twice, [](int32_t x) { return x + 1; },
                                       [at](int32_t x) { return *at + x; },
                                       [big, &base](int32_t x) { return static_cast<int>(big.size()) + base + x; }};
    std::vector<int> got;
    for (const event& e : events) {
        ASSERT_TRUE(e);
        got.push_back(e(10));
    }
    // The expected values: twice gives 2*10 = 20 both as a function and as a pointer, x+1 gives
    // 11, *at+x gives 5+10 = 15, and 100+5+10 = 115 comes from the large capture.
    EXPECT_EQ(got, (std::vector<int>{20, 20, 11, 15, 115}));
}

TEST(eventhandler, EmptyUnlessSetAndANullFunctionIsNoHandler)
{
    using event = tevent<void(int32_t)>;
    void (*none)(int32_t) = nullptr;
    EXPECT_FALSE(event());
    EXPECT_FALSE(event(nullptr));
    // A null function pointer must give an empty handler, just as nullptr does.
    EXPECT_FALSE(event(none));
    event e = [](int32_t) {};
    EXPECT_TRUE(e);
    e = nullptr;
    EXPECT_FALSE(e);
}

TEST(eventhandler, CopiesShareAHeldCallableThatGoesWithTheLastOne)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    tevent<void()> first = [token] { ++*token; };
    // From here on only the handlers keep the captured token alive, so watch shows when the last
    // copy of the callable is gone.
    token.reset();
    tevent<void()> second = first;
    tevent<void()> third = std::move(second);
    // A moved-from handler is empty.
    EXPECT_FALSE(second);
    first();
    third();
    // first and third share one callable, so its single counter reaches 2.
    EXPECT_EQ(*watch.lock(), 2);
    first = nullptr;
    // first = nullptr dropped only its own share; third still holds the callable.
    EXPECT_FALSE(watch.expired());
    third = first;
    // Assigning the empty first over third drops the last share, which frees the callable together
    // with its token.
    EXPECT_TRUE(watch.expired());
}

TEST(eventhandler, AHandlerThatClearsItsOwnEventRunsToItsEnd)
{
    auto token = std::make_shared<std::string>("still here");
    std::string seen;
    tevent<void(int32_t)> event;
    event = [&event, &seen, token](int32_t) {
        event = nullptr;  // would free this very callable but for fireevent's copy
        seen = *token;
    };
    // After this only the callable holds the token, so reading it after event is cleared shows
    // that the callable was still alive.
    token.reset();
    fireevent(event, int32_t{0});
    EXPECT_FALSE(event);
    EXPECT_EQ(seen, "still here");
}

// ---- tasks

TEST_F(looptest, TasksQueuedBeforeAPassRunInItInOrderAndLaterOnesInTheNext)
{
    std::vector<std::string> seen;
    countpasses();
    counter->ontimer = [&](tqtimer*) { seen.push_back("pass"); };
    // The expected order puts the task step before the timer step within a pass: a and b run, then
    // the timer logs pass, and c, which was queued while the step ran, opens the next pass and
    // stops it before its timer step.
    queuetask(
        [&](int32_t w, int32_t l) {
            seen.push_back("a" + std::to_string(w) + std::to_string(l));
            queuetask(
                [&](int32_t, int32_t) {
                    seen.push_back("c");
                    stoploop();
                },
                nullptr, 0, 0);
        },
        nullptr, 1, 2);
    queuetask([&](int32_t w, int32_t) { seen.push_back("b" + std::to_string(w)); }, nullptr, 3, 0);
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    // stoploop from a task ends the loop in that same pass, before select().
    EXPECT_EQ(seen, (std::vector<std::string>{"a12", "b3", "pass", "c"}));
}

TEST_F(looptest, AWaitingTaskMakesTheWaitZero)
{
    // No descriptor is ready and the only timer is 2 s away: every pass must
    // still come round at once while a task waits.
    int left = 20;
    // Each run queues another copy of itself until left reaches 0, so twenty passes happen in a
    // row.
    std::function<void(int32_t, int32_t)> again = [&](int32_t, int32_t) {
        if (--left == 0)
            stoploop();
        else
            queuetask(again, nullptr, 0, 0);
    };
    queuetask(again, nullptr, 0, 0);
    failsafe(2000);
    auto start = clock_type::now();
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_EQ(left, 0);
    // Twenty passes in well under a second show that select() got a zero timeout while a task
    // waited; one wait for the 2 s fail-safe timer alone would take longer.
    EXPECT_LT(msince(start), 1000);
}

TEST_F(looptest, ACancelledTaskIsSkippedAndTheOthersRunInOrder)
{
    std::vector<int> ran;
    // Tasks queued with an owner are disarmed when that owner is destroyed; tasks queued with
    // nullptr have no owner.
    auto comp = std::make_unique<tqcomponent>();
    queuetask([&](int32_t w, int32_t) { ran.push_back(w); }, comp.get(), 1, 0);
    queuetask([&](int32_t w, int32_t) { ran.push_back(w); }, nullptr, 2, 0);
    queuetask([&](int32_t w, int32_t) { ran.push_back(w); }, comp.get(), 3, 0);
    queuetask(
        [&](int32_t w, int32_t) {
            ran.push_back(w);
            stoploop();
        },
        nullptr, 4, 0);
    comp.reset();  // its tasks stay queued, disarmed
    runloop();
    // Only the ownerless tasks 2 and 4 run, and they run in the order they were queued.
    EXPECT_EQ(ran, (std::vector<int>{2, 4}));
}

TEST_F(looptest, ATaskCancelledByAnEarlierTaskOfTheSameChainIsSkipped)
{
    std::vector<int> ran;
    auto comp = std::make_unique<tqcomponent>();
    // This task runs first in the chain and destroys comp before comp's task is reached, so that
    // task finds its owner gone.
    queuetask([&](int32_t, int32_t) { comp.reset(); }, nullptr, 0, 0);
    queuetask([&](int32_t w, int32_t) { ran.push_back(w); }, comp.get(), 1, 0);
    queuetask([&](int32_t, int32_t) { stoploop(); }, nullptr, 0, 0);
    runloop();
    EXPECT_TRUE(ran.empty());
}

TEST_F(looptest, TasksQueuedAgainAfterOneRanAreCancelledToo)
{
    std::vector<int> ran;
    auto comp = std::make_unique<tqcomponent>();
    queuetask([&](int32_t w, int32_t) { ran.push_back(w); }, comp.get(), 1, 0);
    queuetask(
        [&](int32_t, int32_t) {
            queuetask([&](int32_t, int32_t) { comp.reset(); }, nullptr, 0, 0);
            queuetask([&](int32_t w, int32_t) { ran.push_back(w); }, comp.get(), 2, 0);
            queuetask([&](int32_t w, int32_t) { ran.push_back(w); }, comp.get(), 3, 0);
            queuetask([&](int32_t, int32_t) { stoploop(); }, nullptr, 0, 0);
        },
        nullptr, 0, 0);
    // Task 1 ran in the first chain; in the next one the object goes before
    // its tasks 2 and 3 are reached.
    runloop();
    EXPECT_EQ(ran, (std::vector<int>{1}));
}

TEST_F(looptest, AnExceptionFromATaskLeavesTheLoop)
{
    queuetask([](int32_t, int32_t) { throw std::runtime_error("task failed"); }, nullptr, 0, 0);
    failsafe(2000);
    // The exception leaves runloop instead of being caught by the loop, and the fail-safe timer is
    // not needed to end the run.
    EXPECT_THROW(runloop(), std::runtime_error);
    EXPECT_FALSE(timedout);
}

// ---- timers

TEST_F(looptest, TheEarliestTimerBoundsTheWait)
{
    int slowfired = 0;
    int fastat = -1;
    auto start = clock_type::now();
    tqtimer slow;
    slow.interval = 1500;
    slow.ontimer = [&](tqtimer*) { ++slowfired; };
    tqtimer fast;
    fast.interval = 80;  // no initial event: the first comes one interval after the first pass
    fast.ontimer = [&](tqtimer*) {
        fastat = msince(start);
        stoploop();
    };
    failsafe(3000);
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_EQ(slowfired, 0);
    // fast is due 80 ms after the first pass; the lower bound allows 5 ms of clock slack, and the
    // upper bound shows the wait was not set by slow's 1500 ms.
    EXPECT_GE(fastat, 75);
    EXPECT_LT(fastat, 600);
}

TEST_F(looptest, TheIntervalInForceAfterTheEventDecidesTheNextDueTime)
{
    std::vector<int> at;
    auto start = clock_type::now();
    tqtimer t;
    t.interval = 300;
    // The event changes interval, and the new value sets the gap to the next firing: the first
    // comes after about 300 ms and the second about 50 ms after that.
    t.ontimer = [&](tqtimer* self) {
        at.push_back(msince(start));
        self->interval = 50;
        if (at.size() == 2) stoploop();
    };
    failsafe(3000);
    runloop();
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[0], 295);
    EXPECT_GE(at[1] - at[0], 45);
    // Under 250 ms shows that the 50 ms set in the event was used, not the 300 ms that was in
    // force before it.
    EXPECT_LT(at[1] - at[0], 250);
}

TEST_F(looptest, ADisabledTimerFiresNothingButIsReArmed)
{
    int fired = 0;
    tqtimer off;
    off.interval = 30;
    off.enabled = false;
    off.initialevent = true;
    off.ontimer = [&](tqtimer*) { ++fired; };
    tqtimer stop;
    stop.interval = 200;
    stop.ontimer = [](tqtimer*) { stoploop(); };
    auto start = clock_type::now();
    runloop();
    EXPECT_EQ(fired, 0);
    // The initial event counts as done even though ontimer was never called.
    EXPECT_TRUE(off.initialdone);
    EXPECT_GE(msince(start), 195);
    // Re-armed on each due pass, so it stays close to now.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // nextdue is a timeval and now is a timespec, and both are brought to milliseconds on the
    // CLOCK_MONOTONIC scale; the 250 ms margin covers the 200 ms run plus one 30 ms interval.
    EXPECT_GE(off.nextdue.tv_sec * 1000 + off.nextdue.tv_usec / 1000, now.tv_sec * 1000 + now.tv_nsec / 1000000 - 250);
}

TEST_F(looptest, AnExceptionFromATimerEventLeavesTheLoop)
{
    tqtimer t;
    // initialevent makes the timer fire in the first pass, and the throw ends runloop, so no
    // fail-safe is set.
    t.initialevent = true;
    t.ontimer = [](tqtimer*) { throw std::runtime_error("timer failed"); };
    EXPECT_THROW(runloop(), std::runtime_error);
}

// ---- freelater

TEST_F(looptest, AReleasedTimerIsFreedInTheTimerStepAfterItsEvent)
{
    bool gone = false;
    // Allocated with new because freelater takes over its deletion; the test never deletes it.
    auto* t = new trackedtimer(&gone);
    t->initialevent = true;
    t->ontimer = [&](tqtimer* self) {
        // freelater only marks the object, so it and its running handler stay valid for the rest
        // of this event.
        self->freelater();
        EXPECT_FALSE(gone);
        queuetask(
            [&](int32_t, int32_t) {
                // This task runs in the next pass, and by then the timer step has freed the
                // object.
                EXPECT_TRUE(gone);
                stoploop();
            },
            nullptr, 0, 0);
    };
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_TRUE(gone);
}

TEST_F(looptest, AReleasedDescriptorObjectIsFreedOnlyAfterTheDescriptorStep)
{
    bool pgone = false, qgone = false;
    auto* p = new trackedasio(&pgone);
    int ppeer = attachpair(*p);
    auto* q = new trackedasio(&qgone);
    int qpeer = attachpair(*q);
    ASSERT_EQ(write(ppeer, "x", 1), 1);
    ASSERT_EQ(write(qpeer, "y", 1), 1);
    // Whichever the pass dispatches first releases itself; the other looks at it.
    tqasio* first = nullptr;
    tqasio* second = nullptr;
    // Maps an object to its flag, since the order in which p and q are dispatched within a pass is
    // not fixed.
    auto gone = [&](tqasio* s) { return s == p ? pgone : qgone; };
    auto handler = [&](tqasio* s, uint16_t) {
        s->receivestr();
        if (!first) {
            first = s;
            // Released in the middle of the descriptor step, this object must stay valid until the
            // step ends, because the other handler still looks at it.
            s->freelater();
            return;
        }
        second = s;
        EXPECT_FALSE(gone(first));  // released earlier in this pass, still valid
        // freelater does not close the object: it still reads wsConnected.
        EXPECT_EQ(first->state, wsConnected);
        queuetask(
            [&](int32_t, int32_t) {
                EXPECT_TRUE(gone(first));
                stoploop();
            },
            nullptr, 0, 0);
    };
    p->ondataavailable = handler;
    q->ondataavailable = handler;
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(gone(first));
    EXPECT_FALSE(gone(second));
    bool& secondgone = second == p ? pgone : qgone;
    // second was never released, so the test deletes it and checks that its destructor ran.
    delete second;
    EXPECT_TRUE(secondgone);
    close(ppeer);
    close(qpeer);
}

// ---- exceptions in descriptor handlers

TEST_F(looptest, AnExceptionInOneObjectsHandlerClosesThatObjectOnly)
{
    struct {
        bool keepopen;
    } cases[] = {{false}, {true}};
    for (auto c : cases) {
        // Each case runs the loop anew, so the stop flag left by the previous case is cleared
        // first.
        exitloop = false;
        tqasio a, b;
        int apeer = attachpair(a);
        int bpeer = attachpair(b);
        ASSERT_EQ(write(apeer, "x", 1), 1);
        ASSERT_EQ(write(bpeer, "y", 1), 1);
        std::vector<int> closed;
        std::string what;
        a.ondataavailable = [](tqasio* s, uint16_t) {
            s->receivestr();
            // ESocketException is handled per object: by default the loop closes only that object,
            // and the run goes on.
            throw ESocketException("handler failed");
        };
        a.onsessionclosed = [&](tqasio*, uint16_t e) { closed.push_back(e); };
        if (c.keepopen)
            a.onbgexception = [&](tqasio*, const std::exception& e, bool& canclose) {
                what = e.what();
                canclose = false;
            };
        std::string bgot;
        b.ondataavailable = [&](tqasio* s, uint16_t) { bgot += s->receivestr(); };
        tqtimer stop;
        stop.interval = 100;
        // A 100 ms timer ends each run, since neither object stops the loop itself.
        stop.ontimer = [](tqtimer*) { stoploop(); };
        runloop();
        EXPECT_EQ(bgot, "y");
        EXPECT_EQ(b.state, wsConnected);
        if (c.keepopen) {
            EXPECT_EQ(what, "handler failed");
            EXPECT_EQ(a.state, wsConnected);
            EXPECT_TRUE(closed.empty());
        } else {
            EXPECT_EQ(a.state, wsClosed);
            EXPECT_EQ(a.fdhandlein, -1);
            // A close caused by a handler's exception reports error 0 to onsessionclosed.
            EXPECT_EQ(closed, (std::vector<int>{0}));
        }
        close(apeer);
        close(bpeer);
    }
}

TEST_F(looptest, AnExceptionOutsideTheFamilyLeavesTheLoop)
{
    tqasio a;
    int peer = attachpair(a);
    ASSERT_EQ(write(peer, "x", 1), 1);
    a.ondataavailable = [](tqasio* s, uint16_t) {
        s->receivestr();
        // An int is not a std::exception, so the per-object handling does not catch it and it
        // leaves runloop.
        throw 42;
    };
    failsafe(2000);
    EXPECT_THROW(runloop(), int);
    close(peer);
}

// ---- readiness within a pass

TEST_F(looptest, ADescriptorClosedDuringThePassIsNotDispatchedAgainInIt)
{
    tqasio p, q, c;
    int ppeer = attachpair(p);
    int qpeer = attachpair(q);
    ASSERT_EQ(write(ppeer, "x", 1), 1);
    ASSERT_EQ(write(qpeer, "y", 1), 1);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Data is already waiting in this third pair; its read end is later duplicated onto the freed
    // descriptor number.
    ASSERT_EQ(write(sv[1], "z", 1), 1);  // readable from the start

    countpasses();
    int firstpass = -1, cpass = -1;
    bool secondcalled = false;
    // Whichever the pass dispatches first closes the other, whose number is
    // handed out again at once, to a new owner that is readable.
    auto handler = [&](tqasio* s, uint16_t) {
        if (firstpass >= 0) {
            secondcalled = true;
            return;
        }
        s->receivestr();
        firstpass = passes;
        tqasio& second = s == &p ? q : p;
        const int secondfd = second.fdhandlein;
        // The test expects that closing here also drops this descriptor's readiness from the
        // current pass.
        second.close();
        // dup2 hands the just-closed number to a readable descriptor, so c sits at a number that
        // was ready earlier in this pass.
        ASSERT_EQ(dup2(sv[0], secondfd), secondfd);
        c.ownsfds = true;
        c.attachfd(secondfd);
    };
    p.ondataavailable = handler;
    q.ondataavailable = handler;
    c.ondataavailable = [&](tqasio* s, uint16_t) {
        s->receivestr();
        cpass = passes;
        stoploop();
    };
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_FALSE(secondcalled);
    EXPECT_GE(firstpass, 0);
    // c is dispatched only in a later pass, after a fresh select(), and never from the readiness
    // left over from before the close.
    EXPECT_GT(cpass, firstpass);
    close(ppeer);
    close(qpeer);
    close(sv[0]);
    close(sv[1]);
}

// ---- reads and writes

TEST_F(looptest, ReadsTakeAtMost1460BytesAndOnlyWhileTheBufferIsEmpty)
{
    tqasio a;
    int peer = attachpair(a);
    // 3000 bytes come in as reads of 1460 + 1460 + 80.
    std::string sent(3000, 'q');
    ASSERT_EQ(write(peer, sent.data(), sent.size()), 3000);
    std::vector<int> sizes;
    std::string got;
    a.ondataavailable = [&](tqasio* s, uint16_t) {
        // recvq.size is the number of bytes buffered when the handler is called.
        sizes.push_back(s->recvq.size);
        if (sizes.size() >= 3) got += s->receivestr();  // leave the data twice
        if (got.size() == sent.size()) stoploop();
    };
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_EQ(got, sent);
    ASSERT_GE(sizes.size(), 5u);
    // The first three calls all see one 1460-byte read: the data is left in the buffer twice, and
    // no new read is added to a buffer that is not empty.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sizes[i], 1460) << i;  // no read while not empty
    for (int n : sizes) EXPECT_LE(n, 1460);
    // After 1460 + 1460 bytes, the last read takes 3000 - 2920 = 80.
    EXPECT_EQ(sizes.back(), 80);
    close(peer);
}

TEST_F(looptest, ADataHandlerThatLeavesBytesIsAskedAgainInTheNextPass)
{
    // All bytes are read at once, so the descriptor is not readable again:
    // only the re-delivery task can bring the second call.
    tqasio a;
    int peer = attachpair(a);
    ASSERT_EQ(write(peer, "0123456789", 10), 10);
    tickpasses();
    std::vector<int> callpasses;
    a.ondataavailable = [&](tqasio* s, uint16_t) {
        // Records the task-step count at each call; the second call must come exactly one pass
        // after the first.
        callpasses.push_back(taskpasses);
        if (callpasses.size() == 2) {
            EXPECT_EQ(s->receivestr(), "0123456789");
            stoploop();
        }
    };
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    ASSERT_EQ(callpasses.size(), 2u);
    EXPECT_EQ(callpasses[1], callpasses[0] + 1);
    close(peer);
}

TEST_F(looptest, AWriteTurnTakesTheQueuedChunksInOneWriteAndDataSentFiresFromALaterTask)
{
    tqasio a;
    int peer = attachpair(a);
    tickpasses();
    std::vector<int> written;
    int lastwritepass = -1, sentpass = -1;
    bool inwrite = false;
    a.onsenddata = [&](tqasio* s, int32_t n) {
        written.push_back(n);
        inwrite = true;
        // Marks the pass in which a write emptied the queue.
        if (s->sendq.size == 0) lastwritepass = taskpasses;
        inwrite = false;
    };
    a.ondatasent = [&](tqasio*, uint16_t e) {
        EXPECT_FALSE(inwrite);
        EXPECT_EQ(e, 0);
        // ondatasent fires from a task, so it comes in a later pass than the write that emptied
        // the queue.
        sentpass = taskpasses;
        stoploop();
    };
    std::string data(3000, 'w');
    // send writes at once, while the caller is still running, so onsenddata has already fired with
    // all 3000 bytes before the loop starts.
    EXPECT_EQ(a.send(data.data(), 3000), 3000);
    EXPECT_EQ(written, (std::vector<int>{3000}));  // three chunks, one write
    EXPECT_EQ(a.sendq.size, 0);
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_GT(sentpass, lastwritepass);
    std::string got(4000, '\0');
    EXPECT_EQ(read(peer, got.data(), got.size()), 3000);
    close(peer);
}

TEST_F(looptest, DataSentFiresOnceForEmptyingsBeforeItAndNotForABufferFilledAgain)
{
    tqasio a;
    int peer = attachpair(a);
    int fired = 0;
    a.ondatasent = [&](tqasio*, uint16_t) { ++fired; };
    // The stop task queued here runs after any task that is already queued, such as the one that
    // fires ondatasent, so each call runs one chain.
    auto runchain = [] {
        queuetask([](int32_t, int32_t) { stoploop(); }, nullptr, 0, 0);
        runloop();
    };
    a.sendstr("one");
    a.sendstr("two");  // emptied twice before the event's task runs
    runchain();
    // Two emptyings before the task runs give one event.
    EXPECT_EQ(fired, 1);

    a.sendstr("three");
    a.queuestr("four");  // held when the task runs: no event for it
    runchain();
    EXPECT_EQ(fired, 1);
    a.writequeued();  // emptied again: a new event
    runchain();
    EXPECT_EQ(fired, 2);
    close(peer);
}

TEST_F(looptest, AWriteTurnStopsAtItsBoundAndWhenTheKernelIsFull)
{
    tqasio a;
    int peer = attachpair(a);
    // A 1 MiB send buffer lets the kernel accept a whole turn, so the turn's own bound is what
    // stops it.
    const int roomy = 1 << 20;
    ASSERT_EQ(setsockopt(a.fdhandleout, SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy), 0);
    a.queuedata(std::string(200000, 'b').data(), 200000);
    a.writequeued();
    const int32_t first = 200000 - a.sendq.size;
    EXPECT_GE(first, 65536);
    // The turn ends in the chunk that crosses 65536 bytes: at least 65536 bytes go out, and less
    // than one more chunk.
    EXPECT_LT(first, 65536 + fifochunksize) << "one turn is bounded";

    const int small = 4096;
    // With a small buffer and the peer drained, the kernel takes less than a full turn.
    ASSERT_EQ(setsockopt(a.fdhandleout, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string drain(1 << 18, '\0');
    ssize_t n;
    while ((n = recv(peer, drain.data(), drain.size(), MSG_DONTWAIT)) > 0) {
    }
    a.writequeued();
    // The bytes that left the queue in the second turn alone.
    const int32_t second = 200000 - first - a.sendq.size;
    EXPECT_GT(second, 0);
    EXPECT_LT(second, 65536) << "the turn ends where the kernel stops taking";
    EXPECT_LT(a.writequeued(), 0) << "a full buffer refuses";
    close(peer);
}

// A send buffer far smaller than what is queued, a reader that takes a little
// at a time: the turns hand the kernel pieces that end anywhere in a chunk,
// and the stream that arrives is the queued one, every byte once, in order.
TEST_F(looptest, WriteTurnsTheKernelTakesInPiecesDeliverEveryByteOnceInOrder)
{
    tqasio a;
    int peer = attachpair(a);
    const int small = 4096;
    ASSERT_EQ(setsockopt(a.fdhandleout, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    // A 32-bit counter, big-endian: a byte lost, repeated or moved shows.
    const std::size_t total = 150 * fifochunksize + 333;
    std::string queued(total, '\0');
    // Byte i is byte 3 - i%4 of the counter i/4, with the most significant byte first, so bytes
    // 4..7 are 00 00 00 01.
    for (std::size_t i = 0; i < total; ++i) queued[i] = static_cast<char>((i / 4) >> (8 * (3 - i % 4)));
    // Queued in pieces that straddle the chunks.
    for (std::size_t at = 0; at < total; at += 997) {
        const std::size_t n = std::min<std::size_t>(997, total - at);
        a.queuedata(queued.data() + at, static_cast<int32_t>(n));
    }
    ASSERT_EQ(a.sendq.size, static_cast<int32_t>(total));

    std::string got;
    const std::size_t takes[] = {1, 777, 1420, 5000, 3, 2048};
    char buffer[5000];
    int shortturns = 0;
    // 200000 rounds bound the test if the stream stalls; each round makes one write turn and then
    // one small read.
    for (int round = 0; round < 200000 && got.size() < total; ++round) {
        const int32_t before = a.sendq.size;
        const int32_t result = a.writequeued();
        if (result < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "errno " << errno;
        } else {
            // A result that is not negative equals exactly the bytes that left sendq.
            ASSERT_EQ(result, before - a.sendq.size);
            ASSERT_LE(result, 65536);
            // A short turn took less than both the queue and the 65536 bound, so the kernel cut it
            // off.
            if (result > 0 && result < std::min(before, 65536)) ++shortturns;
        }
        const ssize_t n = recv(peer, buffer, takes[round % std::size(takes)], MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_GT(shortturns, 1) << "the kernel took the turns in pieces";
    EXPECT_EQ(a.sendq.size, 0);
    ASSERT_EQ(got.size(), total);
    const auto differ = std::mismatch(got.begin(), got.end(), queued.begin());
    EXPECT_TRUE(differ.first == got.end()) << "first wrong byte at " << (differ.first - got.begin());
    // With nothing left, recv fails instead of returning more bytes.
    EXPECT_EQ(recv(peer, buffer, sizeof buffer, MSG_DONTWAIT), -1) << "nothing more than was queued";
    close(peer);
}

TEST_F(looptest, AWriteTurnStartsWhereTheOldestChunkWasLeft)
{
    tqasio a;
    int peer = attachpair(a);
    std::string queued(2000, 'k');
    queued[100] = 'f';  // the first byte still due, 100 bytes into the oldest chunk
    a.queuedata(queued.data(), 2000);
    // discard(100) drops the first 100 bytes from the front of the queue without writing them, so
    // the oldest chunk is left partly consumed.
    a.sendq.discard(100);
    // The 1900 remaining bytes go out in one turn, starting at the 'f'.
    EXPECT_EQ(a.writequeued(), 1900);
    EXPECT_EQ(a.sendq.size, 0);
    std::string got(4096, '\0');
    got.resize(static_cast<std::size_t>(recv(peer, got.data(), got.size(), MSG_DONTWAIT)));
    EXPECT_EQ(got, queued.substr(100));
    close(peer);
}

TEST_F(looptest, SendOnAClosedObjectQueuesNothingButSendstrQueues)
{
    tqasio a;
    // send refuses an object that is not connected and returns -1.
    EXPECT_EQ(a.send("abc", 3), -1);
    EXPECT_EQ(a.sendq.size, 0);
    a.sendstr("hello");
    EXPECT_EQ(a.sendq.size, 5);
}

TEST_F(looptest, WouldBlockIsNothingNowNotAClose)
{
    tqasio a;
    int peer = attachpair(a);
    int closes = 0;
    a.onsessionclosed = [&](tqasio*, uint16_t) { ++closes; };

    // Read side: reported readable, nothing there.
    a.handlefdtrigger(true, false);
    EXPECT_EQ(a.state, wsConnected);

    // Write side: the socket buffer is full.
    std::string block(65536, 'f');
    // The object's descriptor is non-blocking: writes go on until the kernel refuses with EAGAIN
    // instead of blocking.
    while (write(a.fdhandleout, block.data(), block.size()) > 0) {}
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    a.queuedata("more", 4);
    a.writtensinceselect = false;
    a.handlefdtrigger(false, true);
    EXPECT_EQ(a.state, wsConnected);
    // The 4 queued bytes stay queued for a later turn.
    EXPECT_EQ(a.sendq.size, 4);
    EXPECT_EQ(closes, 0);
    close(peer);
}

TEST_F(looptest, RealReadAndWriteFailuresClose)
{
    struct {
        const char* name;
        bool write;
        int expecterror;
    } cases[] = {
        {"end of file", false, 0},
        {"broken pipe", true, EPIPE},
    };
    for (auto c : cases) {
        tqasio a;
        int peer = attachpair(a);
        std::vector<int> closed;
        a.onsessionclosed = [&](tqasio*, uint16_t e) { closed.push_back(e); };
        // With the peer closed, a read returns end of file and a write fails with EPIPE.
        close(peer);
        if (c.write) {
            a.queuedata("x", 1);
            a.handlefdtrigger(false, true);
        } else {
            a.handlefdtrigger(true, false);
        }
        EXPECT_EQ(a.state, wsClosed) << c.name;
        // onsessionclosed gets 0 for end of file and the errno for a failed write; either way the
        // send queue is emptied.
        EXPECT_EQ(closed, (std::vector<int>{c.expecterror})) << c.name;
        EXPECT_EQ(a.sendq.size, 0) << c.name;
    }
}

TEST_F(looptest, ClosingKeepsTheReceiveBufferAndDropsTheSendBuffer)
{
    tqasio a;
    int peer = attachpair(a);
    // Bytes are placed in the receive buffer directly, without a read.
    a.recvq.add("kept", 4);
    a.queuedata("gone", 4);
    a.close();
    EXPECT_EQ(a.sendq.size, 0);
    EXPECT_EQ(a.receivestr(), "kept");
    close(peer);
}

TEST_F(looptest, DestroyingAnOpenObjectClosesItWithoutTheClosedEvent)
{
    int closes = 0;
    int fd;
    {
        tqasio a;
        int peer = attachpair(a);
        close(peer);
        fd = a.fdhandlein;
        a.onsessionclosed = [&](tqasio*, uint16_t) { ++closes; };
        a.queuedata("x", 1);
    }
    // Leaving the scope destroyed the open object: its descriptor is closed and its fdreverse slot
    // cleared, but onsessionclosed was not called.
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(isopen(fd));
    EXPECT_EQ(fdreverse[fd], nullptr);
}

// ---- descriptor range

TEST_F(looptest, ADescriptorOutsideTheTableIsRefusedClosedAndNotRecorded)
{
    int high = -1;
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // The soft limit is raised to 9001 only when it is lower and the hard limit allows it, so that
    // descriptor 9000 can exist.
    if (lim.rlim_cur <= 9000 && lim.rlim_max > 9000) {
        lim.rlim_cur = 9001;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    high = dup2(p[0], 9000);  // fails where the limit does not allow it

    // 8192 is the first number past the table and -1 lies below it; 9000 is added only when it
    // really is open, so the test can check that it gets closed.
    std::vector<int> fds = {8192, -1};
    if (high == 9000) fds.push_back(high);
    for (int fd : fds) {
        tqasio a;
        a.ownsfds = true;
        int oldmax = maxfd;
        EXPECT_EQ(raisedtext<ESocketException>([&] { a.attachfd(fd); }), "file discriptor out of range") << fd;
        // A refused descriptor must not raise maxfd.
        EXPECT_EQ(maxfd, oldmax);
        EXPECT_EQ(a.state, wsClosed);
        EXPECT_EQ(a.fdhandlein, -1);
        EXPECT_EQ(a.fdhandleout, -1);
        a.dropfds();  // the caller's failure path tolerates what is left
    }
    if (high == 9000) {
        // With ownsfds set, the refused open descriptor ends up closed.
        EXPECT_FALSE(isopen(9000));
    } else {
        std::printf("descriptor limit too low: refusal of an open descriptor not checked\n");
    }
    close(p[0]);
    close(p[1]);
}

TEST_F(looptest, ReleasingAnObjectWithoutDescriptorsIsHarmless)
{
    tqasio a;
    a.dropfds();
    a.close();
    // Turning watching off is accepted on an object that has no descriptors.
    a.watchread(false);
    a.watchwrite(false);
    EXPECT_EQ(a.state, wsClosed);
}

TEST_F(looptest, InternalcloseOfAnOpenObjectWithoutDescriptorsIsMisuse)
{
    tqasio a;
    a.state = wsConnected;
    EXPECT_EQ(raisedtext<std::runtime_error>([&] { a.close(); }), "internalclose called with invalid fd handles");
    // Set back to wsClosed before a goes out of scope.
    a.state = wsClosed;
}

TEST_F(looptest, CloseClearsTheReverseEntryAlsoForBorrowedDescriptors)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        tqasio a;  // ownsfds false: the descriptor stays open
        a.attachfd(p[0]);
        EXPECT_EQ(fdreverse[p[0]], &a);
        EXPECT_GE(maxfd, p[0]);
        a.close();
        // close removes the fdreverse entry even though the borrowed descriptor stays open.
        EXPECT_EQ(fdreverse[p[0]], nullptr);
        EXPECT_TRUE(isopen(p[0]));
    }
    close(p[0]);
    close(p[1]);
}

TEST_F(looptest, WithoutADescriptorLeftTheWakeupHasNoPipeAndTheLoopRunsAllTheSame)
{
    if (sanitizerneedsdescriptors) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
    // The first prepareloop builds the wakeup pipe; deleting wakeup makes the next call build it
    // again.
    ASSERT_EQ(prepareloop(), 0);
    delete wakeup;
    wakeup = nullptr;
    {
        tdescriptorfill fill;
        // While fill exists no descriptor is free, so prepareloop reports EMFILE and leaves a
        // wakeup object that is closed and has no descriptors.
        EXPECT_EQ(prepareloop(), EMFILE);
        ASSERT_NE(wakeup, nullptr);
        EXPECT_EQ(wakeup->state, wsClosed);
        EXPECT_EQ(wakeup->fdhandlein, -1);
        EXPECT_EQ(wakeup->fdhandleout, -1);
        // The loop tries once more, quietly, and then waits as ever.
        failsafe(20);
        // Running without a wakeup pipe raises nothing, and the loop waits until the 20 ms
        // fail-safe stops it.
        EXPECT_EQ(raisedtext<std::exception>([] { runloop(); }), "(nothing raised)");
        EXPECT_TRUE(timedout);
    }
    // Descriptors free again: the next try makes the pipe.
    EXPECT_EQ(prepareloop(), 0);
    ASSERT_NE(wakeup, nullptr);
    EXPECT_EQ(wakeup->state, wsConnected);
    EXPECT_EQ(fdreverse[wakeup->fdhandlein], wakeup);
}

TEST_F(looptest, TheWakeupPipeIsCoveredByMaxfd)
{
    queuetask([](int32_t, int32_t) { stoploop(); }, nullptr, 0, 0);
    runloop();
    ASSERT_NE(wakeup, nullptr);
    // maxfd must cover both wakeup ends, so that select() watches the read end.
    EXPECT_GE(maxfd, wakeup->fdhandlein);
    EXPECT_GE(maxfd, wakeup->fdhandleout);
    EXPECT_EQ(fdreverse[wakeup->fdhandlein], wakeup);
    EXPECT_EQ(wakeup->state, wsConnected);
}

}  // namespace
