// Lines from standard input for the console and for modal boxes, read with poll() and read() so that
// a wait for a line also wakes when another descriptor (the signal thread's pipe) becomes readable.
#pragma once

#include <string>

namespace kv::cli {

enum class LineRead { Line, End, Woken };

// The next line of standard input, without its LF (a last line without one counts). Waits in poll()
// on standard input and on `wakeFd` (-1: none): Woken when that became readable first.
LineRead ReadStdinLine(std::string* line, int wakeFd);
// Forgets what was read of a line not yet ended.
void DiscardPartialLine();
// Takes what was read from standard input and not handed out yet (lines typed ahead while a box
// waited), for a reader that reads standard input otherwise (the console's editor).
std::string TakeBufferedInput();

}  // namespace kv::cli
