#include "cli/cutclock.h"

#include <atomic>
#include <memory>

#include "platform/comm.h"
#include "platform/user.h"

namespace kv::cli {

namespace {

// Longer than any timeout a sheet sets in practice (46 days), and short of a whole turn of the 32-bit
// ticks: a wait measured across one jump, or across up to fifteen of them, still reads as long.
constexpr uint32_t kJump = 0xF0000000u;

class CutClock : public kv::Clock {
public:
    // The platform keeps every clock it was given until the process ends, so `base` stays valid.
    explicit CutClock(kv::Clock& base) : base_(base) {}
    uint32_t Now() override {
        uint32_t jumps = cut_.load(std::memory_order_acquire) ? offset_.fetch_add(kJump) + kJump : offset_.load();
        return base_.Now() + jumps;
    }
    void Idle(uint32_t microseconds) override { base_.Idle(microseconds); }
    void Waited(uint32_t microseconds) override { base_.Waited(microseconds); }
    bool Real() const override { return base_.Real(); }

    kv::Clock& Base() { return base_; }
    void Cut(bool on) { cut_.store(on, std::memory_order_release); }

private:
    kv::Clock& base_;
    std::atomic<bool> cut_{false};
    std::atomic<uint32_t> offset_{0};
};

std::atomic<CutClock*> installed{nullptr};

}  // namespace

void InstallCutClock() {
    auto clock = std::make_shared<CutClock>(kv::CurrentClock());
    installed.store(clock.get(), std::memory_order_release);  // kept alive by the platform from here on
    kv::SetClock(clock);
}

// A wait that sleeps on its port (WaitForCommChange) is woken too, to read the clock at once.
void CutWaits() {
    if (CutClock* clock = installed.load(std::memory_order_acquire)) clock->Cut(true);
    kv::comm::CutCommWaits(true);
}

void EndCut() {
    kv::comm::CutCommWaits(false);
    if (CutClock* clock = installed.load(std::memory_order_acquire)) clock->Cut(false);
}

uint32_t UncutTicks() {
    CutClock* clock = installed.load(std::memory_order_acquire);
    return clock != nullptr ? clock->Base().Now() : GetTickCount();
}

}  // namespace kv::cli
