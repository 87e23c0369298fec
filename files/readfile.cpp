// ReadToFile: bytes received on an open port, stored unchanged in a file from its first byte, until a
// count has come or the line has been silent for longer than the timeout. The result is how many
// bytes were received. A file that cannot take bytes at once (a FIFO whose reader is slow) is waited
// for within the timeout; a file that does not take them all, or fails to close, is a write error.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "platform/comm.h"
#include "platform/user.h"
#include "files/filename.h"
#include "files/openfile.h"
#include "files/transfer.h"
#include "ports/ports.h"
#include "shell/hostcalls.h"
#include "text/settings.h"

namespace {

constexpr int16_t ReceiveBufferSize = 512;

XLOPER ReadToFileResult;

// N as the message shows it: its fraction dropped, held to what a 32-bit whole number can show.
long WholeCount(double n) {
    if (std::isnan(n)) return 0;
    if (n <= -2147483648.0) return INT32_MIN;
    if (n >= 2147483647.0) return INT32_MAX;
    return static_cast<long>(n);
}

// One write. A FIFO whose reader has gone answers with EPIPE and also raises SIGPIPE, which would end
// the host: for a FIFO the signal is held back during the write, and one the write raised is taken
// before it is let through again. The write error is reported all the same.
ssize_t WriteSome(const ReceiveFile& file, const char* bytes, int16_t count) {
    if (file.kind != FifoFile) return write(file.handle, bytes, static_cast<size_t>(count));
    sigset_t pipe;
    sigset_t saved;
    sigset_t pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ssize_t stored = write(file.handle, bytes, static_cast<size_t>(count));
    int error = errno;
    if (stored < 0 && error == EPIPE && !wasPending) {
        const timespec now{0, 0};
        sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return stored;
}

// Stores all `count` bytes or reports that the file took fewer (a full disk, a write error), or took
// nothing for longer than the timeout.
ReceiveOutcome StoreAll(const ReceiveFile& file, const char* bytes, int16_t count) {
    WaitTimer timer;
    StopTimer(timer);
    while (count > 0) {
        ssize_t stored = WriteSome(file, bytes, count);
        if (stored > 0) {
            StopTimer(timer);
            bytes += stored;
            count = static_cast<int16_t>(count - stored);
        } else if (stored < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            RunTimer(timer);
            if (WaitExpired(timer)) return ReceiveWriteTimedOut;
            AwaitFile(file.handle, POLLOUT);
        } else if (stored < 0 && errno == EINTR) {
            continue;
        } else {
            return ReceiveWriteFailed;
        }
    }
    return ReceiveEnded;
}

}  // namespace

// The receive loop into an open file. Only a read that places bytes is progress: a read that fails
// or places nothing counts toward the silence, so a driver that claims bytes it cannot give ends the
// loop by the timeout. Without a reachable target (N of 2^64 or more) only silence ends it.
ReceiveOutcome ReceiveChunks(int16_t comId, const ReceiveFile& file, char* buffer, bool reachable, uint64_t target,
                             uint64_t& total) {
    WaitTimer timer;
    StopTimer(timer);
    for (;;) {
        COMSTAT stat{};
        GetCommError(comId, &stat);
        int16_t got = 0;
        if (stat.cbInQue > 0) {
            int16_t ask = stat.cbInQue < ReceiveBufferSize ? static_cast<int16_t>(stat.cbInQue)
                                                           : ReceiveBufferSize;
            got = ReadComm(comId, buffer, ask);
        }
        if (got > 0) {
            StopTimer(timer);
            total += static_cast<uint64_t>(got);
            ReceiveOutcome stored = StoreAll(file, buffer, got);
            if (stored != ReceiveEnded) return stored;
        } else {
            StartOrMeasureTimer(timer);  // the first silent pass only starts the wait
        }
        if (WaitExpired(timer)) return ReceiveEnded;  // silence: what came is the result
        if (reachable && total >= target) return ReceiveEnded;
        if (got <= 0) AwaitPort(comId, timer);
    }
}

namespace {

XLOPER* ReadToFile(XLOPER* comIdArg, XLOPER* fileArg, XLOPER* countArg) {
    XLOPER fileText;
    XLOPER port;
    XLOPER count;
    XLOPER type;
    char fileName[FileNameSize];
    char buffer[ReceiveBufferSize];  // received bytes, or a message outside the loop
    // All three are converted, in this order, before any is looked at.
    bool fileIsText = CoerceArg(&fileText, fileArg, &type, xltypeStr);
    bool portIsInt = CoerceArg(&port, comIdArg, &type, xltypeInt);
    bool countIsNum = CoerceArg(&count, countArg, &type, xltypeNum);
    bool converted = fileIsText && portIsInt && countIsNum;
    bool nameWhole = CopyFileName(fileText, fileName);
    FreeCoerced(&fileText);
    if (!converted) {
        SetErrorResult(&ReadToFileResult);
        return &ReadToFileResult;
    }
    int16_t comId = port.val.w;
    double wanted = count.val.num;
    if (comId < 0) {
        wsprintf(buffer, "Device %d is not open!", comId);
        MessageBox(HostWindow, buffer, "ReadToFile", MB_OK);
        SetErrorResult(&ReadToFileResult);
        return &ReadToFileResult;
    }
    if (!(wanted > 0.0)) {
        wsprintf(buffer, "Cannot send %ld bytes!", WholeCount(wanted));
        MessageBox(HostWindow, buffer, "ReadToFile", MB_OK);
        SetErrorResult(&ReadToFileResult);
        return &ReadToFileResult;
    }
    // Written from the first byte and never truncated: older bytes beyond the last one received stay.
    ReceiveFile file{-1, RegularFile};
    char reason[FileReasonSize] = "a name with a zero byte in it";
    file.handle = nameWhole ? OpenTransferFile(fileName, true, file.kind, reason) : -1;
    if (file.handle < 0) {
        wsprintf(buffer, "Cannot open file: %s", fileName);
        MessageBox(HostWindow, buffer, "ReadToFile", MB_OK);
        TellFileReason(fileName, reason);
        SetErrorResult(&ReadToFileResult);
        return &ReadToFileResult;
    }

    bool reachable = wanted < 18446744073709551616.0;  // 2^64
    uint64_t target = reachable ? static_cast<uint64_t>(wanted) : 0;  // fraction dropped
    uint64_t total = 0;
    ReceiveOutcome outcome = ReceiveChunks(comId, file, buffer, reachable, target, total);
    // A file system may report only at the close that it could not store the bytes (NFS, a full
    // quota): that is a write error like any other.
    if (close(file.handle) != 0 && outcome == ReceiveEnded) outcome = ReceiveWriteFailed;

    if (outcome != ReceiveEnded) {
        if (outcome == ReceiveWriteFailed) wsprintf(buffer, "Cannot write file: %s", fileName);
        if (outcome == ReceiveWriteTimedOut) wsprintf(buffer, "Timeout Writing file: %s", fileName);
        MessageBox(HostWindow, buffer, "ReadToFile", MB_OK);
        SetErrorResult(&ReadToFileResult);
        return &ReadToFileResult;
    }
    SetNumberResult(&ReadToFileResult, static_cast<double>(total));
    return &ReadToFileResult;
}

}  // namespace

XLEXPORT XLOPER* READTOFILE(XLOPER* comId, XLOPER* file, XLOPER* n) { return ReadToFile(comId, file, n); }
