// The clock behind the console's calls, through which a Ctrl-C ends the call in progress as its
// timeout would: the add-in measures every wait on GetTickCount, so once the call is cut short each
// reading of the clock comes a long jump after the one before, and every wait of the call, the one in
// progress or one that starts later, ends at its next measurement as if it had lasted that long (a
// receive returns what came, a send reports its timeout). The console's own times (the "t" of JSON
// events) leave the jumps out.
#pragma once

#include <cstdint>

namespace kv::cli {

// Puts the clock in place over the clock in force (the machine's, or the test clock).
void InstallCutClock();
// From the signal thread: the call in hand is cut short; every reading jumps until EndCut.
void CutWaits();
// The call has ended: readings go on at the pace of the clock below (the jumps made stay).
void EndCut();
// The tick count without the jumps: the clock below, for a reader that counts real time.
uint32_t UncutTicks();

}  // namespace kv::cli
