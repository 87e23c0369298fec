// The mode-text parser behind BuildCommDCB, kept apart from the device table so that its grammar can
// be tested on its own. Only the platform and its tests include this header.
//
// A mode text is a device part, then ':' and the settings; a text without ':' is all device part.
// The settings come in one of two forms:
//   classic:  rate,parity,data,stop[,handshake]   e.g. "9600,n,8,1" or "96,e,7,1.5,x"
//             then, after a comma, keywords if wanted, e.g. "115200,n,8,1,xon=off"
//   keywords: baud=R parity=P data=D stop=S xon= odsr= octs= dtr= rts= idsr= to=
//             separated by blanks, e.g. "baud=19200 parity=E data=7 stop=2 xon=on"
// A classic field never follows a keyword.
// Every setting the text leaves out (an empty classic field, a missing keyword, no settings at all)
// keeps its value in DefaultDCB().
#pragma once

#include <cstdint>
#include <string>

#include "platform/comm.h"
#include "platform/export.h"

namespace kv::comm {

// What every mode text starts from: 9600 bits per second, 8 data bits, no parity, one stop bit,
// binary, no flow control of any kind, DTR and RTS raised, XON 0x11 and XOFF 0x13 with the limits
// 10 and 10 (XOFF when 10 bytes of room are left, XON when 10 bytes are left to read; OpenMode sets
// its own), EofChar 0x1A (unused in binary mode), every timeout and delay 0, Id 0.
KV_PLATFORM_API DCB DefaultDCB();

// Parses the whole mode text into `dcb`: 0, or -1 when refused, with `dcb` then left as it was and
// *why (when given) saying which field could not be read and what it takes. The device part is
// skipped, not checked. Pure: no device, no locale.
KV_PLATFORM_API int16_t ParseModeText(const char* mode, DCB& dcb, std::string* why = nullptr);

}  // namespace kv::comm
