// Milliseconds since a start, read from the platform's tick count (so the test clock drives it too).
#pragma once

#include <cstdint>

#include "cli/cutclock.h"
#include "platform/user.h"

namespace kv::cli {

// Each reading adds the wrapped difference to the last, so it keeps counting past the 49 days after
// which the 32-bit ticks wrap. The jumps by which a Ctrl-C cuts a console call short (cutclock.h) are
// left out.
class Elapsed {
public:
    Elapsed() : last_(Ticks()) {}
    uint64_t Now() {
        uint32_t now = Ticks();
        total_ += static_cast<uint32_t>(now - last_);
        last_ = now;
        return total_;
    }

private:
    static uint32_t Ticks() { return UncutTicks(); }
    uint32_t last_;
    uint64_t total_ = 0;
};

}  // namespace kv::cli
