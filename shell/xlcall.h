// The one definition of the host call interface: the value record, its type codes, the function
// numbers the add-in asks for, and the two call-back entries. The host includes this header too, so
// both sides agree on every byte of a record.
#pragma once

#include <cstdint>

// A host value record: an 8-byte value area, then a 16-bit type word, 10 bytes in all. Records in the
// add-in's temporary pool sit at even offsets only, so the record is packed and its members are read
// and written through the record (or memcpy), never through a pointer to a member.
#pragma pack(push, 1)
struct XLOPER {
    union {
        double num;            // xltypeNum
        unsigned char* str;    // xltypeStr: a counted string, length byte first; fills the area here
        int16_t w;             // xltypeInt, and the error code of xltypeErr
        uint16_t xbool;        // xltypeBool: 0 or 1
        struct {               // xltypeSRef: a single cell of the calling sheet
            uint16_t row;      // 0-based
            uint16_t col;      // 0-based
        } sref;
        unsigned char bytes[8];
    } val;
    uint16_t xltype;
};
#pragma pack(pop)
static_assert(sizeof(XLOPER) == 10, "a host value record is 8 value bytes and a 16-bit type word");

// Type codes. Num, Str, Err and Int are the ones the add-in works with; the others are what the host
// may pass in: a boolean, a missing argument, an empty cell and a cell reference.
constexpr uint16_t xltypeNum = 0x0001;
constexpr uint16_t xltypeStr = 0x0002;
constexpr uint16_t xltypeBool = 0x0004;
constexpr uint16_t xltypeErr = 0x0010;
constexpr uint16_t xltypeMissing = 0x0080;
constexpr uint16_t xltypeNil = 0x0100;
constexpr uint16_t xltypeSRef = 0x0400;
constexpr uint16_t xltypeInt = 0x0800;
constexpr uint16_t xlbitDLLFree = 0x4000;  // on a returned record: call XLAUTOFREE with it afterwards

// Error codes carried in the first word of an xltypeErr record.
constexpr int16_t xlerrNull = 0;
constexpr int16_t xlerrDiv0 = 7;
constexpr int16_t xlerrValue = 15;
constexpr int16_t xlerrRef = 23;
constexpr int16_t xlerrName = 29;
constexpr int16_t xlerrNum = 36;
constexpr int16_t xlerrNA = 42;

// Function numbers of the host calls the add-in makes.
constexpr int16_t xlFree = 0x4000;
constexpr int16_t xlCoerce = 0x4002;
constexpr int16_t xlGetHwnd = 0x4008;
constexpr int16_t xlGetName = 0x4009;
constexpr int16_t xlfSetName = 88;
constexpr int16_t xlfRegister = 149;
constexpr int16_t xlcAlert = static_cast<int16_t>(0x8076);

// Return codes of the call-back entries. The add-in never examines them.
constexpr int16_t xlretSuccess = 0;
constexpr int16_t xlretInvXlfn = 2;
constexpr int16_t xlretInvCount = 4;
constexpr int16_t xlretInvXloper = 8;
constexpr int16_t xlretFailed = 32;

// The call-back library the add-in imports (libxlcall): entry 2, the list form, takes the argument
// records one after another; entry 3, the array form, takes a pointer to an array of them. A null
// result pointer means the result is not wanted. The list form's count is an int: the parameter
// before the variable arguments must be of a type that promotion leaves alone, or reading the
// arguments after it is undefined; its value is a 16-bit count all the same.
extern "C" {
int16_t XlCallList(int16_t function, XLOPER* result, int count, ...);
int16_t XlCallArray(int16_t function, XLOPER* result, int16_t count, XLOPER** args);
}
