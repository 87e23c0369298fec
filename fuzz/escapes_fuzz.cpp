// The escape decoder and the visible form: never read or write outside their areas, never produce
// more bytes than characters, and the visible form of bytes with no backslash decodes back to them.
// The areas are heap blocks of exactly the size each function is promised, so that a step past one
// is caught.
#include <cstdint>
#include <cstring>
#include <memory>

#include "text/escapes.h"

namespace {
constexpr std::size_t kMostChars = 255;  // what a counted text holds
constexpr std::size_t kRoom = 5;         // AppendVisible's promise: 5 bytes beyond the length
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = size > kMostChars ? kMostChars : size;
    auto counted = std::make_unique<unsigned char[]>(n + 1);
    counted[0] = static_cast<unsigned char>(n);
    std::memcpy(counted.get() + 1, data, n);
    auto out = std::make_unique<unsigned char[]>(kMostChars);
    uint16_t decoded = DecodeEscapes(counted.get(), out.get());
    if (decoded > n) __builtin_trap();

    // Bytes as a receiver sees them, shown and read back; each append gets exactly its room.
    // The longest text that can still take an escape is 251 characters: its append writes up to 256.
    auto text = std::make_unique<char[]>(kMostChars - 4 + kRoom);
    uint16_t length = 0;
    text[0] = 0;
    size_t shown = 0;
    bool backslash = false;
    for (size_t i = 0; i < n && length + 4 <= kMostChars; ++i, ++shown) {
        uint16_t before = length;
        length = AppendVisible(text.get(), length, data[i]);
        backslash = backslash || data[i] == '\\';
        if (length != before + 1 && length != before + 4) __builtin_trap();
        if (std::strlen(text.get()) != length) __builtin_trap();
    }
    if (!backslash) {
        auto again = std::make_unique<unsigned char[]>(length + 1u);
        again[0] = static_cast<unsigned char>(length);
        std::memcpy(again.get() + 1, text.get(), length);
        auto back = std::make_unique<unsigned char[]>(kMostChars);
        uint16_t count = DecodeEscapes(again.get(), back.get());
        if (count != shown || std::memcmp(back.get(), data, shown) != 0) __builtin_trap();
    }
    return 0;
}
