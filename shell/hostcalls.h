// The add-in's layer over the host's call-backs: the temporary record pool, CallHost and the record
// makers, plus the helpers every worksheet function uses to convert its arguments and write its
// result. The other subsystems talk to the host only through this header.
#pragma once

#include <cstdint>

#include "shell/xlcall.h"

// Marks one of the module's exported entry points (the export list keeps everything else local).
#define XLEXPORT extern "C" __attribute__((visibility("default")))

constexpr uint16_t TempPoolSize = 1024;
extern unsigned char TempPool[TempPoolSize];
extern uint16_t TempPoolFill;  // always even

void* AllocTemp(uint16_t bytes);
void ResetTempPool();
// The one wrapped host call: the argument records follow `count`, in order. Empties TempPool after.
// `count` is an int only because it stands before the variable arguments (see XlCallList).
int16_t CallHost(int16_t function, XLOPER* result, int count, ...);
// A temporary text record over a counted-string buffer (placeholder byte, text, NUL): writes the
// length byte first. nullptr when the pool refuses, the buffer untouched then.
XLOPER* NewTempText(unsigned char* buffer);
XLOPER* NewTempInteger(int16_t value);

// Converts `arg` by a direct list-form xlCoerce into `target`, with `typeRecord` set just before the
// call to name the wanted type (xltypeStr, xltypeInt or xltypeNum). The target is cleared first, so
// true means this very call produced a value of the wanted type.
bool CoerceArg(XLOPER* target, XLOPER* arg, XLOPER* typeRecord, uint16_t wanted);
// Hands a text the host produced by a coercion back to it (xlFree through CallHost); does nothing for
// a record that holds no text.
void FreeCoerced(XLOPER* target);

void SetErrorResult(XLOPER* result);  // #VALUE!
void SetIntegerResult(XLOPER* result, int16_t value);
void SetNumberResult(XLOPER* result, double value);
// A text result: a movable block of `blockSize` bytes (at least length + 1) holding the length byte
// and the characters, and the type word xltypeStr | xlbitDLLFree. false, with nothing left allocated
// and the record untouched, when no block can be had.
bool SetTextResult(XLOPER* result, const unsigned char* chars, uint8_t length, uint32_t blockSize);
// The same in two steps, for a function that must have its block before it takes bytes from a port
// (bytes taken and then not returned would be lost): a locked movable block of `blockSize` bytes, or
// nullptr when none can be had; then the text written into it (blockSize at least length + 1) and the
// record set to carry it.
unsigned char* NewTextBlock(uint32_t blockSize);
void SetTextBlockResult(XLOPER* result, unsigned char* block, const unsigned char* chars, uint8_t length);
