// The module itself: its description, where a loader or `readelf -p .description` finds it, and the
// library start-up that runs LibraryInit once when the module is loaded, before the host can reach
// any call-in. (The module name KORVANE is the soname, set at link time with the export list.)
#include "shell/callins.h"

namespace {

__attribute__((section(".description"), used)) const char ModuleDescription[] =
    "Serial Communications Add-in";

// The loader runs this once per load, after the run-time's own initialisers and before dlopen
// returns, so the length bytes are in place before the first call-in. There are no start-up values
// on this platform to hand on, and a load cannot be refused from here: LibraryInit's 1 is all it says.
__attribute__((constructor)) void LibraryStartUp() { LibraryInit(0, 0, 0, nullptr); }

}  // namespace
