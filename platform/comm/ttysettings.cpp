// Line settings of a terminal port through termios.
//
// Choices made here:
// - Fields of the DCB that a Linux line has no use for (fBinary, fNull, PeChar, EofChar, EvtChar, the
//   timeouts, TxDelay) are ignored.
// - A rate counts as taken when the device reads back within 2% of it (the tolerance the kernel itself
//   uses when it files a rate under a standard code; a UART frame survives it).
// - Hardware handshake: RTS/CTS (fOutxCtsFlow or fRtsflow) is CRTSCTS. The DSR/DTR handshakes and RTS
//   toggling are refused: termios cannot make them.
#include "platform/comm/ttysettings.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm/fork.h"
#include "platform/comm/linerate.h"
#include "platform/comm/reasons.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/ttyclaim.h"
#include "platform/comm/ttyspeed.h"

namespace kv::comm {
namespace {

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
std::atomic<bool> ending{false};

int16_t Refused(int16_t code, std::string why) {
    Explain(std::move(why));
    return code;
}

// DTR and RTS as the settings ask (-1: the kernel drives the line). A pty has no modem lines.
void SetModemLines(int fd, bool dtr, int rts) {
    int line = TIOCM_DTR;
    sys::Ioctl(fd, dtr ? TIOCMBIS : TIOCMBIC, &line);
    if (rts < 0) return;
    line = TIOCM_RTS;
    sys::Ioctl(fd, rts ? TIOCMBIS : TIOCMBIC, &line);
}

int16_t CheckReadBack(int fd, bool pty, const termios& wanted, uint32_t rate) {
    termios got{};
    uint32_t gotRate = 0;
    if (sys::GetAttr(fd, got) != 0 || GetLineRate(fd, gotRate, sys::Ioctl) != 0) {
        return Refused(-1, std::string("the device's settings cannot be read back (") + std::strerror(errno) + ")");
    }
    if (!RateTaken(rate, gotRate)) {
        return Refused(IE_BAUDRATE, "the device does not take " + std::to_string(rate) + " baud (it runs at " +
                                        std::to_string(gotRate) + ")");
    }
    tcflag_t sizeAndParity = pty ? 0 : CSIZE | PARENB | PARODD | CMSPAR;
    if ((got.c_cflag & CSIZE & sizeAndParity) != (wanted.c_cflag & CSIZE & sizeAndParity)) {
        return Refused(IE_BYTESIZE, "the device does not take that number of data bits");
    }
    tcflag_t rest = (sizeAndParity & ~static_cast<tcflag_t>(CSIZE)) | CSTOPB | CRTSCTS;
    if ((got.c_cflag & rest) != (wanted.c_cflag & rest)) {
        return Refused(-1, "the device does not take that parity, those stop bits or that handshake");
    }
    return 0;
}

}  // namespace

void MakeRaw(termios& settings) {
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                               IXOFF | IXANY | IMAXBEL | INPCK | IUCLC);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
}

int16_t TakeLine(int fd, SavedLine& saved) {
    struct stat none {};
    if (sys::GetAttr(fd, saved.settings) != 0) return Refuse(errno, none);
    saved.haveRate = GetLineRate(fd, saved.rate, sys::Ioctl) == 0;
    termios raw = saved.settings;
    MakeRaw(raw);
    std::lock_guard<std::mutex> lock(SettingsMutex());
    try {
        Saved().push_back({fd, saved.settings, saved.haveRate, saved.rate});
    } catch (const std::bad_alloc&) {
        Explain("out of memory");
        return IE_MEMORY;
    }
    saved.listed = true;
    if (sys::SetAttr(fd, raw) != 0) return Refuse(errno, none);
    saved.raw = true;
    return 0;
}

namespace {
bool settingsHeldForFork = false;  // only the forking thread touches it, between prepare and release
}  // namespace

void atfork::HoldSettings() {
    // An emergency restore takes the lock for good (the process is ending): a fork then must not wait
    // for it. It says so before it takes the lock, so a lock that stays taken is seen to be that one.
    while (!(settingsHeldForFork = SettingsMutex().try_lock())) {
        if (Ending()) return;
        std::this_thread::yield();
    }
}

void atfork::ReleaseSettings() {
    if (settingsHeldForFork) SettingsMutex().unlock();
    settingsHeldForFork = false;
}

void RestoreLine(int fd, SavedLine& saved) {
    if (!saved.listed) return;
    std::lock_guard<std::mutex> lock(SettingsMutex());
    auto& list = Saved();
    list.erase(std::remove_if(list.begin(), list.end(), [fd](const SavedSettings& s) { return s.fd == fd; }),
               list.end());
    saved.listed = false;
    if (saved.raw) {
        sys::SetAttr(fd, saved.settings);
        if (saved.haveRate) SetLineRate(fd, saved.rate, sys::Ioctl);
        saved.raw = false;
    }
}

bool Ending() { return ending.load(std::memory_order_relaxed); }

int16_t ApplyLine(int fd, bool pty, const DCB& dcb) {
    // The settings are written under the lock EmergencyRestore takes, so that none is written after
    // it has given the device its own back.
    std::lock_guard<std::mutex> settingsLock(SettingsMutex());
    termios before{};
    uint32_t rateBefore = 0;
    if (sys::GetAttr(fd, before) != 0 || GetLineRate(fd, rateBefore, sys::Ioctl) != 0) {
        return Refused(-1, std::string("the device's settings cannot be read (") + std::strerror(errno) + ")");
    }

    termios wanted = before;
    MakeRaw(wanted);
    constexpr tcflag_t kLine = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    wanted.c_cflag &= ~kLine;
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    wanted.c_cflag |= kSizes[dcb.ByteSize - 5];
    static constexpr tcflag_t kParities[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
    wanted.c_cflag |= kParities[dcb.Parity];
    if (dcb.StopBits != ONESTOPBIT) wanted.c_cflag |= CSTOPB;
    bool rtsCts = dcb.fOutxCtsFlow || dcb.fRtsflow;
    if (rtsCts) wanted.c_cflag |= CRTSCTS;

    int16_t refusal = 0;
    // The C library reads a terminal back after setting it and fails with EINVAL when byte size or
    // parity did not take (always so on a pty); what did not take is for the read-back to judge.
    if (sys::SetAttr(fd, wanted) != 0 && errno != EINVAL) {
        refusal = Refused(-1, std::string("the device refused the settings (") + std::strerror(errno) + ")");
    } else if (SetLineRate(fd, dcb.BaudRate, sys::Ioctl) != 0) {
        refusal = Refused(IE_BAUDRATE, "the device does not take " + std::to_string(dcb.BaudRate) + " baud (" +
                                           std::strerror(errno) + ")");
    } else {
        refusal = CheckReadBack(fd, pty, wanted, dcb.BaudRate);
    }
    if (refusal != 0) {
        sys::SetAttr(fd, before);
        SetLineRate(fd, rateBefore, sys::Ioctl);
        return refusal;
    }
    SetModemLines(fd, !dcb.fDtrDisable, rtsCts ? -1 : !dcb.fRtsDisable);
    return 0;
}

int FrameBits(const DCB& dcb) {
    return 1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) + (dcb.StopBits == ONESTOPBIT ? 1 : 2);
}

void EmergencyRestore() {
    // The lock is taken and never given back: the process is about to end, and no driver call may set
    // a terminal raw again after this. It is held elsewhere only while settings are written. The
    // ports' I/O threads send nothing more from here. The system's own calls are made, not the
    // replaceable table's: this is no time for a test's faults.
    ending.store(true);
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
