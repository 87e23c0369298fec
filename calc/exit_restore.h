// The terminals' settings when the office ends by a signal: SIGTERM, SIGINT, SIGQUIT, or a crash
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT). The office has handlers of its own for them (its crash
// report, its end); the bridge puts one before each that gives every open terminal port its saved
// settings back (kv::comm::EmergencyRestore, as xlsheet does when a signal ends it) and then hands
// the signal to the handler that was there, so the office's own handling and its exit status stay
// what they were. A signal the process was ignoring is left alone.
//
// A handler may run on any thread, even one that holds the driver's lock of the saved settings, so
// it does no work itself: a thread of its own (every signal blocked) restores, and the handler waits
// for it a bounded time (one second), then goes on in any case.
#pragma once

namespace kv::calc::exit_restore {

// Installs the handlers, once; later calls do nothing.
void Install();
// Whether a signal has restored the terminals: from then on no port may be used or closed (the driver
// is ending), and the process is about to end.
bool Happened();

}  // namespace kv::calc::exit_restore
