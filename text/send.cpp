// SendCom: a sheet's text, escapes decoded, into a port's transmit queue. The text is offered only when
// the queue has room for it plus one byte, and a queue that stays too full for longer than the timeout
// ends the call with a message.
#include <cstdint>

#include "platform/comm.h"
#include "platform/user.h"
#include "ports/ports.h"
#include "shell/hostcalls.h"
#include "text/escapes.h"
#include "text/settings.h"

namespace {

XLOPER SendComResult;

// Writes the n bytes to the port, waiting for room as long as each single wait lasts no longer than
// the timeout. Returns the bytes the driver took in all (n), or -1 after a message. A short write is
// followed by the bytes not yet taken, never by the text again from its start: the device must get
// each byte once.
int16_t SendBytes(int16_t port, const unsigned char* bytes, uint16_t n) {
    uint16_t taken = 0;
    bool written = false;
    WaitTimer timer;
    StopTimer(timer);
    for (;;) {
        COMSTAT stat{};
        GetCommError(port, &stat);
        uint16_t room = static_cast<uint16_t>(TransmitQueueSize - stat.cbOutQue);
        uint16_t left = static_cast<uint16_t>(n - taken);
        bool progress = false;
        if (left + 1 <= room) {
            int16_t count = WriteComm(port, bytes + taken, static_cast<int16_t>(left));
            if (count < 0) {
                // A driver error is no count of bytes: say so rather than offer the text forever.
                char message[64];
                wsprintf(message, "Error writing to device %d!", port);
                MessageBox(HostWindow, message, "SendCom Error!", MB_OK);
                return -1;
            }
            written = true;
            taken = static_cast<uint16_t>(taken + count);
            // A write that takes nothing of a text still to send is a wait like finding no room.
            progress = count > 0 || left == 0;
        }
        if (progress) {
            StopTimer(timer);
        } else {
            RunTimer(timer);
        }
        if (WaitExpired(timer)) {
            MessageBox(HostWindow, "Timeout Writing to device!", "SendCom Error!", MB_OK);
            return -1;
        }
        if (written && taken >= n) return static_cast<int16_t>(taken);
        if (!progress) AwaitPort(port, timer);
    }
}

XLOPER* SendCom(XLOPER* comIdArg, XLOPER* strArg) {
    XLOPER str;
    XLOPER comId;
    XLOPER type;
    bool strIsText = CoerceArg(&str, strArg, &type, xltypeStr);
    bool comIdIsInt = CoerceArg(&comId, comIdArg, &type, xltypeInt);

    // A ComID the host cannot give as an integer names no port, like a negative one.
    if (!comIdIsInt || comId.val.w < 0 || !strIsText) {
        FreeCoerced(&str);
        SetErrorResult(&SendComResult);
        return &SendComResult;
    }

    unsigned char decoded[256];
    uint16_t n = DecodeEscapes(str.val.str, decoded);
    decoded[n] = 0;
    FreeCoerced(&str);
    int16_t sent = SendBytes(comId.val.w, decoded, n);

    if (sent < 0) {
        SetErrorResult(&SendComResult);
    } else {
        SetIntegerResult(&SendComResult, sent);
    }
    return &SendComResult;
}

}  // namespace

XLEXPORT XLOPER* SENDCOM(XLOPER* comId, XLOPER* str) { return SendCom(comId, str); }
