// The queue functions: have the driver empty a port's receive or transmit queue, or tell how many
// bytes wait in either. Each takes a ComID and answers with a number; a ComID that cannot be a port
// is reported in a box under the function's own name.
#include <cstdint>

#include "platform/comm.h"
#include "platform/user.h"
#include "ports/ports.h"
#include "shell/hostcalls.h"

namespace {

XLOPER FlushInQueResult;
XLOPER FlushOutQueResult;
XLOPER cbInQueResult;
XLOPER cbOutQueResult;

// The ComID of a queue function. An argument the host cannot give as an integer has no port to name,
// so it reads as -1 and is refused like any other negative ComID.
int16_t QueueComID(XLOPER* arg) {
    XLOPER target;
    XLOPER type;
    if (!CoerceArg(&target, arg, &type, xltypeInt)) return -1;
    return target.val.w;
}

// A negative ComID is never a port: say so under the function's own name.
bool QueuePortUsable(int16_t comId, const char* caption) {
    if (comId >= 0) return true;
    char message[512];
    wsprintf(message, "Device %d is not open!", comId);
    MessageBox(HostWindow, message, caption, MB_OK);
    return false;
}

XLOPER* FlushInQue(XLOPER* comIdArg) {
    int16_t comId = QueueComID(comIdArg);
    if (!QueuePortUsable(comId, "FlushInQue")) {
        SetErrorResult(&FlushInQueResult);
        return &FlushInQueResult;
    }
    int16_t flushed = FlushComm(comId, 1);  // a refusal is the sheet's to see, whatever its sign
    SetNumberResult(&FlushInQueResult, flushed);
    return &FlushInQueResult;
}

XLOPER* FlushOutQue(XLOPER* comIdArg) {
    int16_t comId = QueueComID(comIdArg);
    if (!QueuePortUsable(comId, "FlushOutQue")) {
        SetErrorResult(&FlushOutQueResult);
        return &FlushOutQueResult;
    }
    int16_t flushed = FlushComm(comId, 0);
    SetNumberResult(&FlushOutQueResult, flushed);
    return &FlushOutQueResult;
}

XLOPER* cbInQue(XLOPER* comIdArg) {
    int16_t comId = QueueComID(comIdArg);
    if (!QueuePortUsable(comId, "cbInQue")) {
        SetErrorResult(&cbInQueResult);
        return &cbInQueResult;
    }
    COMSTAT stat{};  // cleared, so a port the driver does not know reads 0
    GetCommError(comId, &stat);
    SetNumberResult(&cbInQueResult, static_cast<uint16_t>(stat.cbInQue));
    return &cbInQueResult;
}

XLOPER* cbOutQue(XLOPER* comIdArg) {
    int16_t comId = QueueComID(comIdArg);
    if (!QueuePortUsable(comId, "cbOutQue")) {
        SetErrorResult(&cbOutQueResult);
        return &cbOutQueResult;
    }
    COMSTAT stat{};
    GetCommError(comId, &stat);
    SetNumberResult(&cbOutQueResult, static_cast<uint16_t>(stat.cbOutQue));
    return &cbOutQueResult;
}

}  // namespace

XLEXPORT XLOPER* FLUSHINQUE(XLOPER* comId) { return FlushInQue(comId); }
XLEXPORT XLOPER* FLUSHOUTQUE(XLOPER* comId) { return FlushOutQue(comId); }
XLEXPORT XLOPER* CBINQUE(XLOPER* comId) { return cbInQue(comId); }
XLEXPORT XLOPER* CBOUTQUE(XLOPER* comId) { return cbOutQue(comId); }
