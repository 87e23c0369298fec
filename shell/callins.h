// The add-in's lifecycle: the load-time initialisation and the call-ins by which the host opens,
// closes, registers, adds, removes and describes the add-in, and takes back text results.
#pragma once

#include <cstdint>

#include "shell/hostcalls.h"

// Runs once when the library is loaded, before any call-in: writes the length bytes of the
// registration texts. The platform's start-up values are passed on but not needed. Returns 1.
int16_t LibraryInit(uint16_t instance, uint16_t dataSegment, uint16_t heapSize, const char* commandLine);

XLEXPORT int16_t XLAUTOOPEN();
XLEXPORT int16_t XLAUTOCLOSE();
XLEXPORT XLOPER* XLAUTOREGISTER(XLOPER* procedure);
XLEXPORT int16_t XLAUTOADD();
XLEXPORT int16_t XLAUTOREMOVE();
XLEXPORT XLOPER* XLADDINMANAGERINFO(XLOPER* action);
XLEXPORT void XLAUTOFREE(XLOPER* record);
