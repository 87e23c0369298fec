// Opening the file of a transfer. Non-blocking, because a FIFO with no process at its other end would
// hold open() (and then every read or write) for ever: ReadToFile's open of a FIFO that nobody reads
// fails at once (ENXIO), and a read or write that would block becomes a wait the transfer bounds by
// its timeout. The kind is checked on what was opened, not on the path beforehand, so that no rename
// between the two can slip another file in.
#include "files/openfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenTransferFile(const char* name, int flags, bool& fifo) {
    int handle = open(name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (handle < 0) return -1;
    struct stat info {};
    bool usable = fstat(handle, &info) == 0 &&
                  (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && !isatty(handle)));
    if (!usable) {
        close(handle);
        return -1;
    }
    fifo = S_ISFIFO(info.st_mode);
    return handle;
}

void AwaitFile(int handle, short events) {
    pollfd wait{handle, events, 0};
    poll(&wait, 1, 1);
}
