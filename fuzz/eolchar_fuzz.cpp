// The terminator setting through host records: any text gives an integer terminator from -128 to 127
// and hands its converted text back; the terminator changes only as the text says (a plain first
// character is the terminator, "\x" with no digit after it changes nothing).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "platform/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kv::host::Host* host = [] {
        auto* h = new kv::host::Host;
        std::string error;
        if (!h->Load(KORVANE_XLL, &error)) {
            std::fprintf(stderr, "cannot load the add-in: %s\n", error.c_str());
            std::abort();
        }
        h->Open();
        h->ClearCalls();
        return h;
    }();
    static int16_t previous = 10;  // the terminator at load
    std::string text(reinterpret_cast<const char*>(data), size > 255 ? 255 : size);
    kv::host::Value v = host->Call("SetEOLChar", {kv::host::Value::Text(text)});
    host->ClearCalls();
    if (v.kind != kv::host::Value::Kind::Int || v.integer < -128 || v.integer > 127) __builtin_trap();
    if (!text.empty() && text[0] != '\\' && static_cast<char>(v.integer) != text[0]) __builtin_trap();
    bool noDigit = text.size() >= 2 && text[0] == '\\' && text[1] == 'x' &&
                   (text.size() == 2 || !std::isxdigit(static_cast<unsigned char>(text[2])));
    if (noDigit && v.integer != previous) __builtin_trap();
    previous = v.integer;
    if (host->TextsOutstanding() != 0 || host->BadFrees() != 0 || kv::memory::BlocksOutstanding() != 0) {
        __builtin_trap();
    }
    return 0;
}
