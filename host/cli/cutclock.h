// The clock behind the console's calls, through which a Ctrl-C ends the call in progress as its
// timeout would: the add-in measures every wait on GetTickCount, so the clock moves on by far more
// than any timeout, and the wait in progress ends as if it had lasted that long (a receive returns
// what came, a send reports its timeout). The console's own times (the "t" of JSON events) leave the
// jump out.
#pragma once

#include <cstdint>

namespace kv::cli {

// Puts the clock in place over the clock in force (the machine's, or the test clock).
void InstallCutClock();
// From the signal thread: every wait in progress ends at its next reading of the clock.
void CutWaits();
// What the jumps have added so far, for a reader of GetTickCount that must leave them out.
uint32_t CutOffset();

}  // namespace kv::cli
