// Process signals as events of the loop. An owner creates a tqsignal, sets
// onsignal and asks for each signal number with catchsignal. The process
// handler only records the number and wakes the loop through its wake-up
// pipe; right after the wait returns, the loop fires onsignal of every
// component for each recorded signal. Signals 1 to 32 are blocked from the
// first catchsignal on and are unblocked only while the loop waits.
#pragma once

#include <cstdint>

#include "eventloop/qivet.h"

class tqsignal;
using tsignalevent = tevent<void(tqsignal* sender, int32_t signal)>;

class tqsignal : public tcomponent {
public:
    tqsignal();            // links at the head of signallist
    ~tqsignal() override;  // unlinks

    tsignalevent onsignal;
    tqsignal* prev = nullptr;
    tqsignal* next = nullptr;
};

extern tqsignal* signallist;

// Installs the process handler for one signal. Refuses 9, 19 and numbers
// outside 0..31 with "invalid signal number", installing nothing.
void catchsignal(int32_t signal);

// The process-level handler: records the signal and wakes the loop.
void signalhandler(int signal);

// Blocks signals 1 to 32.
void blocksignals();
// For the loop's wait, which opens the one window in which signals are
// delivered: the process's mask without 1 to 32. The first call blocks them
// outside that window.
const sigset_t* waitsignalmask();
// For the loop: fires onsignal (newest component first) for each signal
// recorded since the last call, in the order they arrived.
void deliversignals();
