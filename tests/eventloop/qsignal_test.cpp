/*
 * Tests catchsignal and tqsignal components. They check which signal numbers catchsignal accepts
 * and that a caught signal reaches registered components from the event loop, not from inside the
 * handler, with the newest component first. They also check that a signal raised before the loop
 * starts waits for the loop's first wait, and that a destroyed component is unlinked from
 * signallist.
 */
#include "eventloop/qsignal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "tests/eventloop/looptestfixture.h"

namespace {

class signaltest : public looptestfixture {
protected:
    // Counts the bytes waiting in the loop's wake-up pipe through FIONREAD; n stays -1 if the
    // ioctl does not fill it.
    static int pipebytes()
    {
        int n = -1;
        ioctl(wakeup->fdhandlein, FIONREAD, &n);
        return n;
    }
};

TEST(catchsignal, RefusesSignalsThatCannotBeCaughtAndOutOfRange)
{
    // Each of these numbers must throw the same message: 9 and 19 are signals that cannot be
    // caught, and the rest lie outside the accepted range.
    for (int s : {9, 19, 32, 33, 64, -1})
        EXPECT_EQ(raisedtext<std::runtime_error>([s] { catchsignal(s); }), "invalid signal number") << s;
    // Zero is accepted along with the two user signals.
    for (int s : {0, 10, 12}) EXPECT_NO_THROW(catchsignal(s)) << s;
}

TEST_F(signaltest, ASignalRunsTheEventsFromTheLoopAfterTheWakeupByte)
{
    catchsignal(SIGUSR1);
    std::vector<std::string> log;
    int bytesatevent = -1;
    tqsignal older;
    tqsignal newer;
    older.onsignal = [&](tqsignal* sender, int32_t signal) {
        EXPECT_EQ(sender, &older);
        log.push_back("old " + std::to_string(signal));
    };
    newer.onsignal = [&](tqsignal* sender, int32_t signal) {
        EXPECT_EQ(sender, &newer);
        log.push_back("new " + std::to_string(signal));
        // The handler has already written the pipe: the event does not run
        // inside it, and the loop has not drained the byte yet.
        bytesatevent = pipebytes();
        queuetask(
            [&](int32_t, int32_t) {
                log.push_back("next pass");
                stoploop();
            },
            nullptr, 0, 0);
    };
    queuetask(
        [&](int32_t, int32_t) {
            raise(SIGUSR1);  // blocked while the loop works: nothing happens yet
            log.push_back("raised");
        },
        nullptr, 0, 0);
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    // The task finishes its own log entry before any event runs, so the events run only after the
    // task returns. The newer component is told before the older one, and a task queued from
    // inside an event runs on a later pass.
    EXPECT_EQ(log, (std::vector<std::string>{"raised", "new 10", "old 10", "next pass"}));
    // At least one wake-up byte was still unread while the event ran.
    EXPECT_GE(bytesatevent, 1);
}

TEST_F(signaltest, ASignalRaisedBeforeTheLoopIsDeliveredAtItsFirstWait)
{
    catchsignal(SIGUSR2);
    int seen = 0;
    tqsignal sig;
    sig.onsignal = [&](tqsignal*, int32_t signal) {
        if (signal != SIGUSR2) return;
        ++seen;
        stoploop();
    };
    raise(SIGUSR2);
    // raise returns without any component running, so delivery waits for the loop.
    EXPECT_EQ(seen, 0);
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_EQ(seen, 1);
}

TEST_F(signaltest, ADestroyedComponentHearsNothing)
{
    catchsignal(SIGUSR1);
    std::vector<std::string> log;
    tqsignal kept;
    auto gone = std::make_unique<tqsignal>();
    kept.onsignal = [&](tqsignal*, int32_t) {
        log.push_back("kept");
        stoploop();
    };
    gone->onsignal = [&](tqsignal*, int32_t) { log.push_back("gone"); };
    gone.reset();
    queuetask([](int32_t, int32_t) { raise(SIGUSR1); }, nullptr, 0, 0);
    failsafe(2000);
    runloop();
    EXPECT_FALSE(timedout);
    EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
    // Only the kept component remains linked once the other has been destroyed.
    EXPECT_EQ(signallist, &kept);
}

}  // namespace
