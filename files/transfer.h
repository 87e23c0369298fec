// The transfer loops of SendFromFile and ReadToFile and the files they run on, apart from the
// worksheet functions around them. Each loop adds the bytes it moves to a count that its caller
// starts: 64 bits, as a transfer may pass 4 GiB and the result, a double, is exact to 2^53.
#pragma once

#include <cstdint>

#include "files/openfile.h"

// The file SendFromFile sends and what of it has been read ahead into the loop's buffer.
struct SendFile {
    int handle;
    FileKind kind;
    uint32_t start;  // the first byte read ahead not yet sent
    uint32_t end;    // the bytes read ahead
};

enum SendOutcome { SendComplete, SendTimedOut, SendWriteFailed, SendReadFailed, SendFileTimedOut };

// Sends the rest of `file` through `comId` in chunks, `chunk` (512 bytes) holding each; the bytes the
// driver took are added to `total`.
SendOutcome SendChunks(int16_t comId, SendFile& file, char* chunk, uint64_t& total);

// The file ReadToFile writes.
struct ReceiveFile {
    int handle;
    FileKind kind;
};

enum ReceiveOutcome { ReceiveEnded, ReceiveWriteFailed, ReceiveWriteTimedOut };

// Receives from `comId` into `file` through `buffer` (512 bytes) until `total`, to which the bytes
// received are added, reaches `target` (when `reachable`), or the line falls silent for longer than
// the timeout.
ReceiveOutcome ReceiveChunks(int16_t comId, const ReceiveFile& file, char* buffer, bool reachable, uint64_t target,
                             uint64_t& total);
