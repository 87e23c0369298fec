// The termios side of a terminal port: the raw mode the driver runs the device in, a DCB turned into
// line settings and checked by reading them back, the modem lines, and the settings the device had
// before, kept to be given back. Every call goes through the backend's system-call table.
#pragma once

#include <termios.h>

#include <cstdint>

#include "platform/comm.h"

namespace kv::comm {

// cfmakeraw's settings, plus a receiver that is on and ignores the modem lines, reads that return at
// once, and no flow control by the kernel (the driver does XON/XOFF itself).
void MakeRaw(termios& settings);

// What the device had when the port opened, to be given back when it closes (and by
// EmergencyRestore, which finds it in a list of its own, apart from the ports and their locks).
struct SavedLine {
    termios settings{};
    uint32_t rate = 0;
    bool haveRate = false;
    bool listed = false;  // in EmergencyRestore's list
    bool raw = false;     // the device was switched to raw mode
};
// Keeps what the device has and switches it to raw mode: 0, or the OpenComm code of the failure
// (explained, reasons.h). Whatever it did, RestoreLine undoes.
int16_t TakeLine(int fd, SavedLine& saved);
void RestoreLine(int fd, SavedLine& saved);

// Whether EmergencyRestore has run: the process is ending, and nothing more goes out.
bool Ending();

// SetCommState's line part on the device, for a DCB the port core has vetted: byte size, parity, stop
// bits, rate, RTS/CTS and the modem lines. 0, or the code of the refusal (explained, reasons.h), with the device then left as it was. `pty`: the device is a
// pseudo-terminal, where Linux forces CS8 and no parity whatever is set.
int16_t ApplyLine(int fd, bool pty, const DCB& dcb);

// Bits on the line per byte of these settings (start, data, parity, stop; 1.5 counts as 2).
int FrameBits(const DCB& dcb);

}  // namespace kv::comm
