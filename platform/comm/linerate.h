// The arithmetic of a line's rate, the same for every kind of port: whether a rate a device answered
// is the one asked for, and how long a close waits for what is queued to leave. Pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kv::comm {

// A rate counts as taken when the device answers within 2% of it (the tolerance the kernel itself uses
// when it files a rate under a standard code; a UART frame survives it).
inline bool RateTaken(uint32_t asked, uint32_t got) {
    uint64_t off = asked > got ? asked - got : got - asked;
    return off * 50 <= asked;
}

// A close waits for queued bytes the time the line needs for them at its rate, plus this; and gives
// up sooner once nothing has left for this long (a peer's XOFF that no XON follows).
constexpr std::chrono::milliseconds kDrainSlack{500};

// The longest a close waits for `bytes` to leave a line of `rate` baud at `frameBits` bits a byte:
// their line time (rounded up) plus kDrainSlack, whatever the rate (a full queue at 300 baud needs
// many seconds, and gets them).
inline std::chrono::milliseconds DrainBound(std::size_t bytes, uint32_t rate, int frameBits) {
    uint64_t bits = static_cast<uint64_t>(bytes) * static_cast<uint64_t>(frameBits > 0 ? frameBits : 1);
    uint64_t perSecond = rate > 0 ? rate : 1;
    auto lineMs = static_cast<int64_t>((bits * 1000 + perSecond - 1) / perSecond);
    return std::chrono::milliseconds(lineMs) + kDrainSlack;
}

}  // namespace kv::comm
