// The mode-text parser: any text is either refused, leaving the record untouched, or gives settings
// within their ranges.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/comm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    DCB dcb;
    std::memset(&dcb, 0xA5, sizeof dcb);
    DCB before = dcb;
    int16_t result = BuildCommDCB(text.c_str(), &dcb);
    if (result < 0) {
        if (std::memcmp(&before, &dcb, sizeof dcb) != 0) __builtin_trap();
        return 0;
    }
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) __builtin_trap();
    if (dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS || dcb.BaudRate == 0) __builtin_trap();
    return 0;
}
