// The host's conversions: any value record, of any type the host knows (or none), converted to each
// type either fails and writes nothing, or gives a well-formed value of that type; every text handed
// out comes back.
//
// Input: a type byte, a wanted byte, then the value (a text's characters, a reference's cell, or the
// value area's bytes).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "host/host.h"
#include "shell/xlcall.h"

namespace {

kv::host::Host& TheHost() {
    static kv::host::Host* host = [] {
        auto* h = new kv::host::Host;
        // A few cells for references to lead to, one of each kind a cell holds (the rest are empty).
        h->SetCell("A1", kv::host::Value::Number(2.5));
        h->SetCell("B1", kv::host::Value::Text(" 12 "));
        h->SetCell("C1", kv::host::Value::Boolean(true));
        h->SetCell("D1", kv::host::Value::Error(xlerrNA));
        h->SetCell("A2", kv::host::Value::Text("1E+400"));
        h->SetCell("B2", kv::host::Value::Number(-32768.5));
        h->SetCell("C2", kv::host::Value::Text(""));
        return h;
    }();
    return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::host::Host& host = TheHost();
    if (size < 2) return 0;
    static const uint16_t kTypes[] = {xltypeNum, xltypeStr, xltypeBool, xltypeErr,
                                      xltypeMissing, xltypeNil, xltypeInt, xltypeSRef};
    static const uint16_t kWanted[] = {xltypeStr, xltypeInt, xltypeNum, xltypeBool};
    uint16_t type = kTypes[data[0] % 8];
    if (data[0] & 0x80) type |= xlbitDLLFree;  // the host must see through the flag
    if ((data[0] & 0x78) == 0x78) type = static_cast<uint16_t>(data[0] << 8 | data[1]);  // any word at all
    uint16_t wanted = kWanted[data[1] % 4];
    data += 2;
    size -= 2;

    XLOPER arg;
    std::memset(&arg, 0, sizeof arg);
    arg.xltype = type;
    // A text exactly as long as its count says, so that a read past it is caught.
    std::unique_ptr<unsigned char[]> text;
    if ((type & ~xlbitDLLFree) == xltypeStr) {
        size_t n = size > 255 ? 255 : size;
        text = std::make_unique<unsigned char[]>(n + 1);
        text[0] = static_cast<unsigned char>(n);
        std::memcpy(text.get() + 1, data, n);
        arg.val.str = text.get();
    } else if ((type & ~xlbitDLLFree) == xltypeSRef) {
        arg.val.sref.row = static_cast<uint16_t>(size > 0 ? data[0] % 4 : 0);
        arg.val.sref.col = static_cast<uint16_t>(size > 1 ? data[1] % 4 : 0);
    } else {
        std::memcpy(arg.val.bytes, data, size > 8 ? 8 : size);
    }

    XLOPER want;
    std::memset(&want, 0, sizeof want);
    want.xltype = xltypeInt;
    want.val.w = static_cast<int16_t>(wanted);
    XLOPER result;
    std::memset(&result, 0x5A, sizeof result);
    XLOPER untouched = result;
    int16_t code = XlCallList(xlCoerce, &result, 2, &arg, &want);
    host.ClearCalls();
    if (code != xlretSuccess) {
        if (std::memcmp(&result, &untouched, sizeof result) != 0) __builtin_trap();
        if (host.TextsOutstanding() != 0) __builtin_trap();
        return 0;
    }
    if (wanted == xltypeBool || result.xltype != wanted) __builtin_trap();
    if (wanted == xltypeNum && !std::isfinite(result.val.num)) __builtin_trap();
    if (wanted == xltypeStr) {
        if (result.val.str == nullptr || host.TextsOutstanding() != 1) __builtin_trap();
        // Every character the count promises is there to read.
        volatile unsigned sum = 0;
        for (unsigned i = 0; i <= result.val.str[0]; ++i) sum = sum + result.val.str[i];
        XlCallList(xlFree, nullptr, 1, &result);
        host.ClearCalls();
    }
    if (host.TextsOutstanding() != 0 || host.BadFrees() != 0) __builtin_trap();
    return 0;
}
