// Terminal devices and pseudo-terminals through termios: any device path (a name containing '/').
//
// The driver keeps its own receive and transmit queues and moves bytes between them and the descriptor
// on every call, reading before writing, so that an XOFF that has arrived holds the very next write.
// XON/XOFF is done here, not by the kernel (IXON/IXOFF stay off): the kernel's IXOFF goes by the fill
// of its own buffer, not by our queue and the DCB's XonLim/XoffLim, and its IXON takes the two
// characters where our status cannot see them. Done here, the limits mean what the DCB says and a pty
// behaves like a real line.
//
// Fields of the DCB that a Linux line has no use for (fBinary, fNull, PeChar, EofChar, EvtChar, the
// timeouts, TxDelay) are ignored.
//
// Choices made here:
// - Only character devices that answer tcgetattr are opened; anything else is refused before it could
//   be written to (a regular file or directory is never opened at all). The path is opened first
//   with O_PATH, which reaches the node without its driver (no side effects), and what that found is
//   vetted; only then is that very node opened for use, through /proc/self/fd, so a symlink swapped
//   in after the check is never opened.
// - Terminals that are no serial line are refused by their device number: /dev/tty (5,0), the
//   console (5,1), /dev/ptmx (5,2), the virtual consoles (4,0 to 4,63), and the process's own
//   controlling terminal under whatever name (a person's /dev/pts/N). Other pseudo-terminal slaves
//   are fine.
// - Opening reads nothing from the device, and a failed open flushes nothing: bytes the device sent
//   before are still there for whoever opens it next.
// - A pseudo-terminal is recognised by the major number of its device: 136 to 143 (the Unix 98 pty
//   slaves) or 3 (the old BSD ones). TIOCGPTN cannot tell, it answers only on the master side. Linux
//   forces CS8 and no parity on a pty whatever is set, so there byte size and parity are accepted
//   whatever the read-back says.
// - A rate counts as taken when the device reads back within 2% of it (the tolerance the kernel itself
//   uses when it files a rate under a standard code; a UART frame survives it).
// - cbOutQue counts the kernel's output queue too (TIOCOUTQ), and WriteComm takes only what fits into
//   TransmitQueueSize less that count, so no more than one queue of bytes is ever on the way.
// - One device is one port whatever path names it: devices open in this process are kept by device
//   number (IE_OPEN for a second path, such as a symlink), and an exclusive flock keeps other
//   processes out (IE_HARDWARE while one holds it).
// - A device that went away reports CE_IOE on every GetCommError from then on, not just once: the
//   condition lasts.
// - Bytes put back (UngetCommChar) wait before the receive queue in their own reserve (PutBack), which
//   reading from the device never fills; they count in cbInQue and toward the XOFF limit.
// - Hardware handshake: RTS/CTS (fOutxCtsFlow or fRtsflow) is CRTSCTS. The DSR/DTR handshakes and RTS
//   toggling are refused: termios cannot make them.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include "platform/comm/builtin.h"
#include "platform/comm/modetext.h"
#include "platform/comm/putback.h"
#include "platform/comm/reasons.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/ttyspeed.h"

namespace kv::comm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Close waits this long at least for queued bytes to leave, and gives up when none has left for as
// long; it never waits longer than kCloseCap, whatever the rate.
constexpr milliseconds kCloseMinimum{500};
constexpr milliseconds kCloseCap{10000};
constexpr int kCloseSliceMs = 10;

// Devices this process has open, by device number: a second path to the same device (a symlink, a
// second node) is the same port.
std::mutex openDevicesMutex;
std::set<dev_t> openDevices;

bool ClaimDevice(dev_t device) {
    std::lock_guard<std::mutex> lock(openDevicesMutex);
    return openDevices.insert(device).second;
}

void ReleaseDevice(dev_t device) {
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

// Why a terminal is no serial line to open, or nothing.
std::string NoSerialLine(dev_t device) {
    unsigned m = major(device);
    unsigned n = minor(device);
    if (m == 5 && n == 0) return "is /dev/tty, the terminal of whoever runs the program, not a serial line";
    if (m == 5 && n == 1) return "is the system console, not a serial line";
    if (m == 5 && n == 2) return "is /dev/ptmx, which makes pseudo-terminals, not a serial line";
    if (m == 4 && n < 64) return "is a virtual console, not a serial line";
    if (device == ControllingTerminal()) return "is the terminal this program runs in, not a serial line";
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
            if (node.st_ino != 0 && !InGroup(node.st_gid)) {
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

// The saved settings of every terminal port, for EmergencyRestore: kept apart from the ports (whose
// locks a driver call may hold for as long as it waits) under a lock that is held only while
// settings are written. EmergencyRestore keeps it for good: from then on no driver call can set a
// terminal again before the process ends.
struct SavedSettings {
    int fd;
    termios settings;
    bool haveRate;
    uint32_t rate;
};
std::mutex& SettingsMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: a signal thread may take it at exit
    return *mutex;
}
std::vector<SavedSettings>& Saved() {
    static std::vector<SavedSettings>* saved = new std::vector<SavedSettings>;
    return *saved;
}

// cfmakeraw's settings, plus a receiver that is on and ignores the modem lines, reads that return at
// once, and no flow control by the kernel.
void MakeRaw(termios& settings) {
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                               IXON | IXOFF | IXANY | IMAXBEL | INPCK | IUCLC);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
}

// The receive and transmit queues: fixed-size rings.
class Ring {
public:
    explicit Ring(std::size_t capacity) : bytes_(capacity) {}
    std::size_t Capacity() const { return bytes_.size(); }
    std::size_t Size() const { return size_; }
    std::size_t Free() const { return bytes_.size() - size_; }
    void Clear() { head_ = size_ = 0; }
    void Push(uint8_t byte) {
        std::size_t at = head_ + size_;
        if (at >= bytes_.size()) at -= bytes_.size();
        bytes_[at] = byte;
        ++size_;
    }
    // `count` bytes (at most Free()) in one or two copies.
    void Append(const uint8_t* from, std::size_t count) {
        std::size_t at = head_ + size_;
        if (at >= bytes_.size()) at -= bytes_.size();
        std::size_t first = std::min(count, bytes_.size() - at);
        std::copy(from, from + first, bytes_.data() + at);
        std::copy(from + first, from + count, bytes_.data());
        size_ += count;
    }
    // The longest run of queued bytes that lies in one piece, from the oldest.
    const uint8_t* Front(std::size_t& length) const {
        length = std::min(size_, bytes_.size() - head_);
        return bytes_.data() + head_;
    }
    void Drop(std::size_t count) {
        head_ += count;
        if (head_ >= bytes_.size()) head_ -= bytes_.size();
        size_ -= count;
    }
    std::size_t Take(uint8_t* out, std::size_t count) {
        std::size_t taken = 0;
        while (taken < count && size_ > 0) {
            std::size_t run = 0;
            const uint8_t* from = Front(run);
            run = std::min(run, count - taken);
            std::copy(from, from + run, out + taken);
            Drop(run);
            taken += run;
        }
        return taken;
    }

private:
    std::vector<uint8_t> bytes_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The XON/XOFF part of the settings.
struct Flow {
    bool outX = false;  // an XoffChar received holds our output until XonChar
    bool inX = false;   // we send XoffChar/XonChar as our receive queue fills and empties
    uint8_t xon = 0x11;
    uint8_t xoff = 0x13;
    uint16_t xonLim = 0;
    uint16_t xoffLim = 0;
};

bool RateTaken(uint32_t asked, uint32_t got) {
    uint64_t off = asked > got ? asked - got : got - asked;
    return off * 50 <= asked;
}

class TtyPort final : public Port {
public:
    TtyPort(int fd, dev_t device, uint16_t receiveSize, uint16_t transmitSize)
        : fd_(fd), device_(device), pty_(IsPseudoTerminal(device)), rx_(receiveSize), tx_(transmitSize) {}
    ~TtyPort() override { Close(); }

    // Keeps what the device had, to give it back at Close (and to EmergencyRestore), and switches it
    // to raw mode.
    int16_t Start() {
        if (sys::GetAttr(fd_, original_) != 0) return Refuse(errno);
        haveOriginalRate_ = GetLineRate(fd_, originalRate_, sys::Ioctl) == 0;
        termios raw = original_;
        MakeRaw(raw);
        std::lock_guard<std::mutex> lock(SettingsMutex());
        try {
            Saved().push_back({fd_, original_, haveOriginalRate_, originalRate_});
        } catch (const std::bad_alloc&) {
            Explain("out of memory");
            return IE_MEMORY;
        }
        saved_ = true;
        if (sys::SetAttr(fd_, raw) != 0) return Refuse(errno);
        started_ = true;
        return 0;
    }

    int16_t Apply(const DCB& dcb) override {
        if (closed_) return -1;
        if (dcb.XonChar == dcb.XoffChar) return Refused(-1, "XON and XOFF would be the same character");
        if (dcb.ByteSize < 5 || dcb.ByteSize > 8) {
            return Refused(IE_BYTESIZE, std::to_string(dcb.ByteSize) + " data bits: a line has 5 to 8");
        }
        if (dcb.BaudRate == 0) return Refused(IE_BAUDRATE, "a rate of 0 baud");
        if (dcb.Parity > SPACEPARITY) return Refused(-1, "no such parity");
        if (dcb.StopBits > TWOSTOPBITS) return Refused(-1, "no such number of stop bits");
        // The line makes 1.5 stop bits only with 5 data bits, and 2 only with more.
        if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return Refused(-1, "1.5 stop bits need 5 data bits");
        if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5) {
            return Refused(-1, "2 stop bits need 6 data bits or more (5 go with 1.5)");
        }
        if (dcb.fOutxDsrFlow) return Refused(-1, "odsr=on is a handshake termios cannot make");
        if (dcb.fDtrflow) return Refused(-1, "dtr=hs is a handshake termios cannot make");
        if (dcb.fDsrSensitivity) return Refused(-1, "idsr=on is a handshake termios cannot make");
        if (dcb.fRtsDisable && dcb.fRtsflow) return Refused(-1, "rts=tg is a handshake termios cannot make");

        // The settings are written under the lock EmergencyRestore takes, so that none is written
        // after it has given the device its own back.
        std::lock_guard<std::mutex> settingsLock(SettingsMutex());
        termios before{};
        uint32_t rateBefore = 0;
        if (sys::GetAttr(fd_, before) != 0 || GetLineRate(fd_, rateBefore, sys::Ioctl) != 0) {
            return Refused(-1, std::string("the device's settings cannot be read (") + std::strerror(errno) + ")");
        }

        termios wanted = before;
        MakeRaw(wanted);
        constexpr tcflag_t kLine = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        wanted.c_cflag &= ~kLine;
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        wanted.c_cflag |= kSizes[dcb.ByteSize - 5];
        static constexpr tcflag_t kParities[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                                 PARENB | CMSPAR};
        wanted.c_cflag |= kParities[dcb.Parity];
        if (dcb.StopBits != ONESTOPBIT) wanted.c_cflag |= CSTOPB;
        bool rtsCts = dcb.fOutxCtsFlow || dcb.fRtsflow;
        if (rtsCts) wanted.c_cflag |= CRTSCTS;

        int16_t refusal = 0;
        // The C library reads a terminal back after setting it and fails with EINVAL when byte size
        // or parity did not take (always so on a pty); what did not take is for the read-back below
        // to judge.
        if (sys::SetAttr(fd_, wanted) != 0 && errno != EINVAL) {
            refusal = Refused(-1, std::string("the device refused the settings (") + std::strerror(errno) + ")");
        } else if (SetLineRate(fd_, dcb.BaudRate, sys::Ioctl) != 0) {
            refusal = Refused(IE_BAUDRATE, "the device does not take " + std::to_string(dcb.BaudRate) + " baud (" +
                                               std::strerror(errno) + ")");
        } else {
            refusal = CheckReadBack(wanted, dcb.BaudRate);
        }
        if (refusal != 0) {
            sys::SetAttr(fd_, before);
            SetLineRate(fd_, rateBefore, sys::Ioctl);
            return refusal;
        }

        SetModemLines(!dcb.fDtrDisable, rtsCts ? -1 : !dcb.fRtsDisable);
        flow_.outX = dcb.fOutX;
        flow_.inX = dcb.fInX;
        flow_.xon = static_cast<uint8_t>(dcb.XonChar);
        flow_.xoff = static_cast<uint8_t>(dcb.XoffChar);
        flow_.xonLim = dcb.XonLim;
        flow_.xoffLim = dcb.XoffLim;
        if (!flow_.outX) held_ = false;
        rate_ = dcb.BaudRate;
        frameBits_ = 1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) + (dcb.StopBits == ONESTOPBIT ? 1 : 2);
        // A change of flow settings may owe the peer an XON now. Nothing is read here: an open that
        // the caller then gives up on leaves what the device sent for the next reader.
        Transmit();
        return 0;
    }

    uint16_t Poll(COMSTAT& stat) override {
        Pump();
        stat.cbInQue = static_cast<uint16_t>(Queued());
        stat.cbOutQue = static_cast<uint16_t>(std::min(OutQueued(), tx_.Capacity()));
        stat.status = static_cast<uint8_t>((held_ ? CSTF_XOFFHOLD : 0) | (peerStopped_ ? CSTF_XOFFSENT : 0));
        uint16_t errors = errors_ | (gone_ ? CE_IOE : 0);
        errors_ = 0;
        return errors;
    }

    int16_t Read(uint8_t* buffer, int16_t count) override {
        if (closed_ || count < 0) return -1;
        auto wanted = static_cast<std::size_t>(count);
        if (Queued() < wanted) Receive();  // the queue may hold all of it already
        std::size_t back = putBack_.Take(buffer, wanted);
        auto taken = static_cast<int16_t>(back + rx_.Take(buffer + back, wanted - back));
        Refill();
        Transmit();  // the room just made may owe the peer an XON
        if (taken == 0 && count > 0 && gone_) return -1;
        return taken;
    }

    int16_t Unget(uint8_t byte) override {
        if (closed_) return -1;
        if (!putBack_.Push(byte)) return -2;
        Transmit();  // the queue may now be past the XOFF limit
        return 0;
    }

    int16_t Write(const uint8_t* bytes, int16_t count) override {
        if (closed_ || count < 0) return -1;
        Receive();   // an XOFF that has arrived holds these bytes
        Transmit();  // what can leave now makes room
        if (gone_) return -1;
        std::size_t room = tx_.Capacity() - std::min(OutQueued(), tx_.Capacity());
        auto taken = static_cast<int16_t>(std::min<std::size_t>(room, static_cast<std::size_t>(count)));
        tx_.Append(bytes, static_cast<std::size_t>(taken));
        Transmit();
        return gone_ ? -1 : taken;
    }

    int16_t Flush(int16_t queue) override {
        if (closed_) return -1;
        if (queue == 0) {
            tx_.Clear();
            return gone_ || sys::Flush(fd_, TCOFLUSH) == 0 ? 0 : -1;
        }
        if (queue != 1) return -1;
        rx_.Clear();
        putBack_.Clear();
        beyond_.clear();
        if (gone_) return 0;
        DiscardInput();
        int result = sys::Flush(fd_, TCIFLUSH);
        Transmit();  // an empty queue owes the peer an XON if we had stopped it
        return result == 0 ? 0 : -1;
    }

    void Close() override {
        if (closed_) return;
        // What could not leave in time is thrown away, or a real tty's close would wait for it (30 s).
        // Only then: on a pty the bytes already written wait in the far end's input, where TIOCOUTQ
        // does not count them and TCOFLUSH would destroy them.
        if (!gone_ && !Drain()) sys::Flush(fd_, TCOFLUSH);
        closed_ = true;
        if (saved_) {
            std::lock_guard<std::mutex> lock(SettingsMutex());
            auto& saved = Saved();
            saved.erase(std::remove_if(saved.begin(), saved.end(), [this](const SavedSettings& s) { return s.fd == fd_; }),
                        saved.end());
            if (started_) {
                sys::SetAttr(fd_, original_);
                if (haveOriginalRate_) SetLineRate(fd_, originalRate_, sys::Ioctl);
            }
        }
        sys::Lock(fd_, LOCK_UN);
        sys::Close(fd_);
        ReleaseDevice(device_);
    }

    void Idle(uint32_t microseconds) override {
        if (closed_) return;
        int ms = static_cast<int>(std::min<uint32_t>((microseconds + 999) / 1000, 60000));
        if (gone_) {
            // A hung-up descriptor is always "ready"; waiting on it would not wait at all.
            sys::Poll(nullptr, 0, ms);
            return;
        }
        pollfd wait{fd_, WaitEvents(), 0};
        if (sys::Poll(&wait, 1, ms) > 0 && (wait.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            Lose(wait.revents & POLLHUP ? kHungUp : "the device failed");
        }
    }

    std::string Trouble() const override { return trouble_; }

private:
    static constexpr const char* kHungUp = "the device hung up";

    // A refusal of Apply with its reason, for the table's note.
    static int16_t Refused(int16_t code, std::string why) {
        Explain(std::move(why));
        return code;
    }
    static int16_t Refuse(int error) {
        struct stat none {};
        Explain(OpenReason(error, none));
        return sys::OpenError(error);
    }
    // Why a failed read or write lost the device.
    static std::string LostBy(int error) {
        if (error == EIO) return kHungUp;  // a pty whose far end closed, a line that hung up
        return std::string("the device failed (") + std::strerror(error) + ")";
    }
    // ----- Moving bytes between the queues and the descriptor -----

    void Pump() {
        Receive();
        Transmit();
    }

    void Receive() {
        if (closed_ || gone_) return;
        // Read at once, no poll first: in raw mode with VMIN=0 and VTIME=0 a read with nothing waiting
        // returns 0, and one whose far end is gone fails (EIO), so one system call tells both. A real
        // line that hangs up is seen by Idle's poll and by the next write.
        // A full receive queue stops reading: the kernel keeps the rest, nothing is lost. With fOutX a
        // little more is read past it (into beyond_), so that an XOFF behind the data still holds our
        // output.
        Refill();
        uint8_t chunk[4096];
        while (RoomToRead() > 0) {
            std::size_t asked = std::min(RoomToRead(), sizeof chunk);
            ssize_t got = sys::Read(fd_, chunk, asked);
            if (got < 0) {
                if (errno != EAGAIN) Lose(LostBy(errno));
                break;
            }
            Accept(chunk, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < asked) break;
        }
    }

    // Received bytes into the receive queue; with fOutX the two flow characters steer the output
    // instead and are not data.
    void Accept(const uint8_t* bytes, std::size_t count) {
        std::size_t begin = 0;  // the data since the last flow character go in with one copy
        for (std::size_t i = 0; flow_.outX && i < count; ++i) {
            if (bytes[i] != flow_.xoff && bytes[i] != flow_.xon) continue;
            Store(bytes + begin, i - begin);
            held_ = bytes[i] == flow_.xoff;
            begin = i + 1;
        }
        Store(bytes + begin, count - begin);
    }

    // Data in arrival order: into the receive queue while it has room and nothing waits beyond it,
    // the rest beyond it (never more than RoomToRead allowed).
    void Store(const uint8_t* bytes, std::size_t count) {
        std::size_t queued = beyond_.empty() ? std::min(count, rx_.Free()) : 0;
        rx_.Append(bytes, queued);
        beyond_.insert(beyond_.end(), bytes + queued, bytes + count);
    }

    // Bytes read past a full queue move into it as it makes room, oldest first.
    void Refill() {
        std::size_t moved = std::min(beyond_.size(), rx_.Free());
        if (moved == 0) return;
        rx_.Append(beyond_.data(), moved);
        beyond_.erase(beyond_.begin(), beyond_.begin() + static_cast<std::ptrdiff_t>(moved));
    }

    // How much one look at the device may read: the queue's room, and with fOutX the room beyond it.
    std::size_t RoomToRead() const {
        std::size_t room = rx_.Free();
        if (flow_.outX && beyond_.size() < kBeyond) room += kBeyond - beyond_.size();
        return room;
    }

    // FlushComm of the receive queue: what the kernel holds is read and dropped here rather than only
    // flushed, so that an XON among it still releases our output. Bounded: a peer that never stops
    // sending leaves the rest to tcflush.
    void DiscardInput() {
        uint8_t chunk[4096];
        for (int reads = 0; reads < 16; ++reads) {
            ssize_t got = sys::Read(fd_, chunk, sizeof chunk);
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                if (flow_.outX && chunk[i] == flow_.xoff) held_ = true;
                if (flow_.outX && chunk[i] == flow_.xon) held_ = false;
            }
        }
    }

    void Transmit() {
        if (closed_ || gone_) return;
        // What we owe the peer about our receive queue goes first, held or not.
        if (OwesPeer()) {
            bool stop = !peerStopped_;
            uint8_t signal = stop ? flow_.xoff : flow_.xon;
            ssize_t sent = sys::Write(fd_, &signal, 1);
            wroteSinceAsked_ = true;
            if (sent == 1) {
                peerStopped_ = stop;
            } else if (sent < 0 && errno != EAGAIN) {
                Lose(LostBy(errno));
                return;
            }
        }
        while (tx_.Size() > 0 && !held_) {
            std::size_t run = 0;
            const uint8_t* from = tx_.Front(run);
            ssize_t sent = sys::Write(fd_, from, run);
            wroteSinceAsked_ = true;
            if (sent < 0) {
                if (errno != EAGAIN) Lose(LostBy(errno));
                return;
            }
            tx_.Drop(static_cast<std::size_t>(sent));
            if (static_cast<std::size_t>(sent) < run) return;
        }
    }

    // The device went away (hang-up, far end of a pty closed, I/O error): every later call reports it,
    // what was received stays readable, what was waiting to be sent can never leave.
    void Lose(std::string why) {
        if (!gone_) trouble_ = std::move(why);
        gone_ = true;
        errors_ |= CE_IOE;
        tx_.Clear();
    }

    // What a reader will get: the bytes put back, then the receive queue.
    std::size_t Queued() const { return putBack_.Size() + rx_.Size(); }

    // Our queued bytes plus what the kernel still holds. A pty always reports 0 there, so it is never
    // asked; a line's count is asked only when it can have changed: the kernel's queue grows only by
    // our writes, so after an answer of 0 and no write since, it is still 0.
    std::size_t OutQueued() {
        if (gone_ || pty_) {
            kernelOut_ = 0;
        } else if (wroteSinceAsked_ || kernelOut_ > 0) {
            int kernel = 0;
            if (sys::Ioctl(fd_, TIOCOUTQ, &kernel) != 0 || kernel < 0) kernel = 0;
            kernelOut_ = static_cast<std::size_t>(kernel);
            wroteSinceAsked_ = false;
        }
        return tx_.Size() + kernelOut_;
    }

    short WaitEvents() const {
        short events = 0;
        if (RoomToRead() > 0) events |= POLLIN;
        if ((tx_.Size() > 0 && !held_) || OwesPeer()) events |= POLLOUT;
        return events;
    }

    // Whether the peer must be told to stop (we have not told it yet and our receive queue holds more
    // than its size less XoffLim) or to go on (we had stopped it and the queue is down to XonLim, or
    // fInX has been switched off).
    bool OwesPeer() const {
        if (!flow_.inX) return peerStopped_;
        long size = static_cast<long>(Queued());
        long high = static_cast<long>(rx_.Capacity()) - flow_.xoffLim;
        if (!peerStopped_) return size > high;
        return size <= flow_.xonLim && size <= high;  // limits that overlap: stopping wins, no flapping
    }

    // Close: queued bytes get the time the line needs for them (twice over), at least kCloseMinimum,
    // at most kCloseCap, and no more once nothing has left for kCloseMinimum (an XOFF that no XON
    // follows).
    // True when everything has left.
    bool Drain() {
        auto start = SteadyClock::now();
        auto lastProgress = start;
        std::size_t left = OutQueued();
        if (left == 0) return true;  // nothing to send: the device is not even read
        auto lineTime = milliseconds(static_cast<int64_t>(left) * frameBits_ * 1000 / rate_);
        auto budget = std::clamp(2 * lineTime + milliseconds(100), kCloseMinimum, kCloseCap);
        while (!gone_) {
            Pump();
            std::size_t now = OutQueued();
            if (now == 0) return true;
            auto time = SteadyClock::now();
            if (now < left) {
                left = now;
                lastProgress = time;
            }
            if (time - start >= budget || time - lastProgress >= kCloseMinimum) return false;
            pollfd wait{fd_, WaitEvents(), 0};
            sys::Poll(&wait, 1, kCloseSliceMs);
        }
        return false;
    }

    // DTR and RTS as the settings ask (-1: the kernel drives the line). A pty has no modem lines.
    void SetModemLines(bool dtr, int rts) {
        int line = TIOCM_DTR;
        sys::Ioctl(fd_, dtr ? TIOCMBIS : TIOCMBIC, &line);
        if (rts < 0) return;
        line = TIOCM_RTS;
        sys::Ioctl(fd_, rts ? TIOCMBIS : TIOCMBIC, &line);
    }

    int16_t CheckReadBack(const termios& wanted, uint32_t rate) {
        termios got{};
        uint32_t gotRate = 0;
        if (sys::GetAttr(fd_, got) != 0 || GetLineRate(fd_, gotRate, sys::Ioctl) != 0) {
            return Refused(-1, std::string("the device's settings cannot be read back (") + std::strerror(errno) + ")");
        }
        if (!RateTaken(rate, gotRate)) {
            return Refused(IE_BAUDRATE, "the device does not take " + std::to_string(rate) + " baud (it runs at " +
                                            std::to_string(gotRate) + ")");
        }
        tcflag_t sizeAndParity = pty_ ? 0 : CSIZE | PARENB | PARODD | CMSPAR;
        if ((got.c_cflag & CSIZE & sizeAndParity) != (wanted.c_cflag & CSIZE & sizeAndParity)) {
            return Refused(IE_BYTESIZE, "the device does not take that number of data bits");
        }
        tcflag_t rest = (sizeAndParity & ~static_cast<tcflag_t>(CSIZE)) | CSTOPB | CRTSCTS;
        if ((got.c_cflag & rest) != (wanted.c_cflag & rest)) {
            return Refused(-1, "the device does not take that parity, those stop bits or that handshake");
        }
        return 0;
    }

    std::size_t kernelOut_ = 0;     // the kernel's output queue at the last ask
    bool wroteSinceAsked_ = true;   // a write since then, or never asked
    int fd_;
    dev_t device_;
    bool pty_;
    Ring rx_;
    Ring tx_;
    PutBack putBack_;
    // Read past a full receive queue (with fOutX only, at most kBeyond), not yet counted in cbInQue.
    static constexpr std::size_t kBeyond = 4096;
    std::vector<uint8_t> beyond_;
    termios original_{};
    uint32_t originalRate_ = 0;
    bool haveOriginalRate_ = false;
    bool started_ = false;
    bool saved_ = false;  // the settings are in Saved()
    bool closed_ = false;
    std::string trouble_;  // why the device was lost
    bool gone_ = false;
    bool held_ = false;         // an XOFF from the peer holds our output
    bool peerStopped_ = false;  // our XOFF is the last flow character the peer got
    uint16_t errors_ = 0;
    Flow flow_;
    uint32_t rate_ = 9600;
    int frameBits_ = 10;
};

class TtyBackend final : public Backend {
public:
    bool Serves(const std::string& device) const override { return device.find('/') != std::string::npos; }

    int16_t Open(const std::string& device, uint16_t receiveQueue, uint16_t transmitQueue,
                 std::unique_ptr<Port>& port) override {
        // Found without being opened: O_PATH reaches the node, not its driver. What it found is
        // vetted, and only that very node is opened for use, so a file or a directory is never
        // opened, let alone written, and a path swapped to another node meanwhile changes nothing.
        struct stat info {};
        int found = sys::Open(device.c_str(), O_PATH | O_CLOEXEC);
        if (found < 0) return Refuse(errno, info);
        if (sys::FileStat(found, info) != 0) {
            int error = errno;
            sys::Close(found);
            return Refuse(error, info);
        }
        int16_t code = Vet(info);
        if (code == 0 && !ClaimDevice(info.st_rdev)) {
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
            ReleaseDevice(info.st_rdev);
            return Refuse(openError, info);
        }
        code = Check(fd, info);
        if (code != 0) {
            sys::Close(fd);
            ReleaseDevice(info.st_rdev);
            return code;
        }

        std::unique_ptr<TtyPort> opened;
        try {
            opened = std::make_unique<TtyPort>(fd, info.st_rdev, receiveQueue, transmitQueue);
        } catch (const std::bad_alloc&) {
            sys::Lock(fd, LOCK_UN);
            sys::Close(fd);
            ReleaseDevice(info.st_rdev);
            Explain("out of memory");
            return IE_MEMORY;
        }
        // From here the port owns the descriptor and the claim: closing it undoes every step.
        code = opened->Start();
        if (code == 0) {
            code = opened->Apply(DefaultDCB());
            if (code != 0) Explain("the default settings 9600,n,8,1 do not take: " + TakeExplanation());
            if (code != 0 && code != IE_BAUDRATE && code != IE_BYTESIZE) code = IE_DEFAULT;
        }
        if (code != 0) {
            opened->Close();
            return code;
        }
        port = std::move(opened);
        return 0;
    }

private:
    static int16_t Refuse(int error, const struct stat& node) {
        Explain(OpenReason(error, node));
        return sys::OpenError(error);
    }

    // What the path leads to may be opened only if it is a terminal that is a line to talk over.
    static int16_t Vet(const struct stat& info) {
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
    static int16_t Check(int fd, const struct stat& vetted) {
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
};

}  // namespace

std::shared_ptr<Backend> MakeTtyBackend() { return std::make_shared<TtyBackend>(); }

void EmergencyRestore() {
    // The lock is taken and never given back: the process is about to end, and no driver call may set
    // a terminal raw again after this. It is held elsewhere only while settings are written. The
    // system's own calls are made, not the replaceable table's: this is no time for a test's faults.
    SettingsMutex().lock();
    for (const SavedSettings& saved : Saved()) {
        ::tcflush(saved.fd, TCOFLUSH);
        ::tcsetattr(saved.fd, TCSANOW, &saved.settings);
        if (saved.haveRate) SetLineRate(saved.fd, saved.rate, [](int fd, unsigned long request, void* argument) {
            return ::ioctl(fd, request, argument);
        });
    }
}

}  // namespace kv::comm
