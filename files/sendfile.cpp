// SendFromFile: the bytes of a file, unchanged, out through an open port in chunks of 128, each
// offered only when half the transmit queue is free. The result is how many bytes the driver took.
// A file that has no bytes yet (a FIFO whose writer is slow) is waited for like a full queue, within
// the timeout.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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

constexpr int16_t ChunkSize = 128;

XLOPER SendFromFileResult;

// Bytes of the file read ahead (binary: bytes as stored, no translation, no end-of-file byte). A
// regular file is read in large pieces, as a system call per 128-byte chunk would cost as much as
// the chunk's way to the device, and its bytes stay in the file for the next call to read again. A
// FIFO or a device gives each byte once: it is read one chunk at a time, when the transmit queue has
// room for the chunk, so a call that fails has taken from it no byte it did not send (but for the
// rest of a chunk the driver took in part).
char FileAhead[65536];

// What NextChunk gives besides a count: no byte now (a FIFO whose writer has sent nothing yet), or a
// failure of the file.
constexpr int16_t FileWouldWait = -2;
constexpr int16_t FileFailed = -1;

// Reads the next piece into FileAhead, up to `count` bytes of a FIFO or a device: 1, 0 at the end of
// the file, FileWouldWait or FileFailed.
int16_t ReadAhead(SendFile& file, int16_t count) {
    size_t size = file.kind == RegularFile ? sizeof FileAhead : static_cast<size_t>(count);
    for (;;) {
        ssize_t got = read(file.handle, FileAhead, size);
        if (got > 0) {
            file.start = 0;
            file.end = static_cast<uint32_t>(got);
            return 1;
        }
        if (got == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? FileWouldWait : FileFailed;
    }
}

// Up to `count` bytes of the file into `chunk`: their number, 0 at the end of the file, FileWouldWait
// or FileFailed.
int16_t NextChunk(SendFile& file, char* chunk, int16_t count) {
    if (file.start == file.end) {
        int16_t ahead = ReadAhead(file, count);
        if (ahead <= 0) return ahead;
    }
    uint32_t n = file.end - file.start < static_cast<uint32_t>(count) ? file.end - file.start : count;
    for (uint32_t i = 0; i < n; ++i) chunk[i] = FileAhead[file.start + i];
    file.start += n;
    return static_cast<int16_t>(n);
}

// A FIFO that no process writes to gives its end at once: there is nothing it could send, ever. Only
// one that holds no byte is asked (its read then gives the end, or that a writer is there), so that no
// byte is taken from it before the loop can send it.
bool FifoWithoutWriter(SendFile& file) {
    int waiting = 0;
    if (ioctl(file.handle, FIONREAD, &waiting) == 0 && waiting > 0) return false;
    return ReadAhead(file, ChunkSize) == 0;
}

}  // namespace

// The send loop over an open file. A chunk the driver takes only in part keeps its rest in `chunk`,
// and the rest goes out before the file is read further: every byte read from the file is sent, and
// a completed loop has sent the whole file. Bytes the driver took are counted in `total`.
SendOutcome SendChunks(int16_t comId, SendFile& file, char* chunk, uint64_t& total) {
    WaitTimer timer;
    StopTimer(timer);
    int16_t offset = 0;   // where the unsent rest of the chunk begins
    int16_t pending = 0;  // bytes of the chunk not yet taken by the driver
    bool forFile = false;  // the wait running is one for the file, not for room
    for (;;) {
        COMSTAT stat{};
        GetCommError(comId, &stat);
        int room = TransmitQueueSize - static_cast<int>(stat.cbOutQue);
        int16_t got = 0;
        if (room >= ChunkSize && pending == 0) {
            got = NextChunk(file, chunk, ChunkSize);
            if (got == FileFailed) return SendReadFailed;
            if (got == 0) return SendComplete;
            if (got > 0) {
                offset = 0;
                pending = got;
            }
        }
        bool awaitPort = false;
        if (room < ChunkSize) {
            RunTimer(timer);
            forFile = false;
            awaitPort = true;
        } else if (got == FileWouldWait) {
            RunTimer(timer);
            forFile = true;
            AwaitFile(file.handle, POLLIN);
        } else {
            int16_t taken = WriteComm(comId, chunk + offset, pending);
            if (taken < 0) return SendWriteFailed;  // a driver error is no count of bytes sent
            if (taken == 0) {
                RunTimer(timer);  // room, yet nothing taken: waiting all the same
                forFile = false;
                awaitPort = true;
            } else {
                StopTimer(timer);
                total += static_cast<uint64_t>(taken);
                offset = static_cast<int16_t>(offset + taken);
                pending = static_cast<int16_t>(pending - taken);
            }
        }
        if (WaitExpired(timer)) return forFile ? SendFileTimedOut : SendTimedOut;
        if (awaitPort) AwaitPort(comId, timer);
    }
}

namespace {

XLOPER* SendFromFile(XLOPER* comIdArg, XLOPER* fileArg) {
    XLOPER fileText;
    XLOPER port;
    XLOPER type;
    char fileName[FileNameSize];
    char chunk[512];  // a chunk of the file, or a message once the loop has ended
    // Both are converted, in this order, before either is looked at.
    bool fileIsText = CoerceArg(&fileText, fileArg, &type, xltypeStr);
    bool portIsInt = CoerceArg(&port, comIdArg, &type, xltypeInt);
    bool converted = fileIsText && portIsInt;
    bool nameWhole = CopyFileName(fileText, fileName);
    FreeCoerced(&fileText);
    if (!converted) {
        SetErrorResult(&SendFromFileResult);
        return &SendFromFileResult;
    }
    int16_t comId = port.val.w;
    if (comId < 0) {
        wsprintf(chunk, "Device %d is not open!", comId);
        MessageBox(HostWindow, chunk, "SendFromFile", MB_OK);
        SetErrorResult(&SendFromFileResult);
        return &SendFromFileResult;
    }
    SendFile file{-1, RegularFile, 0, 0};
    char reason[FileReasonSize] = "a name with a zero byte in it";
    file.handle = nameWhole ? OpenTransferFile(fileName, false, file.kind, reason) : -1;
    if (file.handle >= 0 && file.kind == FifoFile && FifoWithoutWriter(file)) {
        close(file.handle);
        file.handle = -1;
        wsprintf(reason, "a FIFO that no process writes to");
    }
    if (file.handle < 0) {
        wsprintf(chunk, "Cannot open file: %s", fileName);
        MessageBox(HostWindow, chunk, "SendFromFile", MB_OK);
        TellFileReason(fileName, reason);
        SetErrorResult(&SendFromFileResult);
        return &SendFromFileResult;
    }

    uint64_t total = 0;
    SendOutcome outcome = SendChunks(comId, file, chunk, total);
    close(file.handle);  // only read: nothing of the transfer depends on how the close goes

    if (outcome != SendComplete) {
        if (outcome == SendTimedOut) wsprintf(chunk, "Timeout Writing to device!");
        if (outcome == SendWriteFailed) wsprintf(chunk, "Error writing to device %d!", comId);
        if (outcome == SendReadFailed) wsprintf(chunk, "Cannot read file: %s", fileName);
        if (outcome == SendFileTimedOut) wsprintf(chunk, "Timeout Reading file: %s", fileName);
        MessageBox(HostWindow, chunk, "SendFromFile Error!", MB_OK);
        SetErrorResult(&SendFromFileResult);
        return &SendFromFileResult;
    }
    SetNumberResult(&SendFromFileResult, static_cast<double>(total));
    return &SendFromFileResult;
}

}  // namespace

XLEXPORT XLOPER* SENDFROMFILE(XLOPER* comId, XLOPER* file) { return SendFromFile(comId, file); }
