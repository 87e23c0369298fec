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

#include <cerrno>

#include "platform/comm/syscalls.h"
#include "platform/comm/ttyspeed.h"

namespace kv::comm {
namespace {

bool RateTaken(uint32_t asked, uint32_t got) {
    uint64_t off = asked > got ? asked - got : got - asked;
    return off * 50 <= asked;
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
    if (sys::GetAttr(fd, got) != 0 || GetLineRate(fd, gotRate, sys::Ioctl) != 0) return -1;
    if (!RateTaken(rate, gotRate)) return IE_BAUDRATE;
    tcflag_t sizeAndParity = pty ? 0 : CSIZE | PARENB | PARODD | CMSPAR;
    if ((got.c_cflag & CSIZE & sizeAndParity) != (wanted.c_cflag & CSIZE & sizeAndParity)) return IE_BYTESIZE;
    tcflag_t rest = (sizeAndParity & ~static_cast<tcflag_t>(CSIZE)) | CSTOPB | CRTSCTS;
    if ((got.c_cflag & rest) != (wanted.c_cflag & rest)) return -1;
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

int16_t SaveLine(int fd, SavedLine& saved) {
    if (sys::GetAttr(fd, saved.settings) != 0) return sys::OpenError(errno);
    saved.haveRate = GetLineRate(fd, saved.rate, sys::Ioctl) == 0;
    return 0;
}

void RestoreLine(int fd, const SavedLine& saved) {
    sys::SetAttr(fd, saved.settings);
    if (saved.haveRate) SetLineRate(fd, saved.rate, sys::Ioctl);
}

int16_t ApplyLine(int fd, bool pty, const DCB& dcb) {
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return IE_BYTESIZE;
    if (dcb.BaudRate == 0) return IE_BAUDRATE;
    if (dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS) return -1;
    // The line makes 1.5 stop bits only with 5 data bits, and 2 only with more.
    if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return -1;
    if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5) return -1;
    if (dcb.fOutxDsrFlow || dcb.fDtrflow || dcb.fDsrSensitivity || (dcb.fRtsDisable && dcb.fRtsflow)) return -1;

    termios before{};
    uint32_t rateBefore = 0;
    if (sys::GetAttr(fd, before) != 0 || GetLineRate(fd, rateBefore, sys::Ioctl) != 0) return -1;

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
        refusal = -1;
    } else if (SetLineRate(fd, dcb.BaudRate, sys::Ioctl) != 0) {
        refusal = IE_BAUDRATE;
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

}  // namespace kv::comm
