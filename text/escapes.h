// The escape notation between sheet text and port bytes.
#pragma once

#include <cstdint>

// Decodes a counted text (length byte first) into at most 255 bytes in `out` (room for 255); returns
// their number.
uint16_t DecodeEscapes(const unsigned char* counted, unsigned char* out);
// Appends the visible form of `byte` to the zero-terminated text of `length` characters in `text`
// (the caller sees to the room: 5 bytes beyond the length) and returns the new length.
uint16_t AppendVisible(char* text, uint16_t length, unsigned char byte);

// Character classes of the notation.
inline bool IsUpperLetter(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
inline unsigned HexValue(unsigned char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline bool IsVisible(unsigned char c) { return c >= 32 && c <= 126; }
// The characters AppendVisible makes of a byte: 1, or 4 for an escape.
inline uint16_t VisibleLength(unsigned char c) { return IsVisible(c) ? 1 : 4; }
// The byte of an escape letter (lower case: a b f n r t v), or -1 for any other letter.
int EscapeLetterByte(unsigned char letter);
