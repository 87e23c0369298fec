// The console: with no sheet and a terminal on standard input, one formula per line, each result
// printed. "B2: =OpenMode(...)" sets a cell (a formula is calculated at once); anything else is a
// formula (with or without '=') whose value is printed and kept nowhere.
#pragma once

#include <cstddef>

#include "cli/report.h"
#include "host/host.h"

namespace kv::cli {

// The width of the terminal on standard output; 80 where it tells none (a terminal whose size was
// never set says 0). Asked anew each time: a terminal's window can change its size.
std::size_t TerminalColumns();

// Reads lines until `quit`, `exit`, end of input or SIGTERM; Ctrl-C at the prompt throws away the line
// being typed, during a formula it ends xlsheet (signals.h).
void RunConsole(kv::host::Host& host, Reporter& reporter);

}  // namespace kv::cli
