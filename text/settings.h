// The two settings every transfer shares, and the wait timer every transfer loop runs on them.
#pragma once

#include <cstdint>

#include "platform/comm.h"
#include "platform/user.h"

extern uint32_t TimeoutMs;  // the longest one wait of a transfer may last; 2000 at load
extern uint8_t EolChar;     // ReadComLine's extra line terminator; 10 at load

// One wait of a transfer. Whether it runs is a flag of its own: a wait that begins at tick 0 is a
// wait like any other.
struct WaitTimer {
    bool running;
    uint32_t start;
    uint32_t elapsed;
};

inline void StopTimer(WaitTimer& timer) { timer = WaitTimer{false, 0, 0}; }

// A pass without progress: starts the wait if it is stopped, then measures it in the same pass.
inline void RunTimer(WaitTimer& timer) {
    if (!timer.running) {
        timer.running = true;
        timer.start = GetTickCount();
    }
    timer.elapsed = GetTickCount() - timer.start;  // wraps in 32 bits
}

// A pass without progress whose first pass only starts the wait; later passes measure it.
inline void StartOrMeasureTimer(WaitTimer& timer) {
    if (!timer.running) {
        timer.running = true;
        timer.start = GetTickCount();
        timer.elapsed = 0;
    } else {
        timer.elapsed = GetTickCount() - timer.start;
    }
}

// The wait has lasted strictly longer than the timeout in force now.
inline bool WaitExpired(const WaitTimer& timer) { return timer.running && timer.elapsed > TimeoutMs; }

// A pass that made no progress, in a wait that has not yet expired: sleeps until the port has
// something new (bytes, room, a flow change, a hang-up) or until the wait would have lasted longer
// than the timeout, whichever comes first. The loop then goes on as it would have without the sleep:
// the timer alone decides when the wait ends.
inline void AwaitPort(int16_t port, const WaitTimer& timer) {
    uint32_t left = timer.elapsed <= TimeoutMs ? TimeoutMs - timer.elapsed : 0;
    if (left < 0xFFFFFFFFu) ++left;  // "longer than": one tick past the timeout
    WaitForCommChange(port, left);
}
