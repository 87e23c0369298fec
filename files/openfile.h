// The file of a transfer, opened so that no step of the transfer can hang on it, and the short wait
// for a file that cannot take or give bytes at once.
#pragma once

#include <poll.h>

// Opens `name` with `flags` (O_RDONLY, or O_WRONLY | O_CREAT) non-blocking, close-on-exec and never
// as the process's controlling terminal, and keeps it only when it is a file a transfer can use: a
// regular file, a FIFO or a character device that is no terminal. Returns the handle, or -1 when it
// could not be opened or is of another kind (directories, block devices, terminals; a socket cannot
// be opened at all). `fifo` tells whether it is a FIFO.
int OpenTransferFile(const char* name, int flags, bool& fifo);

// Waits until `handle` is ready for `events` (POLLIN or POLLOUT), a millisecond at most: a transfer
// that waits for its file sleeps instead of spinning, and still measures its wait by the tick count.
void AwaitFile(int handle, short events);
