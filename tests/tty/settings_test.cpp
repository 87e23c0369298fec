// Line settings on a pseudo-terminal: what opening sets, what SetCommState makes of a mode text, what
// is refused, and that closing gives the device back as it was.
#include <cstring>

#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using SettingsTest = PtyTest;

TEST_F(SettingsTest, OpenMakesTheLineRawAt9600N81) {
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    ASSERT_GE(id, 0);
    termios s = pty.Settings();
    EXPECT_EQ(pty.Rate(), 9600u);
    EXPECT_EQ(s.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(s.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(s.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Nothing the kernel could translate, swallow or answer: no canonical lines, no echo, no signals,
    // no flow control of its own, no CR/NL mapping either way.
    EXPECT_EQ(s.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(s.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | BRKINT), 0u);
    EXPECT_EQ(s.c_oflag & OPOST, 0u);
    EXPECT_EQ(s.c_cc[VMIN], 0);
    EXPECT_EQ(s.c_cc[VTIME], 0);
}

TEST_F(SettingsTest, CloseRestoresWhatTheDeviceHad) {
    termios before = pty.Settings();
    uint32_t rateBefore = pty.Rate();
    int16_t id = OpenPort("250000,m,7,2");
    ASSERT_GE(id, 0);
    ASSERT_EQ(pty.Rate(), 250000u);
    EXPECT_EQ(CloseComm(id), 0);
    termios after = pty.Settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
    EXPECT_EQ(pty.Rate(), rateBefore);
}

struct ModeCase {
    const char* settings;
    int16_t result;  // of SetCommState
    uint32_t rate;   // read back from the kernel when taken
    bool twoStop;
    tcflag_t parityBits;  // PARODD and CMSPAR as the kernel keeps them (a pty drops PARENB and CSIZE)
};

std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << '"' << c.settings << '"'; }

class ModeTextTest : public PtyTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTextTest, SetCommStateTakesWhatTheLineCanMake) {
    const ModeCase& c = GetParam();
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    ASSERT_GE(id, 0);
    ASSERT_EQ(Configure(id, "19200,n,8,1"), 0);
    EXPECT_EQ(Configure(id, c.settings), c.result);
    termios s = pty.Settings();
    if (c.result == 0) {
        EXPECT_EQ(pty.Rate(), c.rate);
        EXPECT_EQ((s.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ(s.c_cflag & (PARODD | CMSPAR), c.parityBits);
    } else {
        // A refusal leaves the line as the previous SetCommState made it.
        EXPECT_EQ(pty.Rate(), 19200u);
        EXPECT_EQ(s.c_cflag & (CSTOPB | PARODD | CMSPAR), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ModeTextTest,
    ::testing::Values(ModeCase{"300,n,8,1", 0, 300, false, 0}, ModeCase{"600,n,8,1", 0, 600, false, 0},
                      ModeCase{"1200,n,8,1", 0, 1200, false, 0}, ModeCase{"2400,n,8,1", 0, 2400, false, 0},
                      ModeCase{"4800,n,8,1", 0, 4800, false, 0}, ModeCase{"9600,n,8,1", 0, 9600, false, 0},
                      ModeCase{"19200,n,8,1", 0, 19200, false, 0}, ModeCase{"38400,n,8,1", 0, 38400, false, 0},
                      ModeCase{"57600,n,8,1", 0, 57600, false, 0},
                      ModeCase{"115200,n,8,1", 0, 115200, false, 0},
                      // Not in any table of standard rates: through the kernel's arbitrary-rate interface.
                      ModeCase{"74880,n,8,1", 0, 74880, false, 0},
                      ModeCase{"250000,n,8,1", 0, 250000, false, 0}, ModeCase{"96,n,8,1", 0, 9600, false, 0}));

INSTANTIATE_TEST_SUITE_P(
    Frames, ModeTextTest,
    ::testing::Values(ModeCase{"9600,n,8,2", 0, 9600, true, 0},
                      ModeCase{"9600,o,8,1", 0, 9600, false, PARODD},
                      ModeCase{"9600,e,7,1", 0, 9600, false, 0},
                      ModeCase{"9600,m,8,1", 0, 9600, false, PARODD | CMSPAR},
                      ModeCase{"9600,s,7,2", 0, 9600, true, CMSPAR},
                      ModeCase{"9600,n,5,1.5", 0, 9600, true, 0},
                      // Frames no UART makes: 1.5 stop bits need 5 data bits, 2 need more than 5.
                      ModeCase{"9600,n,8,1.5", -1, 0, false, 0}, ModeCase{"9600,n,5,2", -1, 0, false, 0},
                      // Handshakes termios cannot make.
                      ModeCase{"baud=9600 odsr=on", -1, 0, false, 0},
                      ModeCase{"baud=9600 dtr=hs", -1, 0, false, 0}));

TEST_F(SettingsTest, FlowCharactersThatAreOneAndTheSameAreRefused) {
    int16_t id = OpenPort("9600,n,8,1", false);
    ASSERT_GE(id, 0);
    DCB dcb = PortDCB(id, "4800,n,8,1");
    dcb.fOutX = 1;
    dcb.XonChar = dcb.XoffChar = 0x13;
    EXPECT_LT(SetCommState(&dcb), 0);
    EXPECT_EQ(pty.Rate(), 9600u) << "a refused state must change nothing";
    dcb.fOutX = 0;  // refused with XON/XOFF off too: the settings must hold whenever it is turned on
    EXPECT_LT(SetCommState(&dcb), 0);
    EXPECT_EQ(pty.Rate(), 9600u);
    dcb.XonChar = 0x11;
    EXPECT_EQ(SetCommState(&dcb), 0);
    EXPECT_EQ(pty.Rate(), 4800u);
}

// A device that runs some rates at 9600 whatever it is asked for (as a UART driver does with a rate
// beyond its clock), and says so when read back.
int RunsAt9600(int fd, unsigned long request, void* argument) {
    int result = SyscallHook::Real().ioctl(fd, request, argument);
    if (result == 0 && request == KernelGetRateRequest()) {
        uint32_t real = KernelRate(fd);
        if (real == 57600 || real == 9700 || real == 9900) ForgeKernelRate(argument, 9600);
    }
    return result;
}

TEST_F(SettingsTest, RateTheDeviceDidNotTakeIsRefusedAndUndone) {
    int16_t id = OpenPort("19200,n,8,1");
    ASSERT_GE(id, 0);
    SyscallHook hook;
    hook.ioctl = RunsAt9600;
    const struct {
        const char* settings;
        int16_t result;
        uint32_t rate;  // the line's rate afterwards
    } cases[] = {
        {"57600,n,8,1", IE_BAUDRATE, 19200},
        {"9900,n,8,1", IE_BAUDRATE, 19200},  // 3% off: a frame would not survive it
        {"9700,n,8,1", 0, 9700},             // 1% off counts as taken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(Configure(id, c.settings), c.result);
        EXPECT_EQ(pty.Rate(), c.rate);
    }
}

TEST_F(SettingsTest, OpenReportsDefaultsTheDeviceRefuses) {
    SyscallHook hook;
    hook.ioctl = [](int fd, unsigned long request, void* argument) {
        int result = SyscallHook::Real().ioctl(fd, request, argument);
        if (result == 0 && request == KernelGetRateRequest() && KernelRate(fd) == 9600) {
            ForgeKernelRate(argument, 300);
        }
        return result;
    };
    termios before = pty.Settings();
    EXPECT_EQ(OpenComm(pty.Path().c_str(), 2048, 256), IE_BAUDRATE);
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
    EXPECT_EQ(pty.Settings().c_lflag, before.c_lflag) << "a failed open gives the device back as it was";
    // Nothing holds the device any more.
    hook.ioctl = nullptr;
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    EXPECT_GE(id, 0);
}

}  // namespace
}  // namespace kv::test
