// The steady pace of a log's passes and of an asking capture's queries: the k-th is due at k * every
// milliseconds after the start (the first at the start itself).
#pragma once

#include <algorithm>
#include <cstdint>

namespace kv::host {

class Pace {
public:
    explicit Pace(uint32_t everyMs) : everyMs_(everyMs == 0 ? 1 : everyMs) {}
    // When the next one is due, as seen at `now`: a pass that overran its interval gives up the slots
    // it missed rather than running late passes back to back.
    uint64_t Next(uint64_t now) {
        slot_ = std::max(slot_ + 1, (now + everyMs_ - 1) / everyMs_);
        return slot_ * everyMs_;
    }

private:
    uint64_t everyMs_;
    uint64_t slot_ = 0;  // the slot taken last; the first (0) is the start
};

}  // namespace kv::host
