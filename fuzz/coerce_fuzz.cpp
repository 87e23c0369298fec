// The host's conversions: any value record, of any type the host knows, converted to each type either
// fails and writes nothing, or gives a well-formed value of that type; every text handed out comes back.
#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "shell/xlcall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kv::host::Host host;
    if (size < 3) return 0;
    static const uint16_t kTypes[] = {xltypeNum, xltypeStr, xltypeBool, xltypeErr,
                                      xltypeMissing, xltypeNil, xltypeInt, xltypeSRef};
    static const uint16_t kWanted[] = {xltypeStr, xltypeInt, xltypeNum};
    uint16_t type = kTypes[data[0] % 8];
    uint16_t wanted = kWanted[data[1] % 3];
    data += 2;
    size -= 2;
    unsigned char text[256];
    XLOPER arg;
    std::memset(&arg, 0, sizeof arg);
    arg.xltype = type;
    if (type == xltypeStr) {
        size_t n = size > 255 ? 255 : size;
        text[0] = static_cast<unsigned char>(n);
        std::memcpy(text + 1, data, n);
        arg.val.str = text;
    } else if (type == xltypeSRef) {
        arg.val.sref.row = data[0] % 4;
        arg.val.sref.col = static_cast<uint16_t>((size > 1 ? data[1] : 0) % 4);
    } else {
        std::memcpy(arg.val.bytes, data, size > 8 ? 8 : size);
        if (type == xltypeNum && size < 8) arg.val.num = static_cast<double>(data[0]) - 100.5;
    }
    XLOPER want;
    std::memset(&want, 0, sizeof want);
    want.xltype = xltypeInt;
    want.val.w = static_cast<int16_t>(wanted);
    XLOPER result;
    std::memset(&result, 0x5A, sizeof result);
    XLOPER untouched = result;
    int16_t code = XlCallList(xlCoerce, &result, 2, &arg, &want);
    if (code != xlretSuccess) {
        if (std::memcmp(&result, &untouched, sizeof result) != 0) __builtin_trap();
        return 0;
    }
    if (result.xltype != wanted) __builtin_trap();
    if (wanted == xltypeStr) XlCallList(xlFree, nullptr, 1, &result);
    if (host.TextsOutstanding() != 0) __builtin_trap();
    return 0;
}
