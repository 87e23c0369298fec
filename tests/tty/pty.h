// What the terminal tests stand on: a pseudo-terminal pair whose master side plays the far end of the
// line (it never changes the terminal settings, it only reads and writes), a fixture that opens the
// slave through the driver, and a hook into the driver's system-call table.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/syscalls.h"

namespace kv::test {

using std::chrono::milliseconds;

// Long enough for any pty delivery on a loaded machine; only a broken driver ever waits it out.
constexpr milliseconds kPatience{20000};
// How long the far end listens to be sure that nothing more comes.
constexpr milliseconds kQuiet{150};

class Pty {
public:
    Pty();  // check Ok()
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return master_ >= 0; }
    const std::string& Path() const { return path_; }
    int Master() const { return master_; }

    // Writes all of `bytes` from the far end, waiting for room.
    void Send(const std::string& bytes);
    // The same from a thread of its own (for more than the kernel holds); Join waits for it.
    void SendInBackground(std::string bytes);
    void Join();
    // What the far end receives: up to `count` bytes, waiting until they are all there or `wait` passed.
    std::string Receive(std::size_t count, milliseconds wait = kPatience);
    // Everything that arrives within `wait`.
    std::string ReceiveFor(milliseconds wait = kQuiet);
    void CloseMaster();

    // The slave's settings as the kernel holds them (a pty master answers for its slave).
    termios Settings() const;
    uint32_t Rate() const;

private:
    int master_ = -1;
    std::string path_;
    std::thread sender_;
};

// The kernel's termios2 view, from a file of its own (its header clashes with <termios.h>).
uint32_t KernelRate(int fd);
unsigned long KernelGetRateRequest();
void ForgeKernelRate(void* termios2, uint32_t rate);

// Replaces entries of the driver's system-call table for its lifetime; an empty hook is the real call.
// Meanwhile the ports' I/O runs inline, in the driver calls of the test's thread.
class SyscallHook {
public:
    SyscallHook();
    ~SyscallHook();
    SyscallHook(const SyscallHook&) = delete;
    SyscallHook& operator=(const SyscallHook&) = delete;

    std::function<int(const char*, int)> open;
    std::function<ssize_t(int, void*, size_t)> read;
    std::function<ssize_t(int, const void*, size_t)> write;
    std::function<int(int, unsigned long, void*)> ioctl;
    std::function<int(int, termios*)> tcgetattr;
    std::function<int(int, int)> flock;
    std::function<int(pollfd*, nfds_t, int)> poll;
    std::function<int(const char*, struct stat*)> stat;
    std::function<int(int, struct stat*)> fstat;

    static const kv::comm::sys::Table& Real() { return kv::comm::sys::SystemCalls(); }

private:
    kv::comm::sys::Table saved_;
    bool savedInline_;
};

// The ports' I/O inline, in the driver calls, for its lifetime: nothing moves between calls, so bytes
// the far end sends wait in the kernel until the next call.
class InlineIo {
public:
    InlineIo() : saved_(kv::comm::sys::InlineIo()) { kv::comm::sys::SetInlineIo(true); }
    ~InlineIo() { kv::comm::sys::SetInlineIo(saved_); }
    InlineIo(const InlineIo&) = delete;
    InlineIo& operator=(const InlineIo&) = delete;

private:
    bool saved_;
};

// The driver's counts after a GetCommError.
struct Counts {
    uint16_t error;
    uint16_t in;
    uint16_t out;
    uint8_t status;
};
Counts Status(int16_t id);

// Reads from an open port until `count` bytes came or kPatience passed.
std::string ReadFromPort(int16_t id, std::size_t count);

// Polls `done` until it holds or kPatience passed, a millisecond apart.
bool WaitFor(const std::function<bool()>& done, milliseconds wait = kPatience);

// A pseudo-terminal opened through the driver.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // OpenComm of the slave, then BuildCommDCB of "<path>:<settings>" and SetCommState; with `flow`
    // the XON/XOFF settings OpenMode makes (both directions, 0x11/0x13, limits 512 and 1024).
    int16_t OpenPort(const std::string& settings = "9600,n,8,1", bool flow = true);
    // The peer sends its XOFF, and port `id` is seen holding its output; false when it never is.
    bool PeerHolds(int16_t id);
    // SetCommState of "<path>:<settings>" on an open port.
    int16_t Configure(int16_t id, const std::string& settings, bool flow = true);
    // The DCB that BuildCommDCB makes of "<path>:<settings>", for the open port `id` (a test then
    // changes fields before SetCommState).
    DCB PortDCB(int16_t id, const std::string& settings = "9600,n,8,1");
    // Reads until `count` bytes came or nothing more arrives.
    std::string ReadAll(int16_t id, std::size_t count);

    Pty pty;
};

// Bytes 0..255 in order, and a long pattern without the two flow characters.
std::string AllBytes();
std::string Pattern(std::size_t size);

}  // namespace kv::test
