#include "host/cli/cutclock.h"

#include <atomic>
#include <memory>

#include "platform/user.h"

namespace kv::cli {

namespace {

// Longer than any timeout a sheet sets in practice (46 days), and short of a whole turn of the 32-bit
// ticks, so that a wait measured across it reads as long, not as short.
constexpr uint32_t kJump = 0xF0000000u;

std::atomic<uint32_t> offset{0};

class CutClock : public kv::Clock {
public:
    // The platform keeps every clock it was given until the process ends, so `base` stays valid.
    explicit CutClock(kv::Clock& base) : base_(base) {}
    uint32_t Now() override { return base_.Now() + offset.load(std::memory_order_acquire); }
    void Idle(uint32_t microseconds) override { base_.Idle(microseconds); }
    void Waited(uint32_t microseconds) override { base_.Waited(microseconds); }

private:
    kv::Clock& base_;
};

}  // namespace

void InstallCutClock() { kv::SetClock(std::make_shared<CutClock>(kv::CurrentClock())); }

void CutWaits() { offset.fetch_add(kJump, std::memory_order_acq_rel); }

uint32_t CutOffset() { return offset.load(std::memory_order_acquire); }

}  // namespace kv::cli
