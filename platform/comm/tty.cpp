// Terminal devices and pseudo-terminals through termios: any device path (a name containing '/').
//
// A port works as an interrupt-driven driver does: its own I/O moves bytes between the descriptor and
// the driver's receive and transmit queues while the application is away, does XON/XOFF both ways as
// the DCB says and notices a hang-up. The driver calls work on the queues and make no system call on
// their fast path. All of the port's logic is one step function, Step, over the backend's system-call
// table: it reads what the device has (as far as the queue has room), sends what the peer is owed
// and what our transmit queue holds, and asks the kernel's output count. The port's I/O thread only
// waits and calls Step; with the I/O inline (tests), every driver call runs Step itself and nothing
// moves between calls.
//
// How the thread waits, and why the calls need no system call: after a step that moved bytes a caller
// will come back for (it wrote our queue out, or filled the receive queue), the thread watches the
// queues for a moment (Watch: a look at a counter the calls bump, no system call) before it sleeps in
// poll on the descriptor and a wake-up event. A call on a busy port so only changes the queues; only
// a call that finds the thread asleep, with something new for it, wakes it (one write of the event).
// The thread reads and writes the device with the port's lock let go, so no call ever waits for a
// system call either, and it writes the whole transmit queue at once, taken out of it, while the
// caller fills it again: a sender of small pieces costs the device one write per queue, not per
// piece.
//
// Choices made here:
// - cbOutQue counts the kernel's output queue too (TIOCOUTQ), asked after each write and at least
//   every millisecond while it is not 0; WriteComm takes only what fits into TransmitQueueSize less
//   that count, and Step never lets the kernel hold more than TransmitQueueSize, so after an XOFF
//   from the peer at most one queue of bytes still reaches it. A pty always reports 0, so it is never
//   asked.
// - A full receive queue stops reading: the kernel keeps the rest, nothing is lost. With fOutX a
//   little more is read past it (kBeyond, not counted in cbInQue), so that an XOFF behind the data
//   still holds our output.
// - Bytes put back (UngetCommChar) wait before the receive queue in their own reserve (PutBack), which
//   reading from the device never fills; they count in cbInQue and toward the XOFF limit. A put-back
//   takes the port's lock as every call does, so it never meets the I/O thread halfway through a
//   refill of the queue.
// - A device that went away (hang-up, far end of a pty closed, I/O error) reports CE_IOE on every
//   GetCommError from then on, not just once: the condition lasts. What was received stays readable;
//   what waited to be sent can never leave.
// - Close sends what is queued within a bounded time, stops and joins the I/O thread, and only then
//   gives the device its settings back and closes the descriptor.
// - A forked child never runs a port it inherited: a handler marks every port dead in the child, where
//   each call then fails as on a device gone, and closing one only closes the child's descriptor (the
//   flock and the settings belong to the parent's open file).
// - The I/O thread starts with every signal blocked, so signals reach the threads the host meant.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/comm/builtin.h"
#include "platform/comm/flow.h"
#include "platform/comm/modetext.h"
#include "platform/comm/putback.h"
#include "platform/comm/reasons.h"
#include "platform/comm/ring.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/ttyclaim.h"
#include "platform/comm/ttysettings.h"
#include "platform/user.h"

namespace kv::comm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Close waits this long at least for queued bytes to leave, and gives up when none has left for as
// long; it never waits longer than kCloseCap, whatever the rate.
constexpr milliseconds kCloseMinimum{500};
constexpr milliseconds kCloseCap{10000};
constexpr int kCloseSliceMs = 10;
// Read past a full receive queue with fOutX, to find the flow characters behind it.
constexpr std::size_t kBeyond = 4096;
// Room a reader must have made before reading that stopped for want of room goes on.
constexpr std::size_t kRefillRoom = 1024;
// How often the kernel's output count is asked while it is not 0.
constexpr int kOutCountMs = 1;
// After moving bytes for a caller who keeps feeding or draining the queues, the I/O thread watches them
// a moment before it sleeps: a caller that comes back within it needs no wake-up (a system call) and
// the thread no round through the scheduler. The moment adapts: it doubles while callers come back in
// time and halves while they do not, between these bounds, so that a port used now and then costs
// next to nothing and an idle one (whose thread moved nothing) nothing at all.
constexpr std::chrono::nanoseconds kWatchLongest{100000};
constexpr std::chrono::nanoseconds kWatchShortest{2000};
// See Receive.
constexpr std::chrono::nanoseconds kInputLook{20000};
// See Gather.
constexpr std::chrono::nanoseconds kGatherGap{2000};
constexpr std::chrono::nanoseconds kGatherLongest{20000};
// A caller whose GetCommError finds nothing new while the thread is at work watches for its answer as
// long at most before it sleeps.
constexpr std::chrono::nanoseconds kAnswerWatch{100000};

// How long a watcher keeps its CPU to itself; see Watch.
constexpr std::chrono::nanoseconds kWatchAlone{5000};

// A pause between two looks at a value another thread changes.
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The port's lock, taken without sleeping while the holder is about to let go (every holder keeps it
// for a few hundred nanoseconds, no system call inside on the busy path): a taker that slept would
// cost itself a futex wait, and the one letting go a futex wake.
void TakeLock(std::unique_lock<std::mutex>& lock) {
    for (int tries = 0; tries < 500; ++tries) {
        if (lock.try_lock()) return;
        Relax();
    }
    lock.lock();
}

class TtyPort;

// A count one thread bumps and another watches, on a cache line of its own: the watcher's looks then
// never take from the bumper the line that its other work (the queues, the lock) is on.
struct alignas(64) Counter {
    std::atomic<uint64_t> value{0};
};

// The terminal ports open now: to switch where their I/O runs, and to hold them still across fork.
// Lock order: this list, then a port's lock.
struct LivePorts {
    std::mutex mutex;
    std::vector<TtyPort*> ports;
    bool inlineIo = false;
};
LivePorts& Live();

// Bumped in a forked child: a port opened under another count is its parent's.
std::atomic<unsigned> forkCount{0};

class TtyPort final : public Port {
public:
    TtyPort(const ClaimedDevice& claimed, uint16_t receiveSize, uint16_t transmitSize)
        : claimed_(claimed),
          fd_(claimed.fd),
          generation_(forkCount.load()),
          rx_(receiveSize),
          beyond_(kBeyond),
          tx_(transmitSize),
          hand_(transmitSize) {}
    ~TtyPort() override { Close(); }

    // Keeps what the device had, to give it back at Close (and to EmergencyRestore), and switches it
    // to raw mode.
    int16_t Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        return TakeLine(fd_, saved_);
    }

    // SetCommState: the caller's settings, and from then on the device is read.
    int16_t Apply(const DCB& dcb) override {
        int16_t code = Configure(dcb);
        if (code == 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            Listen();
        }
        return code;
    }

    // The settings alone, as the open applies its defaults: nothing is read yet.
    int16_t Configure(const DCB& dcb) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_ || Dead()) return -1;
        if (dcb.XonChar == dcb.XoffChar) {
            Explain("XON and XOFF would be the same character");
            return -1;
        }
        int16_t code = ApplyLine(fd_, claimed_.pty, dcb);
        if (code != 0) return code;
        flow_.Configure(dcb);
        rate_ = dcb.BaudRate;
        frameBits_ = FrameBits(dcb);
        // A change of flow settings may owe the peer an XON now. Nothing is read here: an open that
        // the caller then gives up on leaves what the device sent for the next reader.
        AfterChange();
        return 0;
    }

    uint16_t Poll(COMSTAT& stat) override {
        std::unique_lock<std::mutex> lock = Locked();
        if (Dead()) return CE_IOE;
        Listen();
        if (!threadRunning_) Step();
        seenChanges_ = changes_.value;
        stat.cbInQue = static_cast<uint16_t>(Queued());
        stat.cbOutQue = static_cast<uint16_t>(std::min(Unsent(), tx_.Capacity()));
        stat.status = static_cast<uint8_t>((flow_.Held() ? CSTF_XOFFHOLD : 0) |
                                           (flow_.PeerStopped() ? CSTF_XOFFSENT : 0));
        uint16_t errors = errors_ | (gone_ ? CE_IOE : 0);
        errors_ = 0;
        return errors;
    }

    int16_t Read(uint8_t* buffer, int16_t count) override {
        std::unique_lock<std::mutex> lock = Locked();
        if (closed_ || Dead() || count < 0) return -1;
        auto wanted = static_cast<std::size_t>(count);
        Listen();
        if (!threadRunning_ && Queued() < wanted) Step();  // the queue may hold all of it already
        std::size_t back = putBack_.Take(buffer, wanted);
        auto taken = static_cast<int16_t>(back + rx_.Take(buffer + back, wanted - back));
        Refill();
        AfterChange();  // the room just made may owe the peer an XON, or let reading go on
        if (taken == 0 && count > 0 && gone_) return -1;
        return taken;
    }

    int16_t Unget(uint8_t byte) override {
        std::unique_lock<std::mutex> lock = Locked();
        if (closed_ || Dead()) return -1;
        if (!putBack_.Push(byte)) return -2;
        AfterChange();  // the queue may now be past the XOFF limit
        return 0;
    }

    int16_t Write(const uint8_t* bytes, int16_t count) override {
        std::unique_lock<std::mutex> lock = Locked();
        if (closed_ || Dead() || count < 0) return -1;
        Listen();
        if (!threadRunning_) Step();  // an XOFF that has arrived holds these bytes; what can leave makes room
        if (gone_) return -1;
        std::size_t room = tx_.Capacity() - std::min(Unsent(), tx_.Capacity());
        auto taken = static_cast<int16_t>(std::min<std::size_t>(room, static_cast<std::size_t>(count)));
        tx_.Append(bytes, static_cast<std::size_t>(taken));
        AfterChange();
        return gone_ ? -1 : taken;
    }

    int16_t Flush(int16_t queue) override {
        std::unique_lock<std::mutex> lock = Locked();
        if (closed_ || Dead()) return -1;
        if (queue == 0) {
            AwaitThreadIo(lock);
            tx_.Clear();
            inHand_ = 0;
            if (gone_) return 0;
            int result = sys::Flush(fd_, TCOFLUSH);
            if (result == 0) kernelOut_ = 0;  // the kernel's output is gone too
            wroteSinceAsked_ = true;          // and its count is asked again
            AfterChange();
            return result == 0 ? 0 : -1;
        }
        if (queue != 1) return -1;
        AwaitThreadIo(lock);
        rx_.Clear();
        putBack_.Clear();
        beyond_.Clear();
        if (gone_) return 0;
        DiscardInput();
        int result = sys::Flush(fd_, TCIFLUSH);
        AfterChange();  // an empty queue owes the peer an XON if we had stopped it
        return result == 0 ? 0 : -1;
    }

    int16_t Close() override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return 0;
        if (Dead()) {
            closed_ = true;
            // The parent's port: its thread does not exist here, and its flock and settings are not
            // ours to undo.
            threadRunning_ = false;
            if (wake_ >= 0) ::close(wake_);
            lock.unlock();
            Forget();
            ForgetDevice(claimed_);
            return 0;
        }
        // What could not leave in time is thrown away, or a real tty's close would wait for it (30 s).
        // Only then: on a pty the bytes already written wait in the far end's input, where TIOCOUTQ
        // does not count them and TCOFLUSH would destroy them.
        bool drained = gone_ || Drain(lock);
        StopThread(lock);
        closed_ = true;
        if (!gone_ && !drained) sys::Flush(fd_, TCOFLUSH);
        RestoreLine(fd_, saved_);
        lock.unlock();
        Forget();
        ReleaseDevice(claimed_);
        return 0;
    }

    void Idle(uint32_t microseconds) override {
        // A wait of the device's own: a test clock that stands in for time is told it passed.
        if (!WaitForChange(microseconds)) CurrentClock().Waited(microseconds);
    }

    std::string Trouble() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return trouble_;
    }

private:
    // Waits up to `microseconds` for the port to have something to show; false when the wait ran out.
    bool WaitForChange(uint32_t microseconds) {
        std::unique_lock<std::mutex> lock = Locked();
        if (closed_) return true;
        int ms = static_cast<int>(std::min<uint32_t>((microseconds + 999) / 1000, 60000));
        if (Dead()) {
            sys::Poll(nullptr, 0, ms);
            return false;
        }
        if (threadRunning_) {
            AfterChange(true);
            // The I/O tells of every change; a change since the caller last looked returns at once. While
            // the thread is at work its answer is a moment away: watched for, not slept for.
            if (!asleep_ && Watch(lock, [this, seen = seenChanges_] {
                    return changes_.value.load(std::memory_order_acquire) != seen;
                }, kAnswerWatch)) {
                return true;
            }
            if (changes_.value != seenChanges_ || closed_) return true;
            ++waiters_;
            bool changed = changed_.wait_for(lock, std::chrono::microseconds(microseconds),
                                             [this] { return changes_.value != seenChanges_ || closed_; });
            --waiters_;
            return changed;
        }
        if (gone_) {
            // A hung-up descriptor is always "ready"; waiting on it would not wait at all.
            sys::Poll(nullptr, 0, ms);
            return false;
        }
        pollfd wait{fd_, Waiting().events, 0};
        int ready = sys::Poll(&wait, 1, ms);
        if (ready > 0 && (wait.revents & (POLLHUP | POLLERR | POLLNVAL))) Lost(wait.revents);
        return ready != 0;
    }

public:
    // Where the I/O runs: on the port's thread, or inline in the driver calls. Called with the list of
    // live ports locked.
    int16_t StartThread() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (threadRunning_ || closed_ || Dead()) return 0;
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return IE_MEMORY;
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        int failed = pthread_create(&thread_, nullptr, &TtyPort::Run, this);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (failed != 0) {
            ::close(wake_);
            wake_ = -1;
            return IE_MEMORY;
        }
        threadRunning_ = true;
        return 0;
    }

    void Park() {
        std::unique_lock<std::mutex> lock(mutex_);
        StopThread(lock);
    }

    // Fork: held still in the parent while it forks, so that the child's copy is whole.
    void Hold() { mutex_.lock(); }
    void Unhold() { mutex_.unlock(); }

private:
    struct Wait {
        short events;   // for the descriptor; 0 with `watch` false: the descriptor is not watched
        int timeoutMs;  // -1: until woken
        bool watch;
    };

    // What the I/O has done, to tell waiters of a change: bytes moved each way count, not the fill of
    // the queues, which a caller's change and the I/O's answer to it can bring back where they were.
    struct Snapshot {
        uint64_t received, sent;
        std::size_t kernel;
        bool held, stopped, gone;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot Snap() const {
        return {received_, sent_, kernelOut_, flow_.Held(), flow_.PeerStopped(), gone_};
    }

    bool Dead() const { return generation_ != forkCount.load(std::memory_order_relaxed); }

    // ----- The step: all the port's I/O, with the lock held -----

    // `lock`: the I/O thread's, let go during a write of the transmit queue (inline: null).
    Wait Step(std::unique_lock<std::mutex>* lock = nullptr) {
        Receive(lock);
        if (lock != nullptr) Gather(*lock);
        Transmit(lock);
        AskKernelOut();
        return Waiting();
    }

    // What the next step waits for: input while there is room for it, output while something may
    // leave, and the kernel's output count while it is not 0.
    Wait Waiting() const {
        if (closed_ || gone_) return {0, -1, false};
        short events = 0;
        if (RoomToRead() > 0) events |= POLLIN;
        if (OwedToPeer() >= 0 || ((!tx_.Empty() || inHand_ > 0) && !flow_.Held() && KernelRoom() > 0)) events |= POLLOUT;
        return {events, kernelOut_ > 0 ? kOutCountMs : -1, true};
    }

    void Receive(std::unique_lock<std::mutex>* lock = nullptr) {
        if (closed_ || gone_) return;
        // Read at once, no poll first: in raw mode with O_NONBLOCK a read with nothing waiting fails
        // with EAGAIN, and one whose far end is gone fails (EIO), so one system call tells both. A
        // real line that hangs up is seen by the poll (POLLHUP) and by the next write.
        Refill();
        // The I/O thread at work between two waits in poll looks again at a device that had nothing
        // only after kInputLook (an empty look costs a third of a write of the whole queue, and would
        // come before every write of a busy sender); a poll that saw input makes the next look come at
        // once. An XOFF from the peer still holds our output within that time.
        if (lock != nullptr && lookedEmpty_ && SteadyClock::now() - lastLook_ < kInputLook) return;
        lookedEmpty_ = false;
        uint8_t chunk[4096];
        while (RoomToRead() > 0) {
            std::size_t asked = std::min(RoomToRead(), sizeof chunk);
            ssize_t got = Unlocked(lock, [&] { return sys::Read(fd_, chunk, asked); });
            if (closed_) return;
            if (got < 0 && errno != EAGAIN) {
                Lose(LostBy(errno));
                break;
            }
            if (got <= 0) {  // nothing there: EAGAIN, or 0 in raw mode with VMIN 0
                if (lock != nullptr) {
                    lookedEmpty_ = true;
                    lastLook_ = SteadyClock::now();
                }
                break;
            }
            received_ += static_cast<uint64_t>(got);
            flow_.Receive(chunk, static_cast<std::size_t>(got),
                          [this](const uint8_t* data, std::size_t count) { Store(data, count); });
            if (static_cast<std::size_t>(got) < asked) break;
            if (RoomToRead() == 0) moved_ = true;  // stopped for want of room: a reader will make some
        }
    }

    // Data in arrival order: into the receive queue while it has room and nothing waits beyond it,
    // the rest beyond it (never more than RoomToRead allowed).
    void Store(const uint8_t* bytes, std::size_t count) {
        std::size_t queued = beyond_.Empty() ? std::min(count, rx_.Free()) : 0;
        rx_.Append(bytes, queued);
        beyond_.Append(bytes + queued, std::min(count - queued, beyond_.Free()));
    }

    // Bytes read past a full queue move into it as it makes room, oldest first.
    void Refill() { beyond_.MoveTo(rx_, beyond_.Size()); }

    // How much one look at the device may read: the queue's room, and with fOutX the room beyond it.
    std::size_t RoomToRead() const {
        if (!listening_) return 0;
        std::size_t room = rx_.Free();
        if (flow_.OutX()) room += beyond_.Free();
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
            flow_.Discard(chunk, static_cast<std::size_t>(got));
        }
    }

    // What cbOutQue counts: our queue, what a write of the thread left in its hand, and the kernel's.
    std::size_t Unsent() const { return tx_.Size() + inHand_ + kernelOut_; }

    // What a reader will get: the bytes put back, then the receive queue.
    std::size_t Queued() const { return putBack_.Size() + rx_.Size(); }

    int OwedToPeer() const { return flow_.Owed(Queued(), rx_.Capacity()); }

    // Room in the kernel's output queue that we allow ourselves: one transmit queue in all.
    std::size_t KernelRoom() const { return tx_.Capacity() - std::min(kernelOut_, tx_.Capacity()); }

    void Transmit(std::unique_lock<std::mutex>* lock = nullptr) {
        if (closed_ || gone_ || Ending()) return;
        // What we owe the peer about our receive queue goes first, held or not.
        int owed = OwedToPeer();
        if (owed >= 0) {
            auto signal = static_cast<uint8_t>(owed);
            ssize_t sent = sys::Write(fd_, &signal, 1);
            wroteSinceAsked_ = true;
            if (sent == 1) {
                flow_.Sent(signal);
            } else if (sent < 0 && errno != EAGAIN) {
                Lose(LostBy(errno));
                return;
            }
        }
        TransmitQueue(lock);
    }

    // The queue's bytes go out in one write of all of them (as many as the kernel may get), taken out
    // of the queue first: the I/O thread writes them with the lock let go, so that a caller fills the
    // queue again meanwhile and the next write follows at once. Bytes under way are the kernel's: in
    // kernelOut_ from the start on a terminal (a pty's kernel queue is never counted), and Close waits
    // for them. What the device does not take stays in hand, first in line, and counts as ours again.
    void TransmitQueue(std::unique_lock<std::mutex>* lock) {
        while (!flow_.Held() && !closed_ && !gone_ && !Ending()) {
            if (inHand_ == 0) {
                std::size_t run = std::min(tx_.Size(), KernelRoom());
                if (run == 0) return;
                handAt_ = 0;
                inHand_ = tx_.Take(hand_.data(), run);
            }
            std::size_t run = inHand_;
            const uint8_t* from = hand_.data() + handAt_;
            if (!claimed_.pty) kernelOut_ += run;  // until the kernel says
            flying_ = run;
            inHand_ = 0;
            // The queue as it is now is what this step answered: a caller's change from here asks for
            // another.
            answered_ = pokes_.value.load(std::memory_order_relaxed);
            ssize_t sent = Unlocked(lock, [&] { return sys::Write(fd_, from, run); });
            int error = errno;
            wroteSinceAsked_ = true;
            std::size_t took = sent > 0 ? static_cast<std::size_t>(sent) : 0;
            if (!claimed_.pty) kernelOut_ -= std::min(kernelOut_, run - took);
            flying_ = 0;
            sent_ += took;
            if (took > 0) moved_ = true;
            if (took < run) {
                handAt_ += took;
                inHand_ = run - took;
            }
            if (sent < 0 && error != EAGAIN) {
                Lose(LostBy(error));
                return;
            }
            if (took < run) return;
        }
    }

    // The kernel's output count, asked only when it can have changed: the kernel's queue grows only
    // by our writes, so after an answer of 0 and no write since, it is still 0.
    void AskKernelOut() {
        if (gone_ || claimed_.pty) {
            kernelOut_ = 0;
        } else if (wroteSinceAsked_ || kernelOut_ > 0) {
            int kernel = 0;
            if (sys::Ioctl(fd_, TIOCOUTQ, &kernel) != 0 || kernel < 0) kernel = 0;
            kernelOut_ = static_cast<std::size_t>(kernel);
            wroteSinceAsked_ = false;
        }
    }

    static constexpr const char* kHungUp = "the device hung up";

    // Why a failed read or write lost the device.
    static std::string LostBy(int error) {
        if (error == EIO) return kHungUp;  // a pty whose far end closed, a line that hung up
        return std::string("the device failed (") + std::strerror(error) + ")";
    }
    // A poll that found the device hung up or failed.
    void Lost(short revents) { Lose(revents & POLLHUP ? kHungUp : "the device failed"); }

    void Lose(std::string why) {
        if (!gone_) trouble_ = std::move(why);
        gone_ = true;
        errors_ |= CE_IOE;
        tx_.Clear();
        inHand_ = 0;
        kernelOut_ = 0;
    }

    // ----- The I/O thread -----

    static void* Run(void* self) {
        static_cast<TtyPort*>(self)->Loop();
        return nullptr;
    }

    void Loop() {
        std::unique_lock<std::mutex> lock = Locked();
        while (!stop_) {
            answered_ = pokes_.value.load(std::memory_order_relaxed);
            moved_ = false;
            Wait wait = Step(&lock);
            uint64_t seen = answered_;
            Publish();
            if (stop_) break;
            if (moved_) {
                // A caller who keeps feeding or draining the queues is likely back within moments.
                bool back = Watch(lock, [this, seen] { return pokes_.value.load(std::memory_order_acquire) != seen; },
                                  watchFor_);
                back = back || pokes_.value.load(std::memory_order_relaxed) != seen;
                watchFor_ = back ? std::min(watchFor_ * 2, kWatchLongest) : std::max(watchFor_ / 2, kWatchShortest);
                if (back || stop_) continue;
                wait = Waiting();
            }
            asleep_ = true;
            asleepFor_ = wait.events;
            asleepTimeout_ = wait.timeoutMs;
            wakeSent_ = false;
            lock.unlock();
            pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, wait.events, 0}};
            int ready = sys::Poll(fds, wait.watch ? 2 : 1, wait.timeoutMs);
            if (ready < 0) {
                // poll itself failed (out of memory): wait a moment rather than spin.
                timespec pause{0, 1000000};
                nanosleep(&pause, nullptr);
            }
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                uint64_t count = 0;
                ssize_t got = ::read(wake_, &count, sizeof count);
                (void)got;
            }
            lock.lock();
            asleep_ = false;
            if (ready > 0 && wait.watch && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) Lost(fds[1].revents);
            if (ready > 0 && wait.watch && fds[1].revents != 0) lookedEmpty_ = false;
        }
        Publish();
    }

    // The I/O thread reads and writes the device with the lock let go (`lock` not null), so that a caller
    // is never held up by a system call: only the thread moves bytes between the device and the queues,
    // and a caller's change to them (append, take, put back) leaves the run under way alone. A flush
    // waits until the call is back (AwaitThreadIo); while one waits, the thread keeps the lock.
    template <class Call>
    ssize_t Unlocked(std::unique_lock<std::mutex>* lock, Call call) {
        if (lock == nullptr || ioWaiters_ > 0) return call();
        ioBusy_ = true;
        lock->unlock();
        ssize_t result = call();
        int error = errno;
        TakeLock(*lock);
        ioBusy_ = false;
        if (ioWaiters_ > 0) ioDone_.notify_all();
        errno = error;
        return result;
    }

    void AwaitThreadIo(std::unique_lock<std::mutex>& lock) {
        ++ioWaiters_;
        ioDone_.wait(lock, [this] { return !ioBusy_; });
        --ioWaiters_;
    }

    // A caller feeding the transmit queue piece by piece is let fill it before the write: one write of
    // the whole queue costs the device about as much as one of a piece. It waits as long as pieces keep
    // coming, each within kGatherGap of the one before, and kGatherLongest at most.
    void Gather(std::unique_lock<std::mutex>& lock) {
        auto until = SteadyClock::now() + kGatherLongest;
        while (!stop_ && !tx_.Empty() && tx_.Free() > 0 && !flow_.Held() && KernelRoom() > tx_.Size()) {
            uint64_t seen = pokes_.value.load(std::memory_order_relaxed);
            if (!Watch(lock, [this, seen] { return pokes_.value.load(std::memory_order_acquire) != seen; }, kGatherGap))
                return;
            if (SteadyClock::now() >= until) return;
        }
    }

    // Lets go of the lock and watches, without a system call, until `done` or for `longest` at most;
    // takes the lock again. Whether `done` came. Past kWatchAlone the watcher lets other threads have
    // its CPU between looks (sched_yield): where there are fewer CPUs than busy threads, the one it
    // waits for may need it.
    template <class Done>
    bool Watch(std::unique_lock<std::mutex>& lock, Done done, std::chrono::nanoseconds longest) {
        if (done()) return true;
        lock.unlock();
        auto start = SteadyClock::now();
        auto until = start + longest;
        bool came = false;
        while (!came) {
            for (int look = 0; look < 32 && !came; ++look) {
                came = done();
                if (!came) Relax();
            }
            if (came) break;
            auto now = SteadyClock::now();
            if (now >= until) break;
            if (now - start >= kWatchAlone) sched_yield();
        }
        TakeLock(lock);
        return came;
    }

    std::unique_lock<std::mutex> Locked() {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        TakeLock(lock);
        return lock;
    }

    // Tells the callers waiting for a change that there was one.
    void Publish() {
        Snapshot now = Snap();
        if (now == published_) return;
        published_ = now;
        changes_.value.store(changes_.value.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (waiters_ > 0) changed_.notify_all();
    }

    // After a driver call changed the queues or the settings: inline, what may leave now leaves. With
    // the I/O thread, the call only tells it (no system call): a thread at work or watching the queues
    // takes the change up by itself; one asleep in poll is woken, but only when the change leaves it
    // something new to wait for (output to send, input there is room for again, an earlier look at the
    // kernel's output count). Reading that stopped for want of room goes on once a good piece of room
    // has been made, so that a reader taking small bits costs one wake-up per piece, not per bit.
    // `waiting`: the caller is about to wait for the I/O (no change of its own), so reading that stopped
    // goes on whatever room there is.
    // The device is read from the caller's first use of the port on: until then what it sent stays
    // in the kernel, so an open that the caller gives up on (settings refused) takes nothing from
    // the next reader.
    void Listen() {
        if (listening_) return;
        listening_ = true;
        AfterChange();
    }

    void AfterChange(bool waiting = false) {
        if (!threadRunning_) {
            Transmit();
            return;
        }
        if (!waiting) pokes_.value.store(pokes_.value.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (!asleep_ || wakeSent_) return;
        bool reading = (asleepFor_ & POLLIN) != 0;
        bool roomEnough = RoomToRead() >= std::min(kRefillRoom, rx_.Capacity()) || rx_.Empty() ||
                          (waiting && RoomToRead() > 0);
        Wait wait = Waiting();
        if (!reading && !roomEnough) wait.events = static_cast<short>(wait.events & ~POLLIN);
        bool sooner = wait.timeoutMs >= 0 && (asleepTimeout_ < 0 || wait.timeoutMs < asleepTimeout_);
        if ((wait.events & ~asleepFor_) == 0 && !sooner) return;
        uint64_t one = 1;
        ssize_t put = sys::Write(wake_, &one, sizeof one);
        (void)put;
        wakeSent_ = true;
    }

    void StopThread(std::unique_lock<std::mutex>& lock) {
        if (!threadRunning_) return;
        stop_ = true;
        pokes_.value.store(pokes_.value.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        uint64_t one = 1;
        ssize_t put = ::write(wake_, &one, sizeof one);
        (void)put;
        lock.unlock();
        pthread_join(thread_, nullptr);
        lock.lock();
        threadRunning_ = false;
        stop_ = false;
        ::close(wake_);
        wake_ = -1;
    }

    // Close: queued bytes get the time the line needs for them (twice over), at least kCloseMinimum,
    // at most kCloseCap, and no more once nothing has left for kCloseMinimum (an XOFF that no XON
    // follows). True when everything has left.
    bool Drain(std::unique_lock<std::mutex>& lock) {
        auto start = SteadyClock::now();
        auto lastProgress = start;
        if (!threadRunning_) AskKernelOut();
        std::size_t left = Unsent() + flying_;
        if (left == 0) return true;  // nothing to send: the device is not even read
        auto lineTime = milliseconds(static_cast<int64_t>(left) * frameBits_ * 1000 / std::max<uint32_t>(rate_, 1));
        auto budget = std::clamp(2 * lineTime + milliseconds(100), kCloseMinimum, kCloseCap);
        while (!gone_) {
            if (!threadRunning_) Step();
            std::size_t now = Unsent() + flying_;
            if (now == 0) return true;
            auto time = SteadyClock::now();
            if (now < left) {
                left = now;
                lastProgress = time;
            }
            if (time - start >= budget || time - lastProgress >= kCloseMinimum) return false;
            if (threadRunning_) {
                ++waiters_;
                changed_.wait_for(lock, milliseconds(kCloseSliceMs));
                --waiters_;
            } else {
                pollfd wait{fd_, Waiting().events, 0};
                sys::Poll(&wait, 1, kCloseSliceMs);
            }
        }
        return false;
    }

    void Forget();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ClaimedDevice claimed_;
    int fd_;
    unsigned generation_;
    SavedLine saved_;
    bool closed_ = false;
    bool gone_ = false;
    bool listening_ = false;  // see Listen
    std::string trouble_;  // why the device was lost
    uint16_t errors_ = 0;

    Ring rx_;
    PutBack putBack_;
    Ring beyond_;  // read past a full receive queue (with fOutX only), not yet counted in cbInQue
    Ring tx_;
    uint64_t received_ = 0;        // bytes read from the device, ever
    uint64_t sent_ = 0;            // bytes of the transmit queue written to it, ever
    std::size_t kernelOut_ = 0;    // the kernel's output queue at the last ask, plus what we wrote since
    bool wroteSinceAsked_ = true;  // a write since then, or never asked
    SoftwareFlow flow_;
    uint32_t rate_ = 9600;
    int frameBits_ = 10;

    // The thread and how it is woken.
    pthread_t thread_{};
    bool threadRunning_ = false;
    bool stop_ = false;
    int wake_ = -1;           // an eventfd the thread polls beside the device
    bool asleep_ = false;     // the thread waits in poll
    short asleepFor_ = 0;     // for these events of the device
    int asleepTimeout_ = -1;  // and this long
    bool wakeSent_ = false;
    std::vector<uint8_t> hand_;  // the thread's write under way, or what the device left of it
    std::size_t handAt_ = 0;
    std::size_t inHand_ = 0;     // bytes left by a write, not yet sent (counted in cbOutQue)
    std::size_t flying_ = 0;     // bytes of the write under way (not counted in our queue), for Close
    uint64_t answered_ = 0;   // the callers' changes the thread's step has seen
    bool moved_ = false;      // the thread's step moved bytes a caller will come back for
    Counter pokes_;  // changes callers made, for a thread watching the queues
    std::chrono::nanoseconds watchFor_ = kWatchLongest;
    bool lookedEmpty_ = false;  // the thread's last read found nothing, at lastLook_
    SteadyClock::time_point lastLook_{};
    bool ioBusy_ = false;     // the thread reads or writes the device, the lock let go
    std::condition_variable ioDone_;
    int ioWaiters_ = 0;
    // Changes the I/O made, for callers waiting on one.
    Snapshot published_{};
    Counter changes_;
    uint64_t seenChanges_ = 0;  // at the caller's last GetCommError
    int waiters_ = 0;
};

void HoldAll() {
    LivePorts& live = Live();
    live.mutex.lock();
    for (TtyPort* port : live.ports) port->Hold();
}

void UnholdAll() {
    LivePorts& live = Live();
    for (TtyPort* port : live.ports) port->Unhold();
    live.mutex.unlock();
}

void UnholdAllInChild() {
    forkCount.fetch_add(1);
    UnholdAll();
}

LivePorts& Live() {
    // Never destroyed: ports closed at exit still find it.
    static LivePorts* live = [] {
        auto* made = new LivePorts;
        pthread_atfork(HoldAll, UnholdAll, UnholdAllInChild);
        return made;
    }();
    return *live;
}

void TtyPort::Forget() {
    LivePorts& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.ports.erase(std::remove(live.ports.begin(), live.ports.end(), this), live.ports.end());
}

class TtyBackend final : public Backend {
public:
    bool Serves(const std::string& device) const override { return device.find('/') != std::string::npos; }

    int16_t Open(const std::string& device, uint16_t receiveQueue, uint16_t transmitQueue,
                 std::unique_ptr<Port>& port) override {
        ClaimedDevice claimed;
        int16_t code = ClaimDevice(device, claimed);
        if (code != 0) return code;
        std::unique_ptr<TtyPort> opened;
        try {
            opened = std::make_unique<TtyPort>(claimed, receiveQueue, transmitQueue);
        } catch (const std::bad_alloc&) {
            ReleaseDevice(claimed);
            Explain("out of memory");
            return IE_MEMORY;
        }
        // From here the port owns the descriptor and the claim: closing it undoes every step.
        code = opened->Start();
        if (code == 0) {
            code = opened->Configure(DefaultDCB());
            if (code != 0) Explain("the default settings 9600,n,8,1 do not take: " + TakeExplanation());
            if (code != 0 && code != IE_BAUDRATE && code != IE_BYTESIZE) code = IE_DEFAULT;
        }
        if (code == 0) {
            LivePorts& live = Live();
            std::lock_guard<std::mutex> lock(live.mutex);
            live.ports.push_back(opened.get());
            if (!live.inlineIo) code = opened->StartThread();
            if (code != 0) Explain("out of resources (the port's I/O thread cannot start)");
        }
        if (code != 0) {
            opened->Close();
            return code;
        }
        port = std::move(opened);
        return 0;
    }
};

}  // namespace

std::shared_ptr<Backend> MakeTtyBackend() { return std::make_shared<TtyBackend>(); }

namespace sys {

void SetInlineIo(bool inlineIo) {
    LivePorts& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.inlineIo = inlineIo;
    for (TtyPort* port : live.ports) {
        if (inlineIo) {
            port->Park();
        } else {
            port->StartThread();
        }
    }
}

bool InlineIo() {
    LivePorts& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.inlineIo;
}

}  // namespace sys

}  // namespace kv::comm
