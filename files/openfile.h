// The file of a transfer, opened so that no step of the transfer can hang on it, and the short wait
// for a file that cannot take or give bytes at once.
#pragma once

#include <poll.h>

// What a transfer file is: whether its bytes can be read again (a regular file), and whether its
// other end is a process (a FIFO).
enum FileKind { RegularFile, FifoFile, DeviceFile };

// Why an open was refused, in words for a note: the system's reason, or the kind of file.
constexpr int FileReasonSize = 160;

// Opens `name` for reading, or for writing when `forWriting` is set, non-blocking, close-on-exec and
// never as the process's controlling terminal, and keeps it only when it is a file a transfer can
// use: a regular file, a FIFO or a character device that is no terminal. Opened for writing, an
// existing file is opened through any symbolic link to it, and a missing one is created, never
// through a link. Returns the handle, or -1 with `reason` filled when it could not be opened or is of
// another kind (directories, block devices, terminals; a socket cannot be opened at all).
int OpenTransferFile(const char* name, bool forWriting, FileKind& kind, char (&reason)[FileReasonSize]);

// Tells the host why the file `name` could not be used, as a note beside the box that refused it:
// "NAME: reason". Nothing when there is no reason.
void TellFileReason(const char* name, const char* reason);

// Waits until `handle` is ready for `events` (POLLIN or POLLOUT), a millisecond at most: a transfer
// that waits for its file sleeps instead of spinning, and still measures its wait by the tick count.
void AwaitFile(int handle, short events);
