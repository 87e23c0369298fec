// libxlcall: the call-back library an add-in imports. It is a separate module so that the add-in binds
// to it by name, as a real add-in binds to its host's call-back library, and never to the host itself.
#include <cstdarg>

#include "host/xlcall_dispatch.h"

namespace {
XlCallHandler g_handler = nullptr;
void* g_context = nullptr;
// No host call takes more argument records than this (a registration takes eight).
constexpr int kMaxListArgs = 30;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void XlCallSetHandler(XlCallHandler handler, void* context) {
    g_handler = handler;
    g_context = context;
}

__attribute__((visibility("default"))) int16_t XlCallArray(int16_t function, XLOPER* result,
                                                           int16_t count, XLOPER** args) {
    if (g_handler == nullptr) return xlretFailed;
    if (count < 0 || (count > 0 && args == nullptr)) return xlretInvCount;
    return g_handler(g_context, function, result, count, args);
}

__attribute__((visibility("default"))) int16_t XlCallList(int16_t function, XLOPER* result,
                                                          int count, ...) {
    if (count < 0 || count > kMaxListArgs) return xlretInvCount;
    XLOPER* args[kMaxListArgs];
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) args[i] = va_arg(ap, XLOPER*);
    va_end(ap);
    return XlCallArray(function, result, static_cast<int16_t>(count), args);
}
}
