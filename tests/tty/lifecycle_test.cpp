// A line that goes away, a line that is quiet, and closing: errors instead of spinning, waits that
// really wait, a close that never hangs.
#include <cerrno>

#include "tests/tty/pty.h"
#include "platform/user.h"

namespace kv::test {
namespace {

using LifecycleTest = PtyTest;

TEST_F(LifecycleTest, FarEndClosedTurnsIntoErrorsAndKeepsWhatCameBefore) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    pty.Send("abc");
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 3; }));
    pty.CloseMaster();

    Counts gone{};
    ASSERT_TRUE(WaitFor([&] { return ((gone = Status(id)).error & CE_IOE) != 0; }));
    EXPECT_EQ(gone.in, 3) << "what had arrived must stay readable";
    EXPECT_NE(Status(id).error & CE_IOE, 0) << "reported again, not once";
    char buffer[8];
    EXPECT_EQ(ReadComm(id, buffer, 8), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_LT(ReadComm(id, buffer, 8), 0);
    EXPECT_LT(WriteComm(id, "x", 1), 0);
    EXPECT_EQ(Status(id).out, 0);
    EXPECT_EQ(CloseComm(id), 0);
}

TEST_F(LifecycleTest, ReadErrorTurnsIntoErrors) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    SyscallHook hook;
    hook.read = [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    pty.Send("x");
    ASSERT_TRUE(WaitFor([&] { return (Status(id).error & CE_IOE) != 0; }));
    char byte;
    EXPECT_LT(ReadComm(id, &byte, 1), 0);
    EXPECT_LT(WriteComm(id, "x", 1), 0);
}

// What the driver asks poll for, call by call.
struct PollCall {
    nfds_t count;
    short events;
    int timeoutMs;
};

TEST_F(LifecycleTest, AWaitForAQuietPortWaitsForTheDeviceInsteadOfSpinning) {
    int16_t id = OpenPort("9600,n,8,1", false);
    ASSERT_GE(id, 0);
    std::vector<PollCall> calls;
    SyscallHook hook;
    hook.poll = [&](pollfd* fds, nfds_t count, int timeoutMs) {
        // The device is the last descriptor a wait polls (after the waiter's own wake-up).
        calls.push_back({count, count > 0 ? fds[count - 1].events : short{0}, timeoutMs});
        return SyscallHook::Real().poll(fds, count, timeoutMs);
    };
    auto waits = [&] {
        std::vector<PollCall> blocking;
        for (const auto& c : calls) {
            if (c.timeoutMs != 0) blocking.push_back(c);
        }
        calls.clear();
        return blocking;
    };

    // A loop waiting for the port as the add-in's do: a poll, then a wait until something changes.
    auto pollTimed = [&] {
        for (int i = 0; i < 10; ++i) {
            Status(id);
            WaitForCommChange(id, 2);
        }
    };
    // Quiet: each wait waits on the descriptor for input.
    pollTimed();
    auto quiet = waits();
    ASSERT_GE(quiet.size(), 8u);
    for (const auto& c : quiet) {
        EXPECT_EQ(c.count, 2u);
        EXPECT_EQ(c.events, POLLIN);
        EXPECT_GT(c.timeoutMs, 0);
    }

    // Full receive queue: data is waiting in the kernel but may not be taken, so waiting for input
    // would return at once for ever; the wait asks for nothing but still waits.
    pty.SendInBackground(Pattern(3000));
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 2048; }));
    calls.clear();
    pollTimed();
    auto full = waits();
    ASSERT_GE(full.size(), 8u);
    for (const auto& c : full) EXPECT_EQ(c.events & POLLIN, 0);
    pty.Join();

    // Gone: a hung-up descriptor is always ready, so the wait is a sleep on its deadline that never
    // looks at the descriptor.
    pty.CloseMaster();
    // With the I/O inline and the queue full, it is a wait that finds the hang-up.
    ASSERT_TRUE(WaitFor([&] { return WaitForCommChange(id, 1) >= 0 && (Status(id).error & CE_IOE) != 0; }));
    calls.clear();
    auto start = std::chrono::steady_clock::now();
    pollTimed();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& c : calls) EXPECT_EQ(c.count, 0u) << "a wait polled the hung-up descriptor";
    EXPECT_GE(wall, 0.02) << "the waits did not last their time";
}

// Bytes a close throws away (the peer's XOFF outlasted its wait) are told of: how many, and why.
TEST_F(LifecycleTest, ACloseThatThrowsBytesAwaySaysHowMany) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PeerHolds(id));
    std::string held = Pattern(200);
    ASSERT_EQ(WriteComm(id, held.data(), 200), 200);
    kv::comm::TakeNotes();
    EXPECT_EQ(CloseComm(id), 0);
    std::vector<std::string> notes;
    for (const kv::comm::Note& note : kv::comm::TakeNotes()) notes.push_back(kv::comm::NoteLine(note));
    EXPECT_EQ(notes, std::vector<std::string>{"port " + std::to_string(id) + " (" + pty.Path() +
                                              "): 200 bytes queued never left: the peer's XOFF held them past the "
                                              "close's wait, and they were thrown away"});
    // A close that sent everything has nothing to say.
    id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_EQ(WriteComm(id, held.data(), 200), 200);
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_EQ(pty.Receive(200), held);
    EXPECT_TRUE(kv::comm::TakeNotes().empty());
}

TEST_F(LifecycleTest, CloseDoesNotHangOnOutputHeldByXoffAndSendsNoneOfIt) {
    termios original = pty.Settings();
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PeerHolds(id));
    std::string held = Pattern(256);
    ASSERT_EQ(WriteComm(id, held.data(), 256), 256);
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_EQ(pty.ReceiveFor(), "") << "held bytes went out after all";
    EXPECT_EQ(pty.Settings().c_lflag, original.c_lflag) << "the settings were not given back";
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
    int16_t again = OpenComm(pty.Path().c_str(), 2048, 256);
    EXPECT_GE(again, 0) << "close left the device claimed or locked";
}

// A reader that took less than the peer sent leaves the peer stopped by our XOFF: the close sends XON,
// or the next program to open the device would get nothing from it.
TEST_F(LifecycleTest, CloseFreesAPeerOurXoffStopped) {
    int16_t id = OpenPort();  // XoffLim 1024 of 2048, XonLim 512
    ASSERT_GE(id, 0);
    pty.SendInBackground(Pattern(3000));
    EXPECT_EQ(pty.Receive(1), "\x13");
    pty.Join();
    ASSERT_TRUE(WaitFor([&] { return (Status(id).status & CSTF_XOFFSENT) != 0; }));
    char some[100];
    ASSERT_EQ(ReadComm(id, some, sizeof some), 100);  // still above XonLim: the peer stays stopped
    EXPECT_EQ(pty.ReceiveFor(), "");
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_EQ(pty.ReceiveFor(), "\x11") << "the peer was left stopped";
}

TEST_F(LifecycleTest, CloseSendsWhatAnXonReleasesWhileItWaits) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PeerHolds(id));
    std::string held = Pattern(200);
    ASSERT_EQ(WriteComm(id, held.data(), 200), 200);
    // The far end sends its XON once the close has begun to wait for the held bytes.
    bool closing = false, answered = false;
    SyscallHook hook;
    hook.poll = [&](pollfd* fds, nfds_t count, int timeoutMs) {
        if (closing && !answered && timeoutMs > 0) {
            pty.Send("\x11");
            answered = true;
        }
        return SyscallHook::Real().poll(fds, count, timeoutMs);
    };
    closing = true;
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(pty.Receive(200), held);
}

}  // namespace
}  // namespace kv::test
