// The add-in's layer over the host's call-backs: the temporary record pool, the one wrapped host call,
// the two record makers, the argument coercion every worksheet function uses, the result setters and
// XLAUTOFREE, which takes back the blocks of text results.
//
// Records in the pool sit at even offsets only, so every record is written through the packed XLOPER
// type (which the compiler knows may be unaligned), never through a pointer to one of its members.
#include "shell/hostcalls.h"

#include <cstdarg>
#include <cstring>

#include "platform/memory.h"

unsigned char TempPool[TempPoolSize];
uint16_t TempPoolFill = 0;

namespace {
// No host call of the add-in takes more argument records than a registration's eight; the array is
// roomier so that a longer call can never run past it.
constexpr int16_t MaxHostCallArgs = 30;
}  // namespace

void* AllocTemp(uint16_t bytes) {
    // The sum is taken in int: a request near 65535 must not wrap round into a small count.
    int end = static_cast<int>(TempPoolFill) + bytes;
    if (end > TempPoolSize) return nullptr;  // exactly full is still granted
    void* start = TempPool + TempPoolFill;
    if (end % 2 != 0) end += 1;  // the next record starts at an even offset
    TempPoolFill = static_cast<uint16_t>(end);
    return start;
}

void ResetTempPool() { TempPoolFill = 0; }

int16_t CallHost(int16_t function, XLOPER* result, int count, ...) {
    XLOPER* args[MaxHostCallArgs];
    int16_t code = xlretInvCount;
    if (count >= 0 && count <= MaxHostCallArgs) {
        va_list list;
        va_start(list, count);
        for (int i = 0; i < count; ++i) args[i] = va_arg(list, XLOPER*);
        va_end(list);
        code = XlCallArray(function, result, static_cast<int16_t>(count), args);
    }
    // Every temporary record was made for this call (or an earlier one): none is wanted after it.
    ResetTempPool();
    return code;
}

XLOPER* NewTempText(unsigned char* buffer) {
    auto* record = static_cast<XLOPER*>(AllocTemp(sizeof(XLOPER)));
    if (record == nullptr) return nullptr;
    int16_t length = lstrlen(reinterpret_cast<const char*>(buffer + 1));
    buffer[0] = static_cast<unsigned char>(length & 0xFF);
    record->xltype = xltypeStr;
    record->val.str = buffer;
    return record;
}

XLOPER* NewTempInteger(int16_t value) {
    auto* record = static_cast<XLOPER*>(AllocTemp(sizeof(XLOPER)));
    if (record == nullptr) return nullptr;
    record->xltype = xltypeInt;
    record->val.w = value;
    return record;
}

bool CoerceArg(XLOPER* target, XLOPER* arg, XLOPER* typeRecord, uint16_t wanted) {
    // Cleared first: a conversion the host refuses writes nothing, and must not pass for one made
    // by an earlier call.
    std::memset(target, 0, sizeof(XLOPER));
    typeRecord->xltype = xltypeInt;
    typeRecord->val.w = static_cast<int16_t>(wanted);
    XlCallList(xlCoerce, target, 2, arg, typeRecord);
    return target->xltype == wanted;
}

void FreeCoerced(XLOPER* target) {
    if (target->xltype != xltypeStr) return;
    CallHost(xlFree, nullptr, 1, target);
}

void SetErrorResult(XLOPER* result) {
    result->xltype = xltypeErr;
    result->val.w = xlerrValue;
}

void SetIntegerResult(XLOPER* result, int16_t value) {
    result->xltype = xltypeInt;
    result->val.w = value;
}

void SetNumberResult(XLOPER* result, double value) {
    result->xltype = xltypeNum;
    result->val.num = value;
}

unsigned char* NewTextBlock(uint32_t blockSize) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, blockSize);
    if (block == 0) return nullptr;
    auto* text = static_cast<unsigned char*>(GlobalLock(block));
    if (text == nullptr) GlobalFree(block);
    return text;
}

void SetTextBlockResult(XLOPER* result, unsigned char* block, const unsigned char* chars, uint8_t length) {
    block[0] = length;
    std::memcpy(block + 1, chars, length);
    result->xltype = xltypeStr | xlbitDLLFree;
    result->val.str = block;
}

bool SetTextResult(XLOPER* result, const unsigned char* chars, uint8_t length, uint32_t blockSize) {
    // The block always holds the length byte and every character, whatever size the caller named.
    if (blockSize < static_cast<uint32_t>(length) + 1) blockSize = static_cast<uint32_t>(length) + 1;
    unsigned char* block = NewTextBlock(blockSize);
    if (block == nullptr) return false;
    SetTextBlockResult(result, block, chars, length);
    return true;
}

// The host hands back a text result once it has taken the value. The text pointer is the first byte
// of the locked block, so it names the block; the record itself is the host's and stays as it is.
XLEXPORT void XLAUTOFREE(XLOPER* record) {
    HGLOBAL block = GlobalHandle(record->val.str);
    GlobalUnlock(block);
    GlobalFree(block);
}
