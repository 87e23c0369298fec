// A stand-in add-in for the host's own tests: results the real add-in never gives (no record, an
// unknown type word, a text to free, four arguments), and a count of the XLAUTOFREE calls it got.
#include <cstring>

#include "shell/xlcall.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
XLOPER Result;
unsigned char FreeText[] =
    "\x0a"
    "freed once";
int FreeCalls = 0;
XLOPER* LastFreed = nullptr;
int Opens = 0;

XLOPER* Number(double value) {
    std::memset(&Result, 0, sizeof Result);
    Result.xltype = xltypeNum;
    Result.val.num = value;
    return &Result;
}

XLOPER* Integer(int16_t value) {
    std::memset(&Result, 0, sizeof Result);
    Result.xltype = xltypeInt;
    Result.val.w = value;
    return &Result;
}
}  // namespace

// A data export: never a procedure.
extern "C" {
__attribute__((visibility("default"))) int FakeFreeCalls = 0;
}

FAKE_EXPORT int16_t XLAUTOOPEN() { return static_cast<int16_t>(++Opens); }
FAKE_EXPORT void XLAUTOFREE(XLOPER* record) {
    ++FreeCalls;
    FakeFreeCalls = FreeCalls;
    LastFreed = record;
    // Spoil the text: a host that reads it after the free gets this instead.
    std::memcpy(FreeText + 1, "FREED!!!!!", 10);
}

// A text whose record asks to be freed.
FAKE_EXPORT XLOPER* FAKETEXT() {
    std::memcpy(FreeText + 1, "freed once", 10);
    Result.xltype = xltypeStr | xlbitDLLFree;
    Result.val.str = FreeText;
    return &Result;
}
FAKE_EXPORT XLOPER* FAKENULL() { return nullptr; }
FAKE_EXPORT XLOPER* FAKEODDTYPE() {
    Result.xltype = 0x0020;
    return &Result;
}
// Whether XLAUTOFREE got exactly the record FAKETEXT returned, and how often: 100 * same + calls.
FAKE_EXPORT XLOPER* FAKEFREES() {
    return Integer(static_cast<int16_t>((LastFreed == &Result ? 100 : 0) + FreeCalls));
}
// The type words of four argument records, a hex digit each (the type's lowest set bit), and for a
// reference its row and column: tells which record the host made of each argument.
FAKE_EXPORT XLOPER* FAKEARGS(XLOPER* a, XLOPER* b, XLOPER* c, XLOPER* d) {
    XLOPER* args[] = {a, b, c, d};
    int code = 0;
    for (XLOPER* r : args) code = code * 16 + (r->xltype == 0 ? 0 : __builtin_ctz(r->xltype) + 1);
    return Number(code);
}
FAKE_EXPORT XLOPER* FAKEREF(XLOPER* r) {
    if (r->xltype != xltypeSRef) return Integer(-1);
    return Integer(static_cast<int16_t>(r->val.sref.row * 100 + r->val.sref.col));
}
// The static state a fresh load must not carry over: 1 on the first XLAUTOOPEN of a load.
FAKE_EXPORT XLOPER* FAKEOPENS() { return Integer(static_cast<int16_t>(Opens)); }
