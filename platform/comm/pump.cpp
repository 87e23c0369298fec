// The port core's pump (coreport.h): how a port moves its bytes, as an interrupt-driven driver does.
// An I/O thread waits in poll() on the link's descriptor and on an eventfd that the calls write to
// when they leave it something new to wait for, and runs one step (read what the device has into the
// receive queue, within a budget; send what is owed) whenever either has something. Everything runs
// under the port's lock, which the thread lets go only to wait. With the I/O inline (tests,
// sys::SetInlineIo), every call runs the step itself and nothing moves between calls; the waits are
// the same code either way (AwaitIo).
//
// Choices made here:
// - One step reads at most kReadBudget bytes off the device, whatever they carry: a device whose bytes
//   carry no data (a telnet server's NOPs, an endless subnegotiation, an option storm) never keeps
//   the port's lock for longer than one budget's work, and what the bytes owe the device (answers)
//   goes out before the next step reads on.
// - The device's unsent count is asked after each write and while it is not 0, at first every
//   millisecond and, while it does not change (a peer that holds the line), less and less often, up to
//   kUnsentLongestMs.
// - A caller that waits for its port (Wait, and the waits for an answer or a drain) sleeps in poll()
//   on an eventfd of its own, which Notify writes after every step that moved something (bytes in,
//   room out, a flow character, a hang-up), and on the device itself for input while there is room:
//   a byte that arrives wakes the waiter directly, which reads it itself, one hand-over from the
//   device to the caller instead of two (the thread's, then the caller's). A caller about to wait
//   takes what the device has when the thread does not watch it for input. A hung-up port has
//   nothing more to wake a caller: it waits on its deadline.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/comm/coreport.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/ttysettings.h"
#include "platform/user.h"

namespace kv::comm {

using std::chrono::milliseconds;

// ----- What the link tells -----

void Core::Received(const uint8_t* bytes, std::size_t count) {
    if (discarding_) {
        flow_.Discard(bytes, count);
        return;
    }
    flow_.Receive(bytes, count, [this](const uint8_t* run, std::size_t length) {
        if (rx_.Store(run, length) < length) errors_ |= CE_RXOVER;  // only while an open reads on
    });
}

bool Core::AwaitDevice(const std::function<bool()>& done, milliseconds limit) {
    WakeIoForNewWork(false);
    // The caller's lock is the one the I/O needs: it is let go while waiting.
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    bool came = AwaitIo(lock, SteadyClock::now() + limit, done);
    lock.release();
    return came;
}

void Core::Lose(std::string why) {
    if (gone_) return;
    gone_ = true;
    trouble_ = std::move(why);
    errors_ |= CE_IOE;
    tx_.Clear();
    unsent_ = 0;
    ++generation_;
    Notify();
}

// ----- The step -----

void Core::Step() {
    uint64_t before = generation_;
    Receive();
    Transmit();
    AskUnsent();
    if (generation_ != before) Notify();
}

short Core::Waiting() const {
    if (closed_ || gone_) return 0;
    short events = 0;
    if (RoomToRead() > 0) events |= POLLIN;
    if (Ending()) return events;  // nothing more goes out
    bool data = !tx_.Empty() && !flow_.Held() && !HoldsOutput() && DeviceRoom() > 0;
    if (OwnLeft() > 0 || OwedToPeer() >= 0 || data) events |= POLLOUT;
    return events;
}

// Reads what the device has, within the room and within kReadBudget bytes off the device; what is
// left is the next step's.
void Core::Receive() {
    if (closed_ || gone_) return;
    rx_.Refill();
    std::size_t budget = kReadBudget;
    while (RoomToRead() > 0 && budget > 0) {
        bool overflowing = Overflowing();
        std::size_t asked = std::min(RoomToRead(), budget);
        ssize_t got = link_->Read(asked);
        if (got < 0 || gone_) return;
        if (got == 0) {
            if (hungUp_) link_->HungUp(hungUp_);
            return;
        }
        ++generation_;
        budget -= std::min(budget, static_cast<std::size_t>(got));
        // Reading on to drop: one read a step, so that the open waiting for its answer gets its turn
        // at the lock.
        if (overflowing || static_cast<std::size_t>(got) < asked) return;
    }
}

// FlushComm of the receive queue: what the device holds is read and dropped, its flow characters
// still counted. Bounded: a peer that never stops sending leaves the rest to the link's purge.
void Core::DiscardInput() {
    discarding_ = true;
    for (int reads = 0; reads < kDiscardReads && !gone_; ++reads) {
        if (link_->Read(16384) <= 0) break;
    }
    discarding_ = false;
}

// A caller's part of the input: what waits beyond the queue moves in, and while the I/O thread does
// not watch the device for input (the queue was full when it went to wait), a reader that has taken
// the queue down to half reads what the device has itself rather than wake the thread to do it: a
// reader that keeps up with a fast device costs one read of the device per half queue.
void Core::TakeInput() {
    rx_.Refill();
    if (running_ && !(waiting_ & POLLIN) && rx_.HalfEmpty()) {
        uint64_t before = generation_;
        Receive();
        if (generation_ != before) Notify();
    }
}

void Core::Transmit() {
    if (closed_ || gone_ || orphan_ || Ending()) return;
    if (!SendOwn() || gone_) return;
    // What we owe the peer about our receive queue goes first, held or not.
    int owed = OwedToPeer();
    if (owed >= 0) {
        auto signal = static_cast<uint8_t>(owed);
        ssize_t sent = link_->WriteFlow(signal);
        if (sent <= 0) return;
        flow_.Sent(signal);
        wroteSinceAsked_ = true;
        ++generation_;
    }
    while (!tx_.Empty() && !flow_.Held() && !HoldsOutput() && !gone_) {
        std::size_t run = 0;
        const uint8_t* from = tx_.Front(run);
        run = std::min(run, DeviceRoom());
        if (run == 0) return;
        ssize_t sent = link_->Write(from, run);
        if (sent < 0) return;
        auto took = static_cast<std::size_t>(sent);
        tx_.Drop(took);
        if (took > 0) {
            ++generation_;
            wroteSinceAsked_ = true;
            if (link_->CountsUnsent()) unsent_ += took;  // until the device says
        }
        if (took < run) return;
    }
}

// The device's unsent count, asked only when it can have changed: it grows only by our writes, so
// after an answer of 0 and no write since, it is still 0.
void Core::AskUnsent() {
    if (gone_ || !link_->CountsUnsent()) {
        unsent_ = 0;
        return;
    }
    if (!wroteSinceAsked_ && unsent_ == 0) return;
    std::size_t now = link_->Unsent();
    if (now != unsent_) {
        ++generation_;
        unsentPatienceMs_ = 1;
    } else if (!wroteSinceAsked_) {
        unsentPatienceMs_ = std::min(unsentPatienceMs_ * 2, kUnsentLongestMs);
    }
    unsent_ = now;
    wroteSinceAsked_ = false;
}

// ----- Waking the thread -----

void Core::SendOrWakeIo() {
    if (!running_) {
        Transmit();
        return;
    }
    WakeIoForNewWork(false);
}

void Core::WakeIoForNewWork(bool callerWaits) {
    if (gone_ || !running_) return;
    short wanted = Waiting();
    // Reading that stopped for a full queue goes on by the reader (TakeInput) until the queue is down
    // to half: a thread woken for each bit of room would cost a wake-up per read.
    if (!rx_.HalfEmpty() && !callerWaits) wanted = static_cast<short>(wanted & ~POLLIN);
    // The device's unsent count must be looked at again while it is not 0, which a wait with no end
    // would not do.
    if ((wanted & ~waiting_) != 0 || (unsent_ > 0 && waitingForever_)) Signal();
}

void Core::Signal() {
    if (woken_ || wake_ < 0) return;
    woken_ = true;
    uint64_t one = 1;
    ssize_t put = ::write(wake_, &one, sizeof one);
    (void)put;
}

// ----- The I/O thread -----

int16_t Core::StartThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ || closed_ || orphan_) return 0;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return IE_MEMORY;
    // Every signal blocked, so that signals reach the threads the host meant.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int failed = pthread_create(&thread_, nullptr, &Core::Run, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (failed != 0) {
        ::close(wake_);
        wake_ = -1;
        return IE_MEMORY;
    }
    pthread_setname_np(thread_, "korvane-port");  // for ps, top and debuggers
    running_ = true;
    return 0;
}

void Core::Park() {
    std::unique_lock<std::mutex> lock(mutex_);
    StopThread(lock);
}

void* Core::Run(void* self) {
    static_cast<Core*>(self)->Loop();
    return nullptr;
}

void Core::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        Step();
        short events = Waiting();
        waiting_ = events;
        // A descriptor that reported a hangup stays "ready"; while nothing of it can be read it is
        // left out of the wait, or the wait would not wait at all.
        bool watch = !gone_ && !(hungUp_ != 0 && RoomToRead() == 0);
        int timeout = unsent_ > 0 ? unsentPatienceMs_ : -1;
        waitingForever_ = timeout < 0;
        pollfd fds[2] = {{wake_, POLLIN, 0}, {watch ? link_->Descriptor() : -1, events, 0}};
        lock.unlock();
        int ready = sys::Poll(fds, 2, timeout);
        lock.lock();
        if (ready < 0) {
            // poll itself failed (out of memory): wait a moment rather than spin.
            lock.unlock();
            sys::Poll(nullptr, 0, 1);
            lock.lock();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t got = ::read(wake_, &count, sizeof count);
            (void)got;
            woken_ = false;
        }
        HangupSeen(fds[1].revents);
    }
    waiting_ = 0;
}

void Core::HangupSeen(short revents) {
    if (!(revents & (POLLHUP | POLLERR | POLLNVAL)) || gone_) return;
    hungUp_ = revents;
    if (link_->HangupIsFinal()) link_->HungUp(revents);
}

void Core::StopThread(std::unique_lock<std::mutex>& lock) {
    if (!running_) return;
    stop_ = true;
    woken_ = false;
    Signal();
    lock.unlock();
    pthread_join(thread_, nullptr);
    lock.lock();
    running_ = false;
    stop_ = false;
    ::close(wake_);
    wake_ = -1;
    woken_ = false;
}

// ----- The waits -----

namespace {

// A waiter's eventfd, registered with its port while it waits (none when the system has no descriptor
// left: the waiter then sleeps on the port's condition). The port keeps one between waits, so that
// the usual single waiter makes no descriptor for each wait; it goes with the port's close.
class WaiterFd {
public:
    WaiterFd(std::vector<int>& list, int& spare) : list_(list), spare_(spare), fd_(spare) {
        if (fd_ >= 0) {
            spare_ = -1;
            Drain();  // a wake-up left over from the last wait is not for this one
        } else {
            fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        if (fd_ >= 0) list_.push_back(fd_);
    }
    ~WaiterFd() {
        if (fd_ < 0) return;
        list_.erase(std::remove(list_.begin(), list_.end(), fd_), list_.end());
        if (spare_ < 0) {
            spare_ = fd_;
        } else {
            ::close(fd_);
        }
    }
    WaiterFd(const WaiterFd&) = delete;
    WaiterFd& operator=(const WaiterFd&) = delete;
    int Fd() const { return fd_; }
    void Drain() const {
        uint64_t count = 0;
        ssize_t got = ::read(fd_, &count, sizeof count);
        (void)got;
    }

private:
    std::vector<int>& list_;
    int& spare_;
    int fd_;
};

}  // namespace

void Core::Notify() {
    changed_.notify_all();
    uint64_t one = 1;
    for (int fd : waiterFds_) {
        ssize_t put = ::write(fd, &one, sizeof one);
        (void)put;
    }
}

bool Core::AwaitIo(std::unique_lock<std::mutex>& lock, SteadyClock::time_point until,
                   const std::function<bool()>& done) {
    WaiterFd waiter(waiterFds_, spareWaiterFd_);
    for (;;) {
        if (!running_) Step();  // inline, the I/O is the waiter's to run
        if (done()) return true;
        if (gone_ || closed_ || SteadyClock::now() >= until) return false;
        if (running_ && waiter.Fd() < 0) {
            changed_.wait_until(lock, until);
            continue;
        }
        // With the thread, the waiter watches the device for input only (a hang-up is the thread's
        // to find once nothing of it can be read); inline, for all that the I/O waits for.
        bool input = RoomToRead() > 0 && hungUp_ == 0;
        short events = running_ ? static_cast<short>(input ? POLLIN : 0) : Waiting();
        bool watch = running_ ? input : true;
        auto left = std::chrono::ceil<milliseconds>(until - SteadyClock::now()).count();
        pollfd fds[2] = {{waiter.Fd(), POLLIN, 0}, {watch ? link_->Descriptor() : -1, events, 0}};
        lock.unlock();
        int ready = sys::Poll(fds, 2, static_cast<int>(std::clamp<int64_t>(left, 0, 60000)));
        lock.lock();
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) waiter.Drain();
        if (running_ && (fds[1].revents & POLLIN)) {
            uint64_t before = generation_;
            Receive();
            if (generation_ != before) Notify();
            WakeIoForNewWork(false);  // what came may release our output (an XON) or owe the peer one
        }
        HangupSeen(fds[1].revents);
    }
}

bool Core::Wait(uint32_t ms) {
    bool came = WaitForChange(ms);
    // A wait of the device's own: a test clock that stands in for time is told it passed.
    if (!came) CurrentClock().Waited(ms * 1000u);
    return came;
}

// A caller about to sleep takes what the device has itself when the I/O does not watch it for input,
// whatever the room. Whether that brought something.
bool Core::ReadBeforeSleeping() {
    if (waiting_ & POLLIN) return false;
    uint64_t before = generation_;
    Receive();
    if (generation_ == before) return false;
    Notify();
    return true;
}

uint32_t Core::Watch(int fd, uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || generation_ != seen_) return 0;
    // Nothing more can come: the waiter's deadline alone.
    if (orphan_ || gone_) return ms;
    // Inline, the I/O runs only in the calls: the waiter looks again a millisecond on.
    if (!running_) return std::min<uint32_t>(ms, 1);
    // As a lone waiter does: what the device has is taken now, and the thread watches it while the
    // waiter sleeps.
    if (ReadBeforeSleeping()) return 0;
    waiterFds_.push_back(fd);
    WakeIoForNewWork(true);
    return ms;
}

void Core::Unwatch(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiterFds_.erase(std::remove(waiterFds_.begin(), waiterFds_.end(), fd), waiterFds_.end());
}

void Core::WakeWaiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    Notify();
}

// Until the port has something new since the caller's last poll; false when the time ran out (or the
// host cut the waits short).
bool Core::WaitForChange(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || generation_ != seen_) return true;
    if (WaitsCut()) return false;
    if (orphan_ || gone_) {
        // Nothing more can come, and a hung-up descriptor is always "ready": the deadline alone.
        lock.unlock();
        SleepUnlessCut(ms);
        return false;
    }
    if (running_) {
        // What the device has is taken now, and the thread watches it meanwhile.
        ReadBeforeSleeping();
        WakeIoForNewWork(true);
    }
    bool came = AwaitIo(lock, SteadyClock::now() + milliseconds(ms),
                        [this] { return generation_ != seen_ || closed_ || gone_ || WaitsCut(); });
    return came && !WaitsCut();
}

}  // namespace kv::comm
