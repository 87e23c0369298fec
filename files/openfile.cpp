// Opening the file of a transfer. Non-blocking, because a FIFO with no process at its other end would
// hold open() (and then every read or write) for ever: ReadToFile's open of a FIFO that nobody reads
// fails at once (ENXIO), and a read or write that would block becomes a wait the transfer bounds by
// its timeout.
//
// What the path names is looked at before it is opened: opening some files does something by itself
// (/dev/ptmx makes a pseudo-terminal, a serial port's open raises DTR and RTS, a block device may wake
// its drive), so a terminal, a block device or (to read) a directory is refused without an open. The
// kind is checked again on what was opened, so that no rename between the look and the open can slip
// another file in.
//
// A file to write is found or made in two opens, neither of which looks at the path beforehand: the
// first opens a file that exists, following links to it; only when there is none does the second
// create one, exclusively, which the system refuses for any name that exists, a symbolic link whose
// target does not included. So a link placed in a shared directory (by whoever may write there)
// never makes a file where its owner chose. A name that appears between the two opens is looked up
// again.
#include "files/openfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/comm.h"
#include "platform/user.h"

namespace {

constexpr int OpenFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// Looks for a file that exists, then creates one, a few times over: only another process that keeps
// making and removing the name could outlast them.
constexpr int WriteOpenTries = 4;

int OpenForWriting(const char* name, char (&reason)[FileReasonSize]) {
    for (int tries = 0; tries < WriteOpenTries; ++tries) {
        int handle = open(name, O_WRONLY | OpenFlags);
        if (handle >= 0 || errno != ENOENT) return handle;
        handle = open(name, O_WRONLY | O_CREAT | O_EXCL | OpenFlags, 0666);
        if (handle >= 0 || errno != EEXIST) return handle;
    }
    struct stat link {};
    if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
        wsprintf(reason, "a symbolic link to a file that does not exist, and no file is created through a link");
    }
    errno = EEXIST;
    return -1;
}

const char* KindRefused(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "a directory";
    if (S_ISBLK(info.st_mode)) return "a block device";
    if (S_ISCHR(info.st_mode)) return "a terminal";
    return "not a file, a FIFO or a device";
}

// The refusal of what `name` names now, before any open; null when the open may go ahead (a file that
// does not exist is the open's to tell of, or to make). A directory to write to is the open's too: it
// fails without opening anything, in the system's words.
const char* PathRefused(const char* name, bool forWriting) {
    struct stat info {};
    if (stat(name, &info) != 0) return nullptr;
    bool terminal = S_ISCHR(info.st_mode) && IsTerminalDevice(major(info.st_rdev), minor(info.st_rdev)) != 0;
    if (terminal || S_ISBLK(info.st_mode) || (S_ISDIR(info.st_mode) && !forWriting)) return KindRefused(info);
    return nullptr;
}

}  // namespace

int OpenTransferFile(const char* name, bool forWriting, FileKind& kind, char (&reason)[FileReasonSize]) {
    reason[0] = '\0';
    const char* refused = PathRefused(name, forWriting);
    if (refused != nullptr) {
        wsprintf(reason, "%s", refused);
        return -1;
    }
    int handle = forWriting ? OpenForWriting(name, reason) : open(name, O_RDONLY | OpenFlags);
    if (handle < 0) {
        if (reason[0] == '\0') wsprintf(reason, "%s", std::strerror(errno));
        return -1;
    }
    struct stat info {};
    if (fstat(handle, &info) != 0) {
        wsprintf(reason, "%s", std::strerror(errno));
        close(handle);
        return -1;
    }
    bool usable = S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || (S_ISCHR(info.st_mode) && !isatty(handle));
    if (!usable) {
        wsprintf(reason, "%s", KindRefused(info));
        close(handle);
        return -1;
    }
    kind = S_ISREG(info.st_mode) ? RegularFile : S_ISFIFO(info.st_mode) ? FifoFile : DeviceFile;
    return handle;
}

void TellFileReason(const char* name, const char* reason) {
    if (reason[0] == '\0') return;
    char note[512 + FileReasonSize];  // a name of 255 characters, its reason and the words between
    wsprintf(note, "%s: %s", name, reason);
    TellNote(note);
}

void AwaitFile(int handle, short events) {
    pollfd wait{handle, events, 0};
    poll(&wait, 1, 1);
}
