// SendFromFile: the bytes of a file, unchanged, out through an open port in chunks of 128, each
// offered only when half the transmit queue is free. The result is how many bytes the driver took.

#include <cstdint>
#include <cstdio>

#include "platform/comm.h"
#include "platform/user.h"
#include "files/filename.h"
#include "ports/ports.h"
#include "shell/hostcalls.h"
#include "text/settings.h"

namespace {

constexpr int16_t ChunkSize = 128;

XLOPER SendFromFileResult;

enum SendOutcome { SendComplete, SendTimedOut, SendWriteFailed, SendReadFailed };

// The send loop over an open file. A chunk the driver takes only in part keeps its rest in `chunk`,
// and the rest goes out before the file is read further: every byte read from the file is sent, and
// a completed loop has sent the whole file. Bytes the driver took are counted in `total`.
SendOutcome SendChunks(int16_t comId, std::FILE* file, char* chunk, uint32_t& total) {
    WaitTimer timer;
    StopTimer(timer);
    int16_t offset = 0;   // where the unsent rest of the chunk begins
    int16_t pending = 0;  // bytes of the chunk not yet taken by the driver
    total = 0;
    for (;;) {
        COMSTAT stat{};
        GetCommError(comId, &stat);
        int room = TransmitQueueSize - static_cast<int>(stat.cbOutQue);
        if (room < ChunkSize) {
            RunTimer(timer);
        } else {
            if (pending == 0) {
                size_t got = std::fread(chunk, 1, ChunkSize, file);
                if (got == 0 && std::ferror(file)) return SendReadFailed;
                if (got == 0) return SendComplete;
                offset = 0;
                pending = static_cast<int16_t>(got);
            }
            int16_t taken = WriteComm(comId, chunk + offset, pending);
            if (taken < 0) return SendWriteFailed;  // a driver error is no count of bytes sent
            if (taken == 0) {
                RunTimer(timer);  // room, yet nothing taken: waiting all the same
            } else {
                StopTimer(timer);
                total += static_cast<uint32_t>(taken);
                offset = static_cast<int16_t>(offset + taken);
                pending = static_cast<int16_t>(pending - taken);
            }
        }
        if (WaitExpired(timer)) return SendTimedOut;
    }
}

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
    // Binary: bytes as stored, no translation, no end-of-file byte. Read through a buffer of 64 KiB,
    // as a system call per 128-byte chunk would cost as much as the chunk's way to the device.
    std::FILE* file = nameWhole ? std::fopen(fileName, "rb") : nullptr;
    if (file == nullptr) {
        wsprintf(chunk, "Cannot open file: %s", fileName);
        MessageBox(HostWindow, chunk, "SendFromFile", MB_OK);
        SetErrorResult(&SendFromFileResult);
        return &SendFromFileResult;
    }

    static char fileBuffer[65536];
    std::setvbuf(file, fileBuffer, _IOFBF, sizeof fileBuffer);
    uint32_t total = 0;
    SendOutcome outcome = SendChunks(comId, file, chunk, total);
    std::fclose(file);

    if (outcome != SendComplete) {
        if (outcome == SendTimedOut) wsprintf(chunk, "Timeout Writing to device!");
        if (outcome == SendWriteFailed) wsprintf(chunk, "Error writing to device %d!", comId);
        if (outcome == SendReadFailed) wsprintf(chunk, "Cannot read file: %s", fileName);
        MessageBox(HostWindow, chunk, "SendFromFile Error!", MB_OK);
        SetErrorResult(&SendFromFileResult);
        return &SendFromFileResult;
    }
    SetNumberResult(&SendFromFileResult, static_cast<double>(total));
    return &SendFromFileResult;
}

}  // namespace

XLEXPORT XLOPER* SENDFROMFILE(XLOPER* comId, XLOPER* file) { return SendFromFile(comId, file); }
