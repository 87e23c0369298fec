// What the parts of xlsheet share while they run: whether a signal came between steps.
#pragma once

#include "cli/signals.h"

namespace kv::cli {

// A SIGINT or SIGTERM came while no step was in hand: the work stops where it can end cleanly.
inline bool Interrupted() { return signals::Pending() != 0; }

}  // namespace kv::cli
