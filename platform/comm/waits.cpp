// The host's cut of the driver's waits (CutCommWaits), and the wait for nothing but the time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/comm.h"
#include "platform/comm/backend.h"
#include "platform/comm/core.h"
#include "platform/comm/fork.h"
#include "platform/user.h"

namespace kv::comm {
namespace {

// Guards nothing but the sleepers' wake-up: the cut is an atomic, read by every wait.
struct Sleepers {
    std::mutex mutex;
    std::condition_variable woken;
    std::atomic<bool> cut{false};
};

Sleepers& TheSleepers() {
    // Never destroyed: a wait at exit still finds it.
    static Sleepers* sleepers = new Sleepers;
    return *sleepers;
}

}  // namespace

// Held across fork(), so that a child never finds it taken by a thread it does not have.
void atfork::HoldSleepers() { TheSleepers().mutex.lock(); }
void atfork::ReleaseSleepers() { TheSleepers().mutex.unlock(); }

bool WaitsCut() { return TheSleepers().cut.load(std::memory_order_acquire); }

void SleepUnlessCut(uint32_t milliseconds) {
    Clock& clock = CurrentClock();
    if (!clock.Real()) {
        clock.Waited(std::min<uint32_t>(milliseconds, 1) * 1000u);
        return;
    }
    Sleepers& sleepers = TheSleepers();
    std::unique_lock<std::mutex> lock(sleepers.mutex);
    sleepers.woken.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [&] { return sleepers.cut.load(std::memory_order_acquire); });
}

void CutCommWaits(bool cut) {
    Sleepers& sleepers = TheSleepers();
    {
        // Set under the sleepers' lock, so that a sleeper between its look at the cut and its sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(sleepers.mutex);
        sleepers.cut.store(cut, std::memory_order_release);
    }
    if (!cut) return;
    sleepers.woken.notify_all();
    WakeAllWaiters();
}

}  // namespace kv::comm
