// ReadCom and ReadComLine: bytes received on a port, as text a cell can show. Silence is no error: a
// wait longer than the timeout ends the call with what came. A result text holds at most 255
// characters (its length byte counts no more). Both read as they would with no such bound, and only a
// byte whose form would carry the text past 255 characters is treated otherwise: it is not shown, it
// ends the call, and it goes back to the front of the receive queue (UngetCommChar), with every byte
// read after it, for the next reader. ReadComLine gives back the byte after a full line the same way.
// Nothing received is ever lost.
#include <cstdint>

#include "platform/comm.h"
#include "platform/user.h"
#include "ports/ports.h"
#include "shell/hostcalls.h"
#include "text/escapes.h"
#include "text/settings.h"

namespace {

XLOPER ReadComResult;
XLOPER ReadComLineResult;

constexpr uint16_t MostChars = 255;  // what a result's length byte can count
constexpr uint16_t MostLimit = 256;
constexpr uint32_t ReadComBlock = 512;
constexpr uint32_t ReadComLineBlock = MostChars + 2;

// The limit of a call: N, at most 256 (N is never negative here).
uint16_t LimitOf(int16_t n) {
    return n <= static_cast<int16_t>(MostLimit) ? static_cast<uint16_t>(n) : MostLimit;
}

// Bytes read and not shown go back before everything still queued, the last first, so the queue holds
// them in the order they came. The driver keeps a reserve for them beyond the queue's size, so giving
// back what this call has just read cannot fail.
void PutBack(int16_t port, const unsigned char* bytes, int16_t count) {
    for (int16_t i = static_cast<int16_t>(count - 1); i >= 0; --i) {
        UngetCommChar(port, static_cast<char>(bytes[i]));
    }
}

// ReadCom's loop: reads of whatever is waiting, up to the limit each, until at least `limit` bytes have
// come or one silence has outlasted the timeout. A pass whose read fails or places nothing counts as
// silence, so a failing driver ends by the timeout.
uint16_t ReceiveBytes(int16_t port, uint16_t limit, char* text) {
    unsigned char bytes[512];
    uint16_t length = 0;
    uint16_t total = 0;
    WaitTimer timer;
    StopTimer(timer);
    text[0] = '\0';
    for (;;) {
        COMSTAT stat{};
        GetCommError(port, &stat);
        bool progress = false;
        uint16_t ask = stat.cbInQue < limit ? stat.cbInQue : limit;
        if (ask > 0) {  // a limit of 0 takes nothing
            int16_t got = ReadComm(port, bytes, static_cast<int16_t>(ask));
            if (got > 0) {
                progress = true;
                total = static_cast<uint16_t>(total + got);
                int16_t shown = 0;
                while (shown < got && length + VisibleLength(bytes[shown]) <= MostChars) {
                    length = AppendVisible(text, length, bytes[shown++]);
                }
                if (shown < got) {  // the text is full: the rest is the next reader's, at once
                    PutBack(port, bytes + shown, static_cast<int16_t>(got - shown));
                    break;
                }
            }
        }
        if (progress) {
            StopTimer(timer);
        } else {
            RunTimer(timer);
        }
        if (WaitExpired(timer)) break;
        if (total >= limit) break;
        if (!progress) AwaitPort(port, timer);
    }
    return length;
}

// ReadComLine's loop: one read per byte, so no byte beyond the terminator leaves the queue. A line
// that has reached its limit still waits for one more byte, as its terminator may come next: a
// terminator ends the line and is taken, as at any other point of it, and any other byte is the next
// line's first, so it goes back to the front of the queue. A byte whose form no longer fits in 255
// characters does the same. A line of limit 0 is full before it starts: it waits for a byte and
// leaves it queued, unless it is a terminator.
uint16_t ReceiveLine(int16_t port, uint16_t limit, char* text) {
    unsigned char byte = 0;
    uint16_t length = 0;
    bool done = false;
    WaitTimer timer;
    StopTimer(timer);
    text[0] = '\0';
    while (!done) {
        COMSTAT stat{};
        GetCommError(port, &stat);
        bool progress = false;
        if (stat.cbInQue > 0) {
            int16_t got = ReadComm(port, &byte, 1);
            if (got < 0) {
                MessageBox(HostWindow, "Commumications Error", "ReadComLine Error!", MB_OK);
                done = true;
            } else if (got > 0) {
                progress = true;
                if (byte == 13 || byte == 10 || byte == EolChar) {
                    done = true;
                } else if (length >= limit || length + VisibleLength(byte) > MostChars) {
                    PutBack(port, &byte, 1);
                    done = true;
                } else {
                    length = AppendVisible(text, length, byte);
                }
            }
        }
        if (progress) {
            StopTimer(timer);
        } else {
            RunTimer(timer);
        }
        if (WaitExpired(timer)) done = true;
        if (!done && !progress) AwaitPort(port, timer);
    }
    return length;
}

// A receive loop: the bytes of one call as text, zero-terminated, within 255 characters.
using ReceiveLoop = uint16_t (*)(int16_t port, uint16_t limit, char* text);

// The start and end both functions share around their loops: N then ComID converted and checked,
// the result block had before any byte is taken (bytes read and then not returned would be lost),
// and the text written into it.
XLOPER* ReceiveText(XLOPER* result, XLOPER* comIdArg, XLOPER* nArg, uint32_t blockSize, ReceiveLoop loop) {
    XLOPER n;
    XLOPER comId;
    XLOPER type;
    bool nIsInt = CoerceArg(&n, nArg, &type, xltypeInt);
    bool comIdIsInt = CoerceArg(&comId, comIdArg, &type, xltypeInt);

    // A negative N would lift the limit past every area: an argument problem like a negative ComID.
    if (!comIdIsInt || comId.val.w < 0 || !nIsInt || n.val.w < 0) {
        SetErrorResult(result);
        return result;
    }

    unsigned char* block = NewTextBlock(blockSize);
    if (block == nullptr) {
        SetErrorResult(result);
        return result;
    }

    char text[1024];
    uint16_t length = loop(comId.val.w, LimitOf(n.val.w), text);

    const auto* chars = reinterpret_cast<const unsigned char*>(text);
    SetTextBlockResult(result, block, chars, static_cast<uint8_t>(length));
    return result;
}

}  // namespace

XLEXPORT XLOPER* READCOM(XLOPER* comId, XLOPER* n) {
    return ReceiveText(&ReadComResult, comId, n, ReadComBlock, ReceiveBytes);
}
// Its block is had before the line's length is known, so it is of the size of the longest line (255
// characters) plus 2.
XLEXPORT XLOPER* READCOMLINE(XLOPER* comId, XLOPER* n) {
    return ReceiveText(&ReadComLineResult, comId, n, ReadComLineBlock, ReceiveLine);
}
