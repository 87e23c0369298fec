// Terminal devices and pseudo-terminals through termios (any device path: a name containing '/'): the
// link of a port core (core.h) over a claimed descriptor in raw mode, every system call through the
// backend's replaceable table (syscalls.h).
//
// Choices made here:
// - The kernel does no flow control of its own (no IXON, IXOFF): the core does XON/XOFF by our queue
//   and the DCB's limits, and sees the two characters in its status.
// - Reads are made at once, no poll first: in raw mode with O_NONBLOCK a read with nothing waiting
//   fails with EAGAIN, and one whose far end is gone fails (EIO), so one system call tells both. A real
//   line that hangs up is seen by the poll (POLLHUP) and by the next write.
// - The kernel's output count (TIOCOUTQ) counts in cbOutQue, and the kernel holds at most one transmit
//   queue of ours (see core.cpp); a pty always reports 0, so it is never asked.
// - Close gives the device its settings back and its claim up; what could not leave in time is thrown
//   away first, or a real tty's close would wait for it (30 s). Only then: on a pty the bytes already
//   written wait in the far end's input, where TIOCOUTQ does not count them and TCOFLUSH would destroy
//   them.
// - A forked child's close only closes the child's descriptor (the flock and the settings belong to
//   the parent's open file).
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/comm/builtin.h"
#include "platform/comm/core.h"
#include "platform/comm/link.h"
#include "platform/comm/modetext.h"
#include "platform/comm/reasons.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/ttyclaim.h"
#include "platform/comm/ttysettings.h"

namespace kv::comm {
namespace {

constexpr const char* kHungUp = "the device hung up";

// Why a failed read or write lost the device.
std::string LostBy(int error) {
    if (error == EIO) return kHungUp;  // a pty whose far end closed, a line that hung up
    return std::string("the device failed (") + std::strerror(error) + ")";
}

class TtyLink final : public Link {
public:
    explicit TtyLink(const ClaimedDevice& claimed) : claimed_(claimed) {}

    // Keeps what the device had, to give it back at Release (and to EmergencyRestore), and switches it
    // to raw mode.
    int16_t Take() { return TakeLine(claimed_.fd, saved_); }

    int Descriptor() const override { return claimed_.fd; }

    ssize_t Read(std::size_t room) override {
        uint8_t chunk[4096];
        ssize_t total = 0;
        while (room > 0) {
            std::size_t asked = std::min(room, sizeof chunk);
            ssize_t got = sys::Read(claimed_.fd, chunk, asked);
            if (got < 0 && errno != EAGAIN) {
                host_->Lose(LostBy(errno));
                return -1;
            }
            if (got <= 0) break;  // nothing there: EAGAIN, or 0 in raw mode with VMIN 0
            host_->Received(chunk, static_cast<std::size_t>(got));
            total += got;
            room -= static_cast<std::size_t>(got);
            if (static_cast<std::size_t>(got) < asked) break;
        }
        return total;
    }

    void HungUp(short revents) override { host_->Lose(revents & POLLHUP ? kHungUp : "the device failed"); }

    ssize_t Write(const uint8_t* bytes, std::size_t count) override {
        ssize_t sent = sys::Write(claimed_.fd, bytes, count);
        if (sent >= 0) return sent;
        if (errno == EAGAIN) return 0;
        host_->Lose(LostBy(errno));
        return -1;
    }

    ssize_t WriteFlow(uint8_t character) override { return Write(&character, 1); }

    bool CountsUnsent() const override { return !claimed_.pty; }
    std::size_t Unsent() override {
        int kernel = 0;
        if (sys::Ioctl(claimed_.fd, TIOCOUTQ, &kernel) != 0 || kernel < 0) kernel = 0;
        return static_cast<std::size_t>(kernel);
    }
    bool BoundsUnsent() const override { return true; }

    const char* HandshakeRefusal() const override { return "termios cannot make"; }
    int16_t Apply(const DCB& dcb, bool* /*answered*/) override { return ApplyLine(claimed_.fd, claimed_.pty, dcb); }

    int16_t Purge(int16_t queue) override {
        return sys::Flush(claimed_.fd, queue == 0 ? TCOFLUSH : TCIFLUSH) == 0 ? 0 : -1;
    }

    void Release(bool drained) override {
        if (!drained) sys::Flush(claimed_.fd, TCOFLUSH);
        RestoreLine(claimed_.fd, saved_);
        ReleaseDevice(claimed_);
    }

    void ReleaseInChild() override { ForgetDevice(claimed_); }

private:
    ClaimedDevice claimed_;
    SavedLine saved_;
};

class TtyBackend final : public Backend {
public:
    bool Serves(const std::string& device) const override { return device.find('/') != std::string::npos; }

    int16_t Open(const std::string& device, uint16_t receiveQueue, uint16_t transmitQueue,
                 std::unique_ptr<Port>& port) override {
        ClaimedDevice claimed;
        int16_t code = ClaimDevice(device, claimed);
        if (code != 0) return code;
        std::unique_ptr<Port> opened;
        TtyLink* link = nullptr;
        try {
            auto made = std::make_unique<TtyLink>(claimed);
            link = made.get();
            opened = MakePort(std::move(made), receiveQueue, transmitQueue);
        } catch (const std::bad_alloc&) {
            ReleaseDevice(claimed);
            Explain("out of memory");
            return IE_MEMORY;
        }
        // From here the port owns the descriptor and the claim: closing it undoes every step.
        code = link->Take();
        if (code == 0) code = StartPort(*opened, DefaultDCB());
        if (code != 0) {
            bool passes = ExplanationPasses();
            std::string why = TakeExplanation();
            opened->Close();
            if (passes) ExplainPassing(why);
            else Explain(why);
            return code;
        }
        port = std::move(opened);
        return 0;
    }
};

}  // namespace

std::shared_ptr<Backend> MakeTtyBackend() { return std::make_shared<TtyBackend>(); }

}  // namespace kv::comm
