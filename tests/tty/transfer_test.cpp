// Bytes through a pseudo-terminal: every value both ways, the receive queue's cap with nothing lost,
// XON/XOFF in both directions at the thresholds, bytes put back, and the flushes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using TransferTest = PtyTest;

// The slave's own input, watched through a second descriptor of it without taking anything: lets a
// test know the kernel holds what the far end sent before the driver has looked.
class SlaveInput {
public:
    explicit SlaveInput(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK)) {}
    ~SlaveInput() {
        if (fd_ >= 0) close(fd_);
    }
    bool Arrived() const {
        pollfd data{fd_, POLLIN, 0};
        return fd_ >= 0 && poll(&data, 1, static_cast<int>(kPatience.count())) == 1;
    }

private:
    int fd_;
};

TEST_F(TransferTest, EveryByteValueGoesOutUnchanged) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    std::string bytes = AllBytes();
    EXPECT_EQ(WriteComm(id, bytes.data(), 256), 256);
    EXPECT_EQ(pty.Receive(256), bytes);
    EXPECT_EQ(pty.ReceiveFor(), "");
}

TEST_F(TransferTest, EveryByteComesInExceptTheFlowCharactersWhileOutXIsOn) {
    const struct {
        bool outX;
        std::string expected;
    } cases[] = {
        {false, AllBytes()},
        {true, [] {
             std::string s = AllBytes();
             s.erase(0x13, 1);
             s.erase(0x11, 1);
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outX ? "fOutX on" : "fOutX off");
        int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
        ASSERT_GE(id, 0);
        DCB dcb = PortDCB(id);
        dcb.fOutX = c.outX;
        ASSERT_EQ(SetCommState(&dcb), 0);
        pty.Send(AllBytes());
        EXPECT_EQ(ReadAll(id, c.expected.size()), c.expected);
        // 0x11 came before 0x13, so with fOutX the line ends held.
        EXPECT_EQ((Status(id).status & CSTF_XOFFHOLD) != 0, c.outX);
        EXPECT_EQ(CloseComm(id), 0);
    }
}

TEST_F(TransferTest, ReceiveQueueStopsAt2048AndLosesNothing) {
    int16_t id = OpenPort("9600,n,8,1", false);
    ASSERT_GE(id, 0);
    std::string sent = Pattern(20000);
    pty.SendInBackground(sent);
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 2048; }));
    // Full: the driver leaves the rest with the kernel (and the far end's writes wait).
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Status(id).in, 2048);
    std::string got;
    uint16_t most = 0;
    WaitFor([&] {
        Counts c = Status(id);
        most = std::max(most, c.in);
        char chunk[700];  // not a divisor of anything here
        int16_t n = ReadComm(id, chunk, static_cast<int16_t>(std::min<uint16_t>(c.in, sizeof chunk)));
        if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
        return got.size() >= sent.size();
    });
    EXPECT_LE(most, 2048);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes were lost, reordered or duplicated";
}

// With XON/XOFF on our output only, the peer may fill our receive queue and then send XOFF: the XOFF
// behind the full queue still holds the next write, and the data after the queue is kept in order.
TEST_F(TransferTest, XoffBehindAFullReceiveQueueStillHoldsTheNextWrite) {
    int16_t id = OpenPort("9600,n,8,1", false);
    ASSERT_GE(id, 0);
    DCB dcb = PortDCB(id);
    dcb.fOutX = 1;
    ASSERT_EQ(SetCommState(&dcb), 0);
    std::string sent = Pattern(2100);
    pty.Send(sent.substr(0, 2048) + "\x13" + sent.substr(2048));
    ASSERT_TRUE(WaitFor([&] { return (Status(id).status & CSTF_XOFFHOLD) != 0; }));
    EXPECT_EQ(Status(id).in, 2048) << "never more than the queue's size";
    EXPECT_EQ(WriteComm(id, "abcd", 4), 4);
    EXPECT_EQ(pty.ReceiveFor(), "") << "written although the peer said XOFF";
    EXPECT_EQ(ReadAll(id, 2100), sent) << "the data after the full queue, in order";
    pty.Send("\x11");
    ASSERT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    EXPECT_EQ(pty.Receive(4), "abcd");
    EXPECT_EQ(Status(id).in, 0);
}

TEST_F(TransferTest, XoffFromThePeerHoldsExactlyAQueueAndXonReleasesItOnce) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    // The port's I/O takes the XOFF without any call.
    ASSERT_TRUE(PeerHolds(id));
    std::string bytes = Pattern(300);
    EXPECT_EQ(WriteComm(id, bytes.data(), 300), 256);
    Counts held = Status(id);
    EXPECT_EQ(held.out, 256);
    EXPECT_NE(held.status & CSTF_XOFFHOLD, 0);
    EXPECT_EQ(WriteComm(id, bytes.data() + 256, 44), 0) << "a full queue takes nothing";
    EXPECT_EQ(pty.ReceiveFor(), "");
    EXPECT_EQ(held.in, 0) << "XOFF is not data";

    pty.Send("\x11");
    ASSERT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    EXPECT_EQ(pty.Receive(256), bytes.substr(0, 256));
    for (int i = 0; i < 20; ++i) Status(id);
    EXPECT_EQ(pty.ReceiveFor(), "") << "released twice";
    EXPECT_EQ(Status(id).status & CSTF_XOFFHOLD, 0);
    EXPECT_EQ(Status(id).in, 0) << "XON is not data";
}

// With the I/O inline, an XOFF that waits in the kernel still holds the very write that comes next.
TEST_F(TransferTest, InlineAnXoffInTheKernelHoldsTheNextWrite) {
    InlineIo inlineIo;
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    SlaveInput input(pty.Path());
    pty.Send("\x13");
    ASSERT_TRUE(input.Arrived());
    std::string bytes = Pattern(300);
    EXPECT_EQ(WriteComm(id, bytes.data(), 300), 256);
    EXPECT_NE(Status(id).status & CSTF_XOFFHOLD, 0);
    EXPECT_EQ(pty.ReceiveFor(), "");
    pty.Send("\x11");
    ASSERT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    EXPECT_EQ(pty.Receive(256), bytes.substr(0, 256));
}

TEST_F(TransferTest, OurXoffAndXonReachThePeerAtTheThresholds) {
    int16_t id = OpenPort();  // XoffLim 1024 of 2048, XonLim 512
    ASSERT_GE(id, 0);
    std::string sent = Pattern(1025);
    pty.Send(sent.substr(0, 1024));
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 1024; }));
    EXPECT_EQ(pty.ReceiveFor(), "") << "1024 bytes is not more than 2048 - 1024";
    pty.Send(sent.substr(1024));
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 1025; }));
    EXPECT_EQ(pty.Receive(1), "\x13");
    EXPECT_NE(Status(id).status & CSTF_XOFFSENT, 0);

    char buffer[1025];
    ASSERT_EQ(ReadComm(id, buffer, 512), 512);  // 513 left
    EXPECT_EQ(pty.ReceiveFor(), "");
    ASSERT_EQ(ReadComm(id, buffer + 512, 1), 1);  // 512 left: XON
    EXPECT_EQ(pty.Receive(1), "\x11");
    EXPECT_EQ(Status(id).status & CSTF_XOFFSENT, 0);
    ASSERT_EQ(ReadComm(id, buffer + 513, 512), 512);
    EXPECT_EQ(std::string(buffer, 1025), sent);
    EXPECT_EQ(pty.ReceiveFor(), "") << "one XOFF and one XON, nothing more";
}

// Bytes put back come first, and have their reserve beyond a full queue, however much more the kernel
// holds: the driver refills the queue from it at once, and still every byte comes back in order.
TEST_F(TransferTest, BytesPutBackComeFirstEvenBeyondAFullQueue) {
    int16_t id = OpenPort("9600,n,8,1", false);
    ASSERT_GE(id, 0);
    std::string sent = Pattern(3000);
    pty.SendInBackground(sent);
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 2048; }));
    char first[256];
    ASSERT_EQ(ReadComm(id, first, 256), 256);
    // Above half, the queue refills when a reader waits for it (a poll alone answers what it holds).
    ASSERT_TRUE(WaitFor([&] { return WaitForCommChange(id, 1) >= 0 && Status(id).in == 2048; }));
    for (int i = 255; i >= 0; --i) ASSERT_EQ(UngetCommChar(id, first[i]), 0) << "byte " << i;
    EXPECT_EQ(UngetCommChar(id, 'x'), -2) << "the reserve is 256 bytes";
    EXPECT_EQ(Status(id).in, 2048 + 256);
    EXPECT_TRUE(ReadAll(id, sent.size()) == sent) << "lost, doubled or reordered";
    EXPECT_EQ(UngetCommChar(id, 'y'), 0);
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(Status(id).in, 0) << "a flush empties what was put back";
    ASSERT_EQ(CloseComm(id), 0);
    EXPECT_EQ(UngetCommChar(id, 'z'), -1);
}

// The largest receive queue there is, full, with bytes put back before it: cbInQue says 65535, the most
// its 16 bits can say, never a count that wrapped past it.
TEST_F(TransferTest, AFullQueueOfTheLargestSizeWithBytesPutBackCountsAtMost65535) {
    int16_t id = OpenComm(pty.Path().c_str(), 65535, 256);
    ASSERT_GE(id, 0);
    ASSERT_EQ(Configure(id, "9600,n,8,1", false), 0);
    std::string sent = Pattern(65535 + 100);
    pty.SendInBackground(sent);
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 65535; }));
    char first[2];
    ASSERT_EQ(ReadComm(id, first, 2), 2);
    ASSERT_TRUE(WaitFor([&] { return WaitForCommChange(id, 1) >= 0 && Status(id).in == 65535; }));
    ASSERT_EQ(UngetCommChar(id, first[1]), 0);
    ASSERT_EQ(UngetCommChar(id, first[0]), 0);
    EXPECT_EQ(Status(id).in, 65535) << "the count wrapped";
    EXPECT_TRUE(ReadAll(id, sent.size()) == sent) << "lost, doubled or reordered";
}

// A put-back that takes the queue past the XOFF limit tells the peer to stop, as a byte from the line
// would; reading down to XonLim tells it to go on.
TEST_F(TransferTest, PutBackPastTheXoffLimitSendsXoff) {
    int16_t id = OpenPort();  // XoffLim 1024 of 2048, XonLim 512
    ASSERT_GE(id, 0);
    std::string sent = Pattern(1024);
    pty.Send(sent);
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 1024; }));
    EXPECT_EQ(pty.ReceiveFor(), "");
    ASSERT_EQ(UngetCommChar(id, '!'), 0);
    EXPECT_EQ(pty.Receive(1), "\x13");
    EXPECT_NE(Status(id).status & CSTF_XOFFSENT, 0);
    char buffer[513];
    ASSERT_EQ(ReadComm(id, buffer, 513), 513);  // 512 left: XON
    EXPECT_EQ(std::string(buffer, 513), "!" + sent.substr(0, 512));
    EXPECT_EQ(pty.Receive(1), "\x11");
    EXPECT_EQ(ReadAll(id, 512), sent.substr(512));
}

// The next two leave bytes in the kernel at the flush: with the port's own I/O that happens only
// behind a full queue, so the I/O runs inline here.
TEST_F(TransferTest, FlushingTheReceiveQueueEmptiesOursAndTheKernelsAndSendsXon) {
    InlineIo inlineIo;
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    pty.Send(Pattern(1500));
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 1500; }));
    ASSERT_EQ(pty.Receive(1), "\x13");
    SlaveInput input(pty.Path());
    pty.Send("left in the kernel");
    ASSERT_TRUE(input.Arrived());
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(pty.Receive(1), "\x11");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Status(id).in, 0);
    pty.Send("new");
    EXPECT_EQ(ReadAll(id, 3), "new");
}

TEST_F(TransferTest, FlushingTheReceiveQueueKeepsAnXonThatWasWaitingInTheKernel) {
    InlineIo inlineIo;
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PeerHolds(id));
    SlaveInput input(pty.Path());
    pty.Send("junk\x11junk");
    ASSERT_TRUE(input.Arrived());
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(Status(id).status & CSTF_XOFFHOLD, 0) << "the XON was thrown away with the data";
    EXPECT_EQ(Status(id).in, 0);
    EXPECT_EQ(WriteComm(id, "go", 2), 2);
    EXPECT_EQ(pty.Receive(2), "go");
}

TEST_F(TransferTest, FlushingTheTransmitQueueDropsWhatXoffHeld) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PeerHolds(id));
    ASSERT_EQ(WriteComm(id, "dropped", 7), 7);
    EXPECT_EQ(Status(id).out, 7);
    EXPECT_EQ(FlushComm(id, 0), 0);
    EXPECT_EQ(Status(id).out, 0);
    pty.Send("\x11");
    ASSERT_TRUE(WaitFor([&] { return (Status(id).status & CSTF_XOFFHOLD) == 0; }));
    EXPECT_EQ(WriteComm(id, "kept", 4), 4);
    EXPECT_EQ(pty.Receive(4), "kept");
    EXPECT_EQ(pty.ReceiveFor(), "");
}

TEST_F(TransferTest, BytesTheKernelStillHoldsCountAsQueuedAndLimitWhatWriteTakes) {
    // A real line at a low rate: the kernel's output queue still holds bytes. A pty reports none, so
    // the driver never asks one; this pty passes for a serial line (major 4, as /dev/ttyS0). The
    // machine's own ttyS0 may be its kernel console, which the driver refuses: no console here.
    kv::comm::SetSysfsRoot("/nonexistent");
    struct NoConsole {
        ~NoConsole() { kv::comm::SetSysfsRoot(""); }
    } restore;
    SyscallHook hook;
    auto asSerialLine = [](struct stat* info) { info->st_rdev = makedev(4, 64); };
    hook.stat = [&](const char* path, struct stat* info) {
        int result = SyscallHook::Real().stat(path, info);
        if (result == 0 && S_ISCHR(info->st_mode)) asSerialLine(info);
        return result;
    };
    hook.fstat = [&](int fd, struct stat* info) {
        int result = SyscallHook::Real().fstat(fd, info);
        if (result == 0 && S_ISCHR(info->st_mode)) asSerialLine(info);
        return result;
    };
    int kernelHolds = 100;
    hook.ioctl = [&](int fd, unsigned long request, void* argument) {
        if (request != TIOCOUTQ) return SyscallHook::Real().ioctl(fd, request, argument);
        *static_cast<int*>(argument) = kernelHolds;
        return 0;
    };
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    EXPECT_EQ(Status(id).out, 100);
    std::string bytes = Pattern(300);
    EXPECT_EQ(WriteComm(id, bytes.data(), 300), 156);
    EXPECT_EQ(pty.Receive(156), bytes.substr(0, 156)) << "taken bytes go to the device at once";
    kernelHolds = 1000;
    EXPECT_EQ(Status(id).out, 256) << "never more than the queue's size";
    EXPECT_EQ(WriteComm(id, bytes.data(), 10), 0);
    kernelHolds = 0;
    EXPECT_EQ(Status(id).out, 0);
    EXPECT_EQ(WriteComm(id, bytes.data() + 156, 144), 144);
    EXPECT_EQ(pty.Receive(144), bytes.substr(156));
}

}  // namespace
}  // namespace kv::test
