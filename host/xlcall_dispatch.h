// The host's side of the call-back library: the host that loads an add-in installs the one function
// that answers the add-in's calls. Until a host installs one, every call fails with xlretFailed.
// Inside the host library and libxlcall; no front end includes it.
#pragma once

#include "shell/xlcall.h"

extern "C" {
using XlCallHandler = int16_t (*)(void* context, int16_t function, XLOPER* result, int16_t count,
                                  XLOPER** args);
void XlCallSetHandler(XlCallHandler handler, void* context);
}
