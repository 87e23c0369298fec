// SIGINT and SIGTERM for xlsheet, answered by a thread of their own that waits for them (a signalfd),
// so that no work is done in a handler and a call that waits in the add-in cannot hold them up.
//
// While a step of the calculation is in hand (between Begin and End), a signal ends the process at
// once: a line on standard error names the step ("xlsheet: interrupted (SIGINT) while calculating A3"),
// every open terminal port gets its saved settings back and loses the output the kernel still held
// (kv::comm::EmergencyRestore), and the process ends by _exit with status 128 + the signal (130 for
// SIGINT, 143 for SIGTERM); nothing the calculation may be using is freed. What was already written
// (the rows of a log, each flushed) stays whole. Between steps the signal is kept for the main thread,
// which asks Pending() where it can stop cleanly, and the pipe behind WakeFd() becomes readable, so
// that a poll() waiting for input (the console's prompt) wakes up too.
#pragma once

#include <string>

namespace kv::cli::signals {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it, and
// starts the thread that waits for them; ignores SIGPIPE (a reader that goes away makes writes fail,
// and the log then ends cleanly). Call it first in main, before any other thread exists.
void Start();
// Ends the thread at the end of main, so that the process leaves none behind. A signal after it ends
// nothing: the two stay blocked until the process ends.
void Stop();

// Readable while a signal is pending; poll it beside the input.
int WakeFd();
// The signal that came between steps and was not taken yet (SIGINT or SIGTERM), or 0.
int Pending();
// Takes the pending signal (0 when none) and empties the pipe: the console's Ctrl-C at its prompt.
int TakePending();

// A step named `what` begins ("A3", "<console>:2"): from now on a signal ends the process. false,
// and nothing begun, when a signal is pending already: the caller stops there instead.
bool Begin(const std::string& what);
// The step has ended: a signal is kept for the main thread again.
void End();
// A step that the first SIGINT cuts short instead of ending the process (the console's call): `cut`
// runs on the signal thread and makes the call end as its timeout would. A second SIGINT within a
// second of it ends the process as during any step, even when the call has ended meanwhile; so does
// a SIGTERM. false, and nothing begun, as Begin.
bool BeginCuttable(const std::string& what, void (*cut)());
// Whether the step that ended last was cut short (read and forgotten).
bool TakeCut();

}  // namespace kv::cli::signals
