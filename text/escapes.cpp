// The escape notation: sheet text with backslash escapes becomes port bytes, and received bytes
// become text a cell can show. Both directions work on the caller's areas alone and never fail.
#include "text/escapes.h"

#include <cstring>

#include "platform/user.h"

int EscapeLetterByte(unsigned char letter) {
    switch (letter) {
    case 'a': return 7;   // bell
    case 'b': return 8;   // backspace
    case 'f': return 12;  // form feed
    case 'n': return 10;  // line feed
    case 'r': return 13;  // carriage return
    case 't': return 9;   // horizontal tab
    case 'v': return 11;  // vertical tab
    default: return -1;
    }
}

uint16_t DecodeEscapes(const unsigned char* counted, unsigned char* out) {
    const uint16_t length = counted[0];
    const unsigned char* text = counted + 1;
    uint16_t n = 0;
    uint16_t i = 0;
    while (i < length) {
        unsigned char c = text[i];
        // A backslash with nothing after it within the text names no escape: it goes out as itself,
        // so what the sheet typed is what the device gets.
        if (c != '\\' || i + 1 == length) {
            out[n++] = c;
            i += 1;
            continue;
        }
        unsigned char e = text[i + 1];
        unsigned char letter = IsUpperLetter(e) ? static_cast<unsigned char>(e + 32) : e;
        i += 2;  // past the backslash and e
        int named = EscapeLetterByte(letter);
        if (named >= 0) {
            out[n++] = static_cast<unsigned char>(named);
        } else if (letter == 'x') {
            // One or two digits, taken only from within the text; none at all yields nothing, and
            // whatever follows the x is read afresh.
            if (i < length && IsHexDigit(text[i])) {
                unsigned value = HexValue(text[i++]);
                if (i < length && IsHexDigit(text[i])) value = value * 16 + HexValue(text[i++]);
                out[n++] = static_cast<unsigned char>(value);
            }
        } else {
            out[n++] = e;  // in the case it was typed: \Q is Q, \\ is one backslash
        }
    }
    return n;
}

uint16_t AppendVisible(char* text, uint16_t length, unsigned char byte) {
    if (IsVisible(byte)) {
        text[length++] = static_cast<char>(byte);
        text[length] = '\0';
        return length;
    }
    // Every other byte in the form DecodeEscapes reads back, so a cell never holds a control code
    // or a zero byte inside its text.
    char escape[5];
    int written = wsprintf(escape, "\\x%02x", static_cast<unsigned>(byte));
    std::memcpy(text + length, escape, static_cast<std::size_t>(written) + 1);
    return static_cast<uint16_t>(length + written);
}
