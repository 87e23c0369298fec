// Vetting and claiming terminal devices.
//
// Choices made here:
// - Only character devices that answer tcgetattr are opened; anything else is refused before it could
//   be written to (a regular file or directory is never opened at all).
// - A pseudo-terminal is recognised by the major number of its device: 136 to 143 (the Unix 98 pty
//   slaves) or 3 (the old BSD ones). TIOCGPTN cannot tell, it answers only on the master side.
// - One device is one port whatever path names it: devices open in this process are kept by device
//   number (IE_OPEN for a second path, such as a symlink), and an exclusive flock keeps other
//   processes out (IE_HARDWARE while one holds it).
#include "platform/comm/ttyclaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/comm.h"
#include "platform/comm/syscalls.h"

namespace kv::comm {
namespace {

// Devices this process has open, by device number: a second path to the same device (a symlink, a
// second node) is the same port.
std::mutex openDevicesMutex;
std::set<dev_t> openDevices;

bool Claim(dev_t device) {
    std::lock_guard<std::mutex> lock(openDevicesMutex);
    return openDevices.insert(device).second;
}

void Release(dev_t device) {
    std::lock_guard<std::mutex> lock(openDevicesMutex);
    openDevices.erase(device);
}

bool IsPseudoTerminal(dev_t device) {
    unsigned m = major(device);
    return (m >= 136 && m <= 143) || m == 3;
}

// Whether a character device is a terminal, asked before it is opened: opening some devices does
// something by itself (a watchdog starts counting), so only terminals are ever opened. The kernel's
// device list says which driver class a device belongs to; pseudo-terminal slaves are not in it, and
// where it says nothing (no /sys) the majors of the common serial drivers stand in: 4 (ttyS), 5 (the
// console and ptmx), 166 (ttyACM), 188 (ttyUSB), 204 (ttyAMA and other low-density serial ports).
bool IsTerminalDevice(dev_t device) {
    if (IsPseudoTerminal(device)) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/subsystem", major(device), minor(device));
    char target[256];
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length > 0) {
        std::string_view subsystem(target, static_cast<std::size_t>(length));
        return subsystem.size() >= 4 && subsystem.substr(subsystem.size() - 4) == "/tty";
    }
    unsigned m = major(device);
    return m == 4 || m == 5 || m == 166 || m == 188 || m == 204;
}

// The node opened is still the device looked at, a terminal, and no other process holds it.
int16_t Check(int fd, dev_t device) {
    struct stat info {};
    if (sys::FileStat(fd, info) != 0) return sys::OpenError(errno);
    if (!S_ISCHR(info.st_mode) || info.st_rdev != device) return IE_BADID;
    termios settings{};
    if (sys::GetAttr(fd, settings) != 0) return sys::OpenError(errno);  // ENOTTY: not a terminal
    if (sys::Lock(fd, LOCK_EX | LOCK_NB) != 0) return sys::OpenError(errno);
    return 0;
}

}  // namespace

int16_t ClaimDevice(const std::string& path, ClaimedDevice& claimed) {
    // Looked at before it is opened: a file or a directory is never opened, let alone written.
    struct stat info {};
    if (sys::PathStat(path.c_str(), info) != 0) return sys::OpenError(errno);
    if (!S_ISCHR(info.st_mode) || !IsTerminalDevice(info.st_rdev)) return IE_BADID;
    if (!Claim(info.st_rdev)) return IE_OPEN;

    int fd = sys::Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        Release(info.st_rdev);
        return sys::OpenError(error);
    }
    int16_t code = Check(fd, info.st_rdev);
    if (code != 0) {
        sys::Close(fd);
        Release(info.st_rdev);
        return code;
    }
    claimed.fd = fd;
    claimed.device = info.st_rdev;
    claimed.pty = IsPseudoTerminal(info.st_rdev);
    return 0;
}

void ReleaseDevice(const ClaimedDevice& claimed) {
    sys::Lock(claimed.fd, LOCK_UN);
    sys::Close(claimed.fd);
    Release(claimed.device);
}

void ForgetDevice(const ClaimedDevice& claimed) {
    ::close(claimed.fd);
    Release(claimed.device);
}

}  // namespace kv::comm
