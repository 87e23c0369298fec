// The port's own I/O, as an interrupt-driven driver's: flow control while no call is made, no core
// spun while a caller waits, a close that takes the I/O thread with it, descriptors that no program
// started from here inherits, and a forked child that cannot touch its parent's port.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/tty/pty.h"
#include "platform/user.h"

namespace kv::test {
namespace {

using IoTest = PtyTest;

std::set<int> Descriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(dir)) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

int Threads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(IoTest, OurXoffReachesThePeerWithNoCallAndNothingIsLost) {
    int16_t id = OpenPort();  // XoffLim 1024 of 2048, XonLim 512
    ASSERT_GE(id, 0);
    std::string sent = Pattern(3000);
    pty.SendInBackground(sent);
    // No driver call from here until the XOFF is there: the port's I/O sends it by itself.
    EXPECT_EQ(pty.Receive(1), "\x13");
    pty.Join();
    Counts full = Status(id);
    EXPECT_EQ(full.in, 2048);
    EXPECT_NE(full.status & CSTF_XOFFSENT, 0);
    EXPECT_EQ(ReadFromPort(id, 3000), sent) << "every byte, in order, once";
    EXPECT_EQ(pty.Receive(1), "\x11");
    EXPECT_EQ(pty.ReceiveFor(), "") << "one XOFF and one XON";
}

TEST_F(IoTest, AnXonFromThePeerReleasesHeldOutputWithNoCall) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PeerHolds(id));
    std::string held = Pattern(200);
    ASSERT_EQ(WriteComm(id, held.data(), 200), 200);
    EXPECT_EQ(pty.ReceiveFor(), "");
    pty.Send("\x11");
    EXPECT_EQ(pty.Receive(200), held) << "the bytes left once the XON came, with no call";
}

TEST_F(IoTest, WaitingOnAFullTransmitQueueSleeps) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PeerHolds(id));
    std::string held = Pattern(256);
    ASSERT_EQ(WriteComm(id, held.data(), 256), 256);
    // A sender waiting for room, as the add-in's loops wait: a poll, then a sleep on the port until
    // something changes. Nothing does while the peer holds the line, so the sleep lasts its whole time
    // and spends none of it on the CPU (a spinning wait would spend about as much as time passes).
    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuSeconds();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Status(id).out, 256);
        EXPECT_EQ(WaitForCommChange(id, 100), 0) << "nothing changed, yet the wait ended";
    }
    double spent = ThreadCpuSeconds() - cpu;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(spent, wall / 2) << spent << " s of CPU in " << wall << " s";
    EXPECT_GE(wall, 0.3) << "the waits did not last their time";
    // The peer's XON releases the bytes: a waiting sender wakes to the room they leave.
    Status(id);
    std::thread release([this] {
        poll(nullptr, 0, 20);
        pty.Send("\x11");
    });
    EXPECT_EQ(WaitForCommChange(id, 20000), 1) << "the wait slept through the change";
    release.join();
    EXPECT_EQ(pty.Receive(256), held);
}

// A reader waiting for bytes sleeps on the port until one comes: it wakes to the byte, not to its
// deadline, and a wait on a ComID that names no open port sleeps its whole time.
TEST_F(IoTest, AWaitWakesToTheBytesAndAWaitOnNoPortSleepsItsTime) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    EXPECT_EQ(Status(id).in, 0);
    std::thread far([this] {
        poll(nullptr, 0, 20);
        pty.Send("x");
    });
    EXPECT_EQ(WaitForCommChange(id, 20000), 1) << "the wait slept through the byte";
    far.join();
    EXPECT_TRUE(WaitFor([&] { return Status(id).in == 1; }));

    auto start = std::chrono::steady_clock::now();
    double cpu = ThreadCpuSeconds();
    EXPECT_EQ(WaitForCommChange(200, 150), -1);
    double spent = ThreadCpuSeconds() - cpu;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(wall, 0.15) << "a wait on no port ended before its time";
    EXPECT_LT(spent, wall / 2) << spent << " s of CPU in " << wall << " s";
}

// A wait over several ports (a capture's): it wakes to a byte on any of them, sleeps its time while
// all are quiet, spends no CPU meanwhile, and leaves out a ComID that names no port.
TEST_F(IoTest, AWaitOverSeveralPortsWakesToAnyOfThemAndSleepsWhileAllAreQuiet) {
    Pty other;
    ASSERT_TRUE(other.Ok());
    int16_t first = OpenPort();
    int16_t second = OpenComm(other.Path().c_str(), 2048, 256);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int16_t ids[] = {first, 200, second};
    Status(first);
    Status(second);
    std::thread far([&] {
        poll(nullptr, 0, 20);
        other.Send("x");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForCommChanges(ids, 3, 20000), 1) << "the wait slept through the second port's byte";
    far.join();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_TRUE(WaitFor([&] { return Status(second).in == 1; }));

    for (std::size_t open : {std::size_t{3}, std::size_t{0}}) {
        SCOPED_TRACE(open == 3 ? "two quiet ports" : "no port");
        Status(first);
        Status(second);
        start = std::chrono::steady_clock::now();
        double cpu = ThreadCpuSeconds();
        EXPECT_EQ(WaitForCommChanges(open == 3 ? ids : nullptr, static_cast<int16_t>(open), 150), 0);
        double spent = ThreadCpuSeconds() - cpu;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(wall, 0.15) << "the wait ended before its time";
        EXPECT_LT(spent, wall / 2) << spent << " s of CPU in " << wall << " s";
    }
    EXPECT_EQ(CloseComm(second), 0);
    EXPECT_EQ(CloseComm(first), 0);
}

// The host cuts the waits short (a console's Ctrl-C): a wait in progress ends at once, and so does
// every later one until the cut ends.
TEST_F(IoTest, ACutEndsTheWaitsInProgressAndLater) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    Status(id);
    auto start = std::chrono::steady_clock::now();
    std::thread cutter([] {
        poll(nullptr, 0, 20);
        kv::comm::CutCommWaits(true);
    });
    EXPECT_EQ(WaitForCommChange(id, 60000), 0);
    cutter.join();
    EXPECT_EQ(WaitForCommChange(200, 60000), -1);
    EXPECT_EQ(WaitForCommChange(id, 60000), 0);
    kv::comm::CutCommWaits(false);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(wall, 30.0) << "a wait slept out its minute";
}

// The system calls made while a test streams through a port: those of the test's own thread (the
// driver's caller) apart from the rest (the port's I/O thread).
struct CallerCalls {
    std::atomic<bool> counting{false};
    std::atomic<std::thread::id> caller{};
    std::atomic<int> reads{0};
    std::atomic<int> dataWrites{0};  // writes of anything but an 8-byte wake-up
    std::atomic<int> wakes{0};
    std::atomic<int> other{0};
    std::atomic<int> threadPolls{0};  // the I/O thread's waits: each one a sleep it may be woken from
    bool ByCaller() const { return counting && caller.load() == std::this_thread::get_id(); }
};
CallerCalls callerCalls;

ssize_t CountedRead(int fd, void* buffer, size_t count) {
    if (callerCalls.ByCaller()) ++callerCalls.reads;
    return SyscallHook::Real().read(fd, buffer, count);
}
ssize_t CountedWrite(int fd, const void* bytes, size_t count) {
    if (callerCalls.ByCaller()) ++(count == 8 ? callerCalls.wakes : callerCalls.dataWrites);
    return SyscallHook::Real().write(fd, bytes, count);
}
int CountedIoctl(int fd, unsigned long request, void* argument) {
    if (callerCalls.ByCaller()) ++callerCalls.other;
    return SyscallHook::Real().ioctl(fd, request, argument);
}
int CountedPoll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (callerCalls.ByCaller()) {
        ++callerCalls.other;
    } else if (callerCalls.counting) {
        ++callerCalls.threadPolls;
    }
    return SyscallHook::Real().poll(fds, count, timeoutMs);
}
int CountedFlush(int fd, int queue) {
    if (callerCalls.ByCaller()) ++callerCalls.other;
    return SyscallHook::Real().tcflush(fd, queue);
}

// A caller streaming through a port works on the queues: it writes the device at most once a call
// (only while the line is idle and nothing is queued ahead, as a UART driver primes an idle
// transmitter), reads it only where the I/O stopped reading for a full queue, and the one other
// system call it may make is the wake-up of an I/O thread that sleeps, at most once for each time the
// thread went to sleep. Every byte arrives, in order.
TEST_F(IoTest, ACallOnABusyPortMakesNoSystemCallButAWriteAndWakesOnlyASleepingThread) {
    // Set before the port's thread starts, put back after it has been joined.
    const kv::comm::sys::Table saved = kv::comm::sys::Calls();
    kv::comm::sys::Table counted = SyscallHook::Real();
    counted.read = CountedRead;
    counted.write = CountedWrite;
    counted.ioctl = CountedIoctl;
    counted.poll = CountedPoll;
    counted.tcflush = CountedFlush;
    kv::comm::sys::SetCalls(counted);
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    callerCalls.caller = std::this_thread::get_id();
    callerCalls.counting = true;

    // Out: 256 KiB in pieces of 128 whenever half the queue is free, while the far end reads.
    const std::string out = Pattern(256 * 1024);
    std::string heard;
    std::thread far([&] { heard = pty.Receive(out.size(), milliseconds(60000)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t done = 0;
    int writeCalls = 0;
    while (done < out.size() && std::chrono::steady_clock::now() < deadline) {
        COMSTAT stat{};
        if (GetCommError(id, &stat) != 0) break;
        if (stat.cbOutQue > 128) continue;
        ++writeCalls;
        int16_t taken = WriteComm(id, out.data() + done, static_cast<int16_t>(std::min<std::size_t>(128, out.size() - done)));
        if (taken < 0) break;
        done += static_cast<std::size_t>(taken);
    }
    far.join();

    // In: 64 KiB from the far end, many times what the receive queue holds.
    const std::string in = Pattern(64 * 1024);
    pty.SendInBackground(in);
    std::string got = ReadFromPort(id, in.size());
    pty.Join();

    callerCalls.counting = false;
    EXPECT_EQ(CloseComm(id), 0);
    kv::comm::sys::SetCalls(saved);
    EXPECT_EQ(done, out.size());
    EXPECT_TRUE(heard == out) << "every byte sent, in order, once (" << heard.size() << " of " << out.size() << ")";
    EXPECT_TRUE(got == in) << "every byte received, in order, once (" << got.size() << " of " << in.size() << ")";
    EXPECT_LE(callerCalls.dataWrites, writeCalls) << "more than one write of the device in a call";
    EXPECT_EQ(callerCalls.other, 0) << "the caller polled, flushed or asked the device";
    EXPECT_LE(callerCalls.wakes, callerCalls.threadPolls) << "a wake-up for a thread that was not asleep";
}

TEST_F(IoTest, CloseJoinsTheIoAndLeavesNoDescriptorOrThread) {
    const int threads = Threads();
    const std::set<int> before = Descriptors();
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    EXPECT_EQ(Threads(), threads + 1) << "one I/O thread per port";
    ASSERT_EQ(WriteComm(id, "bye", 3), 3);
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_EQ(pty.Receive(3), "bye");
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(Descriptors(), before);
}

TEST_F(IoTest, NoDescriptorOfAPortIsInheritedThroughExec) {
    const std::set<int> before = Descriptors();
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    int checked = 0;
    for (int fd : Descriptors()) {
        if (before.count(fd) != 0) continue;
        int flags = fcntl(fd, F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
        ++checked;
    }
    EXPECT_GE(checked, 2) << "the device and the I/O thread's wake-up";
    EXPECT_EQ(CloseComm(id), 0);
}

TEST_F(IoTest, AForkedChildNeverRunsItsParentsPort) {
    int16_t id = OpenPort();
    ASSERT_GE(id, 0);
    termios raw = pty.Settings();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child: every call fails as on a device gone, and closing touches nothing of the parent's.
        COMSTAT stat{};
        char byte = 'c';
        bool ok = (GetCommError(id, &stat) & CE_IOE) != 0 && WriteComm(id, &byte, 1) < 0 &&
                  ReadComm(id, &byte, 1) < 0 && FlushComm(id, 0) < 0 && CloseComm(id) == 0;
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could use the port";
    // The parent's port is as it was: its settings, its claim, its I/O.
    EXPECT_EQ(pty.Settings().c_lflag, raw.c_lflag) << "the child gave the device its old settings";
    int other = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the child's close released the parent's lock";
    close(other);
    ASSERT_EQ(WriteComm(id, "parent", 6), 6);
    EXPECT_EQ(pty.Receive(6), "parent");
    EXPECT_EQ(pty.ReceiveFor(), "") << "the child sent something";
    EXPECT_EQ(CloseComm(id), 0);
}

// Whether a forked child exits with 0 within a bound that only a hung child reaches (it is killed then).
bool EndsWell(pid_t child) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        poll(nullptr, 0, 2);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another thread in a driver call at the fork (one polling the port in a loop, as a sheet waiting for
// data does): the child still ends, on a terminal port as on a loopback line, and the parent's port
// goes on.
TEST_F(IoTest, AChildForkedWhileAnotherThreadPollsEnds) {
    int16_t tty = OpenPort();
    int16_t loop = OpenComm("LOOP1", 2048, 256);
    ASSERT_GE(tty, 0);
    ASSERT_GE(loop, 0);
    for (int16_t id : {tty, loop}) {
        SCOPED_TRACE(id == tty ? "pty" : "LOOP1");
        std::atomic<bool> stop{false};
        std::thread poller([&] {
            while (!stop) {
                Status(id);
                GetTickCount();
            }
        });
        int ended = 0;
        for (int i = 0; i < 20; ++i) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // What exit() does first (close every port), then out: the leak checker cannot stop
                // threads the child inherited by name only.
                kv::comm::CloseAll();
                _exit(0);
            }
            if (EndsWell(child)) ++ended;
        }
        stop = true;
        poller.join();
        EXPECT_EQ(ended, 20) << "children hung closing their ports";
    }
    ASSERT_EQ(WriteComm(tty, "parent", 6), 6);
    EXPECT_EQ(pty.Receive(6), "parent");
    EXPECT_EQ(CloseComm(tty), 0);
    EXPECT_EQ(CloseComm(loop), 0);
}

// Whatever lock of the driver another thread holds at the fork, the child finds it free: every lock is
// in the fork protocol. Another thread tells notes, opens and closes a terminal (the claims, the sysfs
// root it vets against, the saved settings), sets the sysfs root or reads a loopback line, in a loop;
// each child makes the calls that take those locks and must end.
TEST_F(IoTest, AChildForkedWhileAnotherThreadHoldsAnyLockOfTheDriverEnds) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's own allocator (GCC 12's) takes no lock at a fork: a thread the child starts
    // (its own port's I/O) can wait for ever on an allocator lock that another thread of the parent
    // held at that moment. That is the sanitizer's hang, not the driver's; the plain build runs this.
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
    Pty busy;
    Pty childs;
    ASSERT_TRUE(busy.Ok());
    ASSERT_TRUE(childs.Ok());
    int16_t inherited = OpenPort();
    int16_t loop = OpenComm("LOOP2", 2048, 256);
    ASSERT_GE(inherited, 0);
    ASSERT_GE(loop, 0);
    struct Case {
        const char* what;
        std::function<void()> step;
    };
    const std::vector<Case> cases = {
        {"tells notes", [] { TellNote("a note"); }},
        {"opens and closes a terminal",
         [&] {
             int16_t id = OpenComm(busy.Path().c_str(), 256, 256);
             if (id >= 0) CloseComm(id);
         }},
        {"sets the sysfs root", [] { kv::comm::SetSysfsRoot(""); }},
        {"reads a loopback line",
         [&] {
             char byte;
             WriteComm(loop, "x", 1);
             ReadComm(loop, &byte, 1);
         }},
    };
    constexpr int kForks = 100;
    for (const Case& c : cases) {
        std::atomic<bool> stop{false};
        std::thread other([&] {
            while (!stop) c.step();
        });
        int ended = 0;
        for (int i = 0; i < kForks; ++i) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Every kind of lock: the notes, the table and the port, the claims, the sysfs root
                // and the saved settings, a loopback line.
                COMSTAT stat{};
                char byte;
                GetCommError(inherited, &stat);
                TellNote("the child's note");
                kv::comm::TakeNotes();
                kv::comm::LastReason(busy.Path());
                kv::comm::SetSysfsRoot("");
                ReadComm(loop, &byte, 1);
                int16_t own = OpenComm(childs.Path().c_str(), 256, 256);
                if (own >= 0) CloseComm(own);
                kv::comm::CloseAll();
                _exit(0);
            }
            if (!EndsWell(child)) break;  // one hung: enough
            ++ended;
        }
        stop = true;
        other.join();
        EXPECT_EQ(ended, kForks) << "a child hung while another thread " << c.what;
    }
    kv::comm::TakeNotes();
    EXPECT_EQ(CloseComm(loop), 0);
    EXPECT_EQ(CloseComm(inherited), 0);
}

// The host's last moment (its signal thread ending the process): every port gets its settings back,
// and no I/O thread sends another byte, not even what an XON releases.
TEST_F(IoTest, AfterTheEmergencyRestoreNothingMoreGoesOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Settings to give back that leave XON to us (not to the kernel's own flow control) and
            // echo nothing and read byte by byte, so that our I/O would see the XON and only our output
            // could reach the far end.
            termios original = pty.Settings();
            original.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
            original.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
            tcsetattr(pty.Master(), TCSANOW, &original);
            int16_t id = OpenPort();
            pty.Send("\x13");
            bool held = WaitFor([&] { return (Status(id).status & CSTF_XOFFHOLD) != 0; });
            std::string bytes = Pattern(100);
            bool taken = WriteComm(id, bytes.data(), 100) == 100;
            kv::comm::EmergencyRestore();
            pty.Send("\x11");
            // The bytes the XON would release can never leave now: the I/O must not spin on them.
            double cpuBefore = ProcessCpuSeconds();
            auto wallBefore = std::chrono::steady_clock::now();
            bool silent = pty.ReceiveFor(milliseconds(300)) == "";
            double cpu = ProcessCpuSeconds() - cpuBefore;
            double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
            bool restored = pty.Settings().c_oflag == original.c_oflag;  // raw mode has no OPOST
            if (cpu > wall / 3) std::fprintf(stderr, "spun: %.3f s of CPU in %.3f s\n", cpu, wall);
            std::_Exit(id >= 0 && held && taken && silent && restored && cpu <= wall / 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv::test
