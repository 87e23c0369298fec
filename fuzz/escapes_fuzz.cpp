// The escape decoder and the visible form: never read or write outside their areas, never produce
// more bytes than characters, and the visible form of bytes with no backslash decodes back to them.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "text/escapes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char counted[256];
    size_t n = size > 255 ? 255 : size;
    counted[0] = static_cast<unsigned char>(n);
    std::memcpy(counted + 1, data, n);
    unsigned char out[255];
    uint16_t decoded = DecodeEscapes(counted, out);
    if (decoded > n) __builtin_trap();

    // Bytes as a receiver sees them, shown and read back.
    char text[1024 + 8];
    uint16_t length = 0;
    text[0] = 0;
    size_t shown = 0;
    bool backslash = false;
    for (size_t i = 0; i < n && length + 4 < 255; ++i, ++shown) {
        length = AppendVisible(text, length, data[i]);
        backslash = backslash || data[i] == '\\';
        if (std::strlen(text) != length) __builtin_trap();
    }
    if (!backslash) {
        unsigned char again[256];
        again[0] = static_cast<unsigned char>(length);
        std::memcpy(again + 1, text, length);
        unsigned char back[255];
        uint16_t count = DecodeEscapes(again, back);
        if (count != shown || std::memcmp(back, data, shown) != 0) __builtin_trap();
    }
    return 0;
}
