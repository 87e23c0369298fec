// What the parts of xlsheet share while they run: whether Ctrl-C came.
#pragma once

#include <csignal>

namespace kv::cli {

// Set by SIGINT and SIGTERM: the work in hand finishes (the cell, the log row), then xlsheet unloads
// the add-in and ends.
extern volatile std::sig_atomic_t interrupted;
inline bool Interrupted() { return interrupted != 0; }

// Catches SIGINT and SIGTERM into `interrupted` and ignores SIGPIPE (a reader that goes away makes
// writes fail, and the log then ends cleanly instead of the process dying with ports open).
// `breakReads`: a signal breaks off a read that is waiting (the console's prompt); otherwise every
// call it lands in goes on, so that no write to the output or the log is cut short.
void CatchInterrupts(bool breakReads);

// Readable once SIGINT or SIGTERM came, so that a wait in poll() sees it; -1 when it could not be made.
int InterruptFd();
// Takes back an interrupt that has been answered (Ctrl-C at the console's prompt): empties the
// descriptor and clears `interrupted`.
void ClearInterrupt();

}  // namespace kv::cli
