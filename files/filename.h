// The file name of a transfer: the characters of the converted File argument, all of them.
#pragma once

#include <cstdint>
#include <cstring>

#include "shell/xlcall.h"

// Every text the host can give (255 characters and the zero) fits, and the buffers of both file
// functions are larger still, as they double as message buffers.
constexpr uint16_t FileNameSize = 512;

// Copies the characters of `text`, when it holds a text, into `name` and ends them with a zero byte.
// false when a zero byte stands among the characters: such a text names no file (the system would
// read the name only up to it, a different file), so the caller refuses it as one it cannot open.
inline bool CopyFileName(const XLOPER& text, char (&name)[FileNameSize]) {
    if (text.xltype != xltypeStr) return false;
    uint8_t length = text.val.str[0];
    std::memcpy(name, text.val.str + 1, length);
    name[length] = '\0';
    return std::memchr(name, '\0', length) == nullptr;
}
