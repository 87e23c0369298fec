// The two settings every transfer shares, and the worksheet functions that change them. They belong
// to the library, not to a port: one timeout and one extra line terminator for every sheet.
#include "text/settings.h"

#include <cstdint>

#include "shell/hostcalls.h"
#include "text/escapes.h"

uint32_t TimeoutMs = 2000;
uint8_t EolChar = 10;

namespace {

XLOPER ComTimeOutResult;
XLOPER SetEOLCharResult;

// 2^63: the first number with no 64-bit whole form.
constexpr double NoWholeForm = 9223372036854775808.0;

// The terminator a counted text names, or `current` when it names none. Only the first character, or
// the one escape it starts, counts; "\x" takes two digits only when they are the whole rest of the text.
uint8_t TerminatorFrom(const unsigned char* counted, uint8_t current) {
    const unsigned length = counted[0];
    const unsigned char* c = counted + 1;
    if (length == 0) return current;  // an empty text names no character: nothing to take
    if (c[0] != '\\' || length == 1) return c[0];
    unsigned char letter = IsUpperLetter(c[1]) ? static_cast<unsigned char>(c[1] + 32) : c[1];
    int named = EscapeLetterByte(letter);
    if (named >= 0) return static_cast<uint8_t>(named);
    if (letter != 'x') return c[1];
    if (length == 2 || !IsHexDigit(c[2])) return current;
    if (length == 4 && IsHexDigit(c[3])) return static_cast<uint8_t>(HexValue(c[2]) * 16 + HexValue(c[3]));
    return static_cast<uint8_t>(HexValue(c[2]));
}

XLOPER* ComTimeOut(XLOPER* milliSecArg) {
    XLOPER milliSec;
    XLOPER type;
    bool isNumber = CoerceArg(&milliSec, milliSecArg, &type, xltypeNum);

    SetNumberResult(&ComTimeOutResult, static_cast<double>(TimeoutMs));  // the timeout before the call
    // Only a number the host really wrote may set the timeout; one too large for 64 bits has no whole
    // form to cut, so it leaves the timeout as it is (NaN fails the first test, infinity the second).
    double value = isNumber ? milliSec.val.num : 0.0;
    if (value > 0.0 && value < NoWholeForm) {
        TimeoutMs = static_cast<uint32_t>(static_cast<int64_t>(value));  // truncated, then its low 32 bits
    }
    return &ComTimeOutResult;
}

XLOPER* SetEOLChar(XLOPER* charArg) {
    // The type test looks at the record as the host passed it: a reference to a cell holding text is
    // a reference, and is refused like a number.
    if (charArg->xltype != xltypeStr) {
        SetErrorResult(&SetEOLCharResult);
        return &SetEOLCharResult;
    }
    XLOPER text;
    XLOPER type;
    if (!CoerceArg(&text, charArg, &type, xltypeStr)) {
        FreeCoerced(&text);
        SetErrorResult(&SetEOLCharResult);
        return &SetEOLCharResult;
    }

    EolChar = TerminatorFrom(text.val.str, EolChar);
    FreeCoerced(&text);

    SetIntegerResult(&SetEOLCharResult, static_cast<int8_t>(EolChar));  // 128 to 255 read as -128 to -1
    return &SetEOLCharResult;
}

}  // namespace

XLEXPORT XLOPER* COMTIMEOUT(XLOPER* milliSec) { return ComTimeOut(milliSec); }
XLEXPORT XLOPER* SETEOLCHAR(XLOPER* character) { return SetEOLChar(character); }
