// Shared by the event loop's tests: a fixture whose fail-safe timer bounds a
// run of the loop and whose teardown runs what a stopped loop left queued, and
// a helper that reads the text of a raised exception.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "eventloop/qivet.h"
#include "eventloop/qsignal.h"

class looptestfixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        exitloop = false;
        // A test that writes to a closed pipe outside the loop must not die of it.
        catchsignal(SIGPIPE);
    }

    void TearDown() override
    {
        safety.reset();
        // Run what the stopped loop left queued (tasks of freed objects are disarmed).
        exitloop = true;
        runloop();
        exitloop = false;
    }

    // Stops the loop after ms milliseconds at the latest; timedout tells
    // whether it came to that.
    void failsafe(int ms)
    {
        timedout = false;
        safety = std::make_unique<tqtimer>();
        safety->interval = ms;
        safety->ontimer = [this](tqtimer*) {
            timedout = true;
            stoploop();
        };
    }

    std::unique_ptr<tqtimer> safety;
    bool timedout = false;
};

// The text of the E that call raises; "(nothing raised)" when it returns.
template <class E, class F>
std::string raisedtext(F&& call)
{
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing raised)";
}
