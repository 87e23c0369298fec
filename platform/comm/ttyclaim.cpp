// Vetting and claiming terminal devices.
//
// Choices made here:
// - Only character devices that answer tcgetattr are opened; anything else is refused before it could
//   be written to (a regular file or directory is never opened at all). The path is opened first
//   with O_PATH, which reaches the node without its driver (no side effects), and what that found is
//   vetted; only then is that very node opened for use, through /proc/self/fd, so a symlink swapped
//   in after the check is never opened.
// - Terminals that are no serial line are refused by their device number: /dev/tty (5,0), the
//   console (5,1), /dev/ptmx (5,2), the virtual consoles (4,0 to 4,63), and the process's own
//   controlling terminal under whatever name (a person's /dev/pts/N), and the consoles the kernel
//   writes its messages to (sysfs's console/active, such as ttyS0 for console=ttyS0). Other
//   pseudo-terminal slaves are fine.
// - Opening reads nothing from the device, and a failed open flushes nothing: bytes the device sent
//   before are still there for whoever opens it next.
// - Each refusal explains itself (reasons.h) in words a user can act on: who holds the device, which
//   group owns it.
// - A pseudo-terminal is recognised by the major number of its device: 136 to 143 (the Unix 98 pty
//   slaves) or 3 (the old BSD ones). TIOCGPTN cannot tell, it answers only on the master side.
// - One device is one port whatever path names it: devices open in this process are kept by device
//   number (IE_OPEN for a second path, such as a symlink), and an exclusive flock keeps other
//   processes out (IE_HARDWARE while one holds it).
#include "platform/comm/ttyclaim.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/fork.h"
#include "platform/comm/reasons.h"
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

// The process's controlling terminal, from /proc/self/stat (its seventh field, the kernel's encoding
// of the device number); 0 when it has none. Asked this way rather than by opening /dev/tty, which
// would be an open of a terminal of its own.
dev_t ControllingTerminal() {
    int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    const char* afterName = std::strrchr(text, ')');  // the command name may hold blanks and parentheses
    if (afterName == nullptr) return 0;
    char state = 0;
    int parent = 0, group = 0, session = 0;
    unsigned long encoded = 0;
    if (std::sscanf(afterName + 1, " %c %d %d %d %lu", &state, &parent, &group, &session, &encoded) != 5) return 0;
    if (encoded == 0) return 0;
    return makedev((encoded >> 8) & 0xfff, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
}

std::mutex sysfsRootMutex;
std::string sysfsRoot;  // "" : the machine's own /sys

std::string SysfsRoot() {
    std::lock_guard<std::mutex> lock(sysfsRootMutex);
    return sysfsRoot;
}

// The first line of a small sysfs file; empty when there is none.
std::string FirstLine(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return {};
    char line[512] = {};
    bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!got) return {};
    line[std::strcspn(line, "\n")] = '\0';
    return line;
}

// Why a terminal is no serial line to open, or nothing.
std::string NoSerialLine(dev_t device) {
    unsigned m = major(device);
    unsigned n = minor(device);
    if (m == 5 && n == 0) return "is /dev/tty, the terminal of whoever runs the program, not a serial line";
    if (m == 5 && n == 1) return "is the system console, not a serial line";
    if (m == 5 && n == 2) return "is /dev/ptmx, which makes pseudo-terminals, not a serial line";
    if (m == 4 && n < 64) return "is a virtual console, not a serial line";
    if (device == ControllingTerminal()) return "is the terminal this program runs in, not a serial line";
    for (const KernelConsole& console : ActiveConsoles(SysfsRoot())) {
        if (console.major == m && console.minor == n)
            return "is an active kernel console (console=" + console.name +
                   "): the system writes its messages there and may run a login on it, so it is not opened as a "
                   "serial line";
    }
    return {};
}

// What the node found is, for a refusal.
std::string WhatItIs(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return "is a regular file, not a serial device";
    if (S_ISDIR(info.st_mode)) return "is a directory, not a serial device";
    char text[96];
    std::snprintf(text, sizeof text, "is no terminal (character device %u,%u)", major(info.st_rdev),
                  minor(info.st_rdev));
    return S_ISCHR(info.st_mode) ? text : "is no device";
}

std::string ProcessName(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return {};
    char name[64] = {};
    bool got = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    if (!got) return {};
    name[std::strcspn(name, "\n")] = '\0';
    return name;
}

// The process that holds the device's node with flock (from /proc/locks), or that has the device
// open at all (from /proc/*/fd); 0 when none can be found (another user's processes are hidden).
int HolderOf(const struct stat& node, bool byLock) {
    if (byLock) {
        std::FILE* locks = std::fopen("/proc/locks", "re");
        if (locks != nullptr) {
            char line[256];
            int found = 0;
            while (found == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
                char kind[16];
                int pid = 0;
                unsigned devMajor = 0, devMinor = 0;
                unsigned long inode = 0;
                if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &devMajor, &devMinor, &inode) == 5 &&
                    std::strcmp(kind, "FLOCK") == 0 && devMajor == major(node.st_dev) &&
                    devMinor == minor(node.st_dev) && inode == node.st_ino && pid != getpid()) {
                    found = pid;
                }
            }
            std::fclose(locks);
            if (found != 0) return found;
        }
    }
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    int found = 0;
    while (dirent* entry = found == 0 ? readdir(processes) : nullptr) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* list = opendir(fds.c_str());
        if (list == nullptr) continue;
        while (dirent* fd = found == 0 ? readdir(list) : nullptr) {
            struct stat info {};
            if (fd->d_name[0] != '.' && ::stat((fds + "/" + fd->d_name).c_str(), &info) == 0 &&
                S_ISCHR(info.st_mode) && info.st_rdev == node.st_rdev) {
                found = pid;
            }
        }
        closedir(list);
    }
    closedir(processes);
    return found;
}

std::string Holder(const struct stat& node, bool byLock) {
    int pid = HolderOf(node, byLock);
    if (pid == 0) return {};
    std::string name = ProcessName(pid);
    return " (process " + std::to_string(pid) + (name.empty() ? "" : ", " + name) + ")";
}

bool InGroup(gid_t group) {
    if (getegid() == group) return true;
    gid_t groups[256];
    int count = getgroups(256, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == group) return true;
    }
    return false;
}

// An errno of opening or claiming the device, in words a user can act on. `node` is what the O_PATH
// open found (zeroed when it found nothing).
std::string OpenReason(int error, const struct stat& node) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return kDoesNotExist;
        case EACCES:
        case EPERM: {
            std::string why = "permission denied";
            if (node.st_ino == 0) return why;
            // A group that may not read and write it is no help: only its owner may open it (a
            // device of mode 0600), and joining its group would change nothing.
            if ((node.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) && node.st_uid != geteuid()) {
                passwd* user = getpwuid(node.st_uid);
                std::string owner = user != nullptr ? user->pw_name : "user " + std::to_string(node.st_uid);
                return why + " (only its owner (" + owner + ") may open it)";
            }
            if (!InGroup(node.st_gid)) {
                group* owner = getgrgid(node.st_gid);
                if (owner != nullptr) why += std::string(" (the user is not in the group '") + owner->gr_name + "' that owns it)";
            }
            return why;
        }
        case EWOULDBLOCK: return "held by another program" + Holder(node, true);
        case EBUSY: return "busy: another program has it open for itself" + Holder(node, false);
        case ENOTTY: return "is no terminal";
        case EIO:
        case ENXIO:
        case ENODEV: return std::string("no hardware answers behind it (") + std::strerror(error) + ")";
        case ENOMEM:
        case EMFILE:
        case ENFILE: return std::string("out of resources (") + std::strerror(error) + ")";
        default: return std::strerror(error);
    }
}

// What the path leads to may be opened only if it is a terminal that is a line to talk over.
int16_t Vet(const struct stat& info) {
    if (!S_ISCHR(info.st_mode) || !IsTerminalDevice(info.st_rdev)) {
        Explain(WhatItIs(info));
        return IE_BADID;
    }
    std::string why = NoSerialLine(info.st_rdev);
    if (!why.empty()) {
        Explain(why);
        return IE_BADID;
    }
    return 0;
}

// The node opened is the node vetted, a terminal, and no other process holds it.
int16_t Check(int fd, const struct stat& vetted) {
    struct stat info {};
    if (sys::FileStat(fd, info) != 0) return Refuse(errno, vetted);
    if (!S_ISCHR(info.st_mode) || info.st_rdev != vetted.st_rdev || info.st_ino != vetted.st_ino ||
        info.st_dev != vetted.st_dev) {
        Explain("changed while it was being opened");
        return IE_BADID;
    }
    termios settings{};
    if (sys::GetAttr(fd, settings) != 0) return Refuse(errno, vetted);  // ENOTTY: not a terminal
    if (sys::Lock(fd, LOCK_EX | LOCK_NB) != 0) return Refuse(errno, vetted);
    return 0;
}

}  // namespace

std::vector<KernelConsole> ActiveConsoles(const std::string& root) {
    std::vector<KernelConsole> consoles;
    std::string active = FirstLine(root + "/sys/class/tty/console/active");
    std::size_t at = 0;
    while (at < active.size()) {
        std::size_t end = active.find(' ', at);
        if (end == std::string::npos) end = active.size();
        std::string name = active.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') continue;
        unsigned major = 0, minor = 0;
        std::string number = FirstLine(root + "/sys/class/tty/" + name + "/dev");
        if (std::sscanf(number.c_str(), "%u:%u", &major, &minor) == 2) consoles.push_back({name, major, minor});
    }
    return consoles;
}

void atfork::HoldClaims() {
    openDevicesMutex.lock();
    sysfsRootMutex.lock();
}

void atfork::ReleaseClaims() {
    sysfsRootMutex.unlock();
    openDevicesMutex.unlock();
}

void SetSysfsRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(sysfsRootMutex);
    sysfsRoot = root;
}

int16_t Refuse(int error, const struct stat& node) {
    // Nothing there yet (an adapter not plugged in, a link udev has not made), or held by another
    // program: the same open may succeed later. Any other refusal stands.
    bool passes = error == ENOENT || error == ENOTDIR || error == EWOULDBLOCK || error == EBUSY;
    if (passes) ExplainPassing(OpenReason(error, node));
    else Explain(OpenReason(error, node));
    return sys::OpenError(error);
}

int16_t ClaimDevice(const std::string& path, ClaimedDevice& claimed) {
    // Found without being opened: O_PATH reaches the node, not its driver. What it found is vetted,
    // and only that very node is opened for use, so a file or a directory is never opened, let alone
    // written, and a path swapped to another node meanwhile changes nothing.
    struct stat info {};
    int found = sys::Open(path.c_str(), O_PATH | O_CLOEXEC);
    if (found < 0) return Refuse(errno, info);
    if (sys::FileStat(found, info) != 0) {
        int error = errno;
        sys::Close(found);
        return Refuse(error, info);
    }
    int16_t code = Vet(info);
    if (code == 0 && !Claim(info.st_rdev)) {
        Explain("already open in this program, under another name");
        code = IE_OPEN;
    }
    if (code != 0) {
        sys::Close(found);
        return code;
    }
    char node[40];
    std::snprintf(node, sizeof node, "/proc/self/fd/%d", found);
    int fd = sys::Open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int openError = errno;
    sys::Close(found);
    if (fd < 0) {
        Release(info.st_rdev);
        return Refuse(openError, info);
    }
    code = Check(fd, info);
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

extern "C" int IsTerminalDevice(uint32_t majorNumber, uint32_t minorNumber) {
    return kv::comm::IsTerminalDevice(makedev(majorNumber, minorNumber)) ? 1 : 0;
}
