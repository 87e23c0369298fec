// The bridge's entries for the recorder's data out (calc/bridge.h): the host's own number format, so
// that a line sent from cells writes a number as a SendCom of it does.
#include <algorithm>
#include <cstring>
#include <string>

#include "calc/bridge.h"
#include "host/host.h"

KV_CALC_API int32_t kv_calc_format_general(double number, char* out, int32_t capacity) {
    if (out == nullptr || capacity <= 0) return 0;
    std::string text = kv::host::FormatGeneral(number);
    auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity - 1)));
    std::memcpy(out, text.data(), static_cast<std::size_t>(length));
    out[length] = '\0';
    return length;
}
