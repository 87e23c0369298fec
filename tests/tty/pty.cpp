/*
 * Runs both ends of a pseudo-terminal line for the tests: the master descriptor plays the far end
 * with raw reads and writes, while the driver opens the slave by its path. The far-end calls loop
 * on a non-blocking master until their bytes are through, a deadline passes or an error ends them,
 * so a broken driver yields short data and not a hung test. A hook swaps the driver's system-call
 * table for functions that look up the live hook object and otherwise pass on to the real call.
 * The fixture helpers open and configure a port, then poll its counts until the state a test waits
 * for appears.
 */
#include "tests/tty/pty.h"

#include "platform/user.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv::test {
namespace {

using Clock = std::chrono::steady_clock;

// The table holds plain functions, which carry no state of their own, so they find the live hook
// through this pointer.
SyscallHook* active = nullptr;

// An empty std::function tests false, so a test sets only the calls it cares about. The fallback
// goes to Real() and not to the installed table, which would lead straight back here.
int HookOpen(const char* path, int flags) {
    return active && active->open ? active->open(path, flags) : SyscallHook::Real().open(path, flags);
}
ssize_t HookRead(int fd, void* buffer, size_t count) {
    return active && active->read ? active->read(fd, buffer, count) : SyscallHook::Real().read(fd, buffer, count);
}
ssize_t HookWrite(int fd, const void* bytes, size_t count) {
    return active && active->write ? active->write(fd, bytes, count) : SyscallHook::Real().write(fd, bytes, count);
}
int HookIoctl(int fd, unsigned long request, void* argument) {
    return active && active->ioctl ? active->ioctl(fd, request, argument)
                                   : SyscallHook::Real().ioctl(fd, request, argument);
}
int HookGetAttr(int fd, termios* settings) {
    return active && active->tcgetattr ? active->tcgetattr(fd, settings) : SyscallHook::Real().tcgetattr(fd, settings);
}
int HookLock(int fd, int operation) {
    return active && active->flock ? active->flock(fd, operation) : SyscallHook::Real().flock(fd, operation);
}
int HookPoll(pollfd* fds, nfds_t count, int timeoutMs) {
    return active && active->poll ? active->poll(fds, count, timeoutMs) : SyscallHook::Real().poll(fds, count, timeoutMs);
}
int HookStat(const char* path, struct stat* info) {
    return active && active->stat ? active->stat(path, info) : SyscallHook::Real().stat(path, info);
}
int HookFileStat(int fd, struct stat* info) {
    return active && active->fstat ? active->fstat(fd, info) : SyscallHook::Real().fstat(fd, info);
}

// Clamped at 0 because a negative timeout makes poll wait for ever. Less than a millisecond left
// also gives 0, which the callers take as the end.
int Remaining(Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// ----- Pty -----

Pty::Pty() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return;
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        close(master);
        return;
    }
    // The send and receive loops need EAGAIN from an idle or full line; a blocking call would
    // never get to their deadlines.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    path_ = name;
    // Set last, so Ok() stays false after any failed step.
    master_ = master;
}

// The sender thread uses the master, so it must finish before the descriptor closes; destroying a
// thread that is still joinable would end the process.
Pty::~Pty() {
    Join();
    CloseMaster();
}

void Pty::Send(const std::string& bytes) {
    std::size_t done = 0;
    // 80 s with the present kPatience, looked at only when a write makes no progress.
    auto end = Clock::now() + kPatience * 4;
    while (done < bytes.size() && master_ >= 0) {
        ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (Clock::now() > end) break;
        pollfd room{master_, POLLOUT, 0};
        poll(&room, 1, 10);
    }
}

void Pty::SendInBackground(std::string bytes) {
    // Assigning to a thread that is still joinable calls std::terminate, so an earlier send is
    // waited for first.
    Join();
    sender_ = std::thread([this, bytes = std::move(bytes)] { Send(bytes); });
}

void Pty::Join() {
    if (sender_.joinable()) sender_.join();
}

std::string Pty::Receive(std::size_t count, milliseconds wait) {
    std::string got;
    auto end = Clock::now() + wait;
    char chunk[4096];
    while (got.size() < count && master_ >= 0) {
        // Asks for no more than is still missing, so later bytes stay in the kernel for the next
        // call: for a count of 5000, at most 4096 and then, if that filled, at most 904.
        ssize_t n = read(master_, chunk, std::min(sizeof chunk, count - got.size()));
        if (n > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // EIO: no slave open any more
        int left = Remaining(end);
        if (left == 0) break;
        pollfd data{master_, POLLIN, 0};
        poll(&data, 1, left);
    }
    return got;
}

// Bytes arriving do not end the wait early, so an empty result means the line stayed silent for
// the whole of `wait`, or that the read failed.
std::string Pty::ReceiveFor(milliseconds wait) {
    std::string got;
    auto end = Clock::now() + wait;
    char chunk[4096];
    while (master_ >= 0) {
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        int left = Remaining(end);
        if (left == 0) break;
        pollfd data{master_, POLLIN, 0};
        poll(&data, 1, left);
    }
    return got;
}

void Pty::CloseMaster() {
    if (master_ >= 0) close(master_);
    // The -1 ends the loops above and makes a second close, such as the destructor's, do nothing.
    master_ = -1;
}

termios Pty::Settings() const {
    termios settings{};
    EXPECT_EQ(tcgetattr(master_, &settings), 0) << std::strerror(errno);
    return settings;
}

uint32_t Pty::Rate() const { return KernelRate(master_); }

// ----- SyscallHook -----

SyscallHook::SyscallHook() : saved_(kv::comm::sys::Calls()), savedInline_(kv::comm::sys::InlineIo()) {
    // The hooks are set and read on this thread only: the ports' I/O runs in the driver calls.
    kv::comm::sys::SetInlineIo(true);
    kv::comm::sys::Table table = Real();
    table.open = HookOpen;
    table.read = HookRead;
    table.write = HookWrite;
    table.ioctl = HookIoctl;
    table.tcgetattr = HookGetAttr;
    table.flock = HookLock;
    table.poll = HookPoll;
    table.stat = HookStat;
    table.fstat = HookFileStat;
    active = this;
    kv::comm::sys::SetCalls(table);
}

SyscallHook::~SyscallHook() {
    // Undone with the inline mode last: the real calls are back before I/O may leave this thread
    // again.
    kv::comm::sys::SetCalls(saved_);
    active = nullptr;
    kv::comm::sys::SetInlineIo(savedInline_);
}

// ----- Driver helpers -----

Counts Status(int16_t id) {
    COMSTAT stat{};
    auto error = static_cast<uint16_t>(GetCommError(id, &stat));
    return {error, stat.cbInQue, stat.cbOutQue, stat.status};
}

// The condition is tried before the deadline is checked, so it runs at least once even with a zero
// wait.
bool WaitFor(const std::function<bool()>& done, milliseconds wait) {
    auto end = Clock::now() + wait;
    for (;;) {
        if (done()) return true;
        if (Clock::now() > end) return false;
        poll(nullptr, 0, 1);  // a poll never waits: the test does, so as not to spin a core
    }
}

void PtyTest::SetUp() {
    if (access("/dev/ptmx", F_OK) != 0) GTEST_SKIP() << "no /dev/ptmx: pseudo-terminals are not available";
    ASSERT_TRUE(pty.Ok()) << "posix_openpt failed: " << std::strerror(errno);
}

void PtyTest::TearDown() {
    pty.Join();
    // Closes what a failed test left open, while the master still exists: `pty` is destroyed only
    // after this.
    kv::comm::CloseAll();
}

DCB PtyTest::PortDCB(int16_t id, const std::string& settings) {
    DCB dcb{};
    std::string mode = pty.Path() + ":" + settings;
    EXPECT_EQ(BuildCommDCB(mode.c_str(), &dcb), 0) << "BuildCommDCB refused " << mode;
    // The mode text names a path, not an open port, so the id is filled in afterwards for
    // SetCommState to find the port.
    dcb.Id = static_cast<uint8_t>(id);
    return dcb;
}

int16_t PtyTest::Configure(int16_t id, const std::string& settings, bool flow) {
    DCB dcb{};
    std::string mode = pty.Path() + ":" + settings;
    int16_t built = BuildCommDCB(mode.c_str(), &dcb);
    EXPECT_EQ(built, 0) << "BuildCommDCB refused " << mode;
    if (built < 0) return built;
    dcb.Id = static_cast<uint8_t>(id);
    if (flow) {
        dcb.fOutX = 1;
        dcb.fInX = 1;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 512;
        dcb.XoffLim = 1024;
    }
    return SetCommState(&dcb);
}

// Needs a port configured with `flow`: without fOutX the 0x13 is plain data, and the wait runs
// out.
bool PtyTest::PeerHolds(int16_t id) {
    pty.Send("\x13");
    return WaitFor([&] { return (Status(id).status & CSTF_XOFFHOLD) != 0; });
}

int16_t PtyTest::OpenPort(const std::string& settings, bool flow) {
    int16_t id = OpenComm(pty.Path().c_str(), 2048, 256);
    EXPECT_GE(id, 0) << "OpenComm(" << pty.Path() << ")";
    if (id < 0) return id;
    int16_t state = Configure(id, settings, flow);
    EXPECT_EQ(state, 0) << "SetCommState of " << settings;
    // After a failed SetCommState the port is still open though its id is not returned; TearDown
    // closes it.
    return state == 0 ? id : state;
}

std::string PtyTest::ReadAll(int16_t id, std::size_t count) { return ReadFromPort(id, count); }

// Takes whatever is queued, so the result may be longer than `count`, and shorter when the wait
// runs out.
std::string ReadFromPort(int16_t id, std::size_t count) {
    std::string got;
    WaitFor([&] {
        Counts c = Status(id);
        if (c.in > 0) {
            char chunk[2048];
            int16_t n = ReadComm(id, chunk, static_cast<int16_t>(std::min<std::size_t>(c.in, sizeof chunk)));
            if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
        }
        return got.size() >= count;
    });
    return got;
}

std::string AllBytes() {
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
    return bytes;
}

std::string Pattern(std::size_t size) {
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; bytes.size() < size; ++i) {
        // Within a block of 251 the bytes repeat every 75; i / 251 shifts each new block by one,
        // so a lost or doubled stretch shows. Bytes 250 and 325 are 'I' (1750 % 75 = 25) and 'J'
        // (2276 % 75 = 26).
        auto byte = static_cast<char>('0' + (i * 7 + i / 251) % 75);  // '0'..'z': never 0x11 or 0x13
        bytes.push_back(byte);
    }
    return bytes;
}

}  // namespace kv::test
