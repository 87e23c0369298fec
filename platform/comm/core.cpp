// The port core (core.h): a port's queues, flow control, I/O thread and waits, over its link.
//
// How a port moves its bytes, as an interrupt-driven driver does: an I/O thread waits in poll() on the
// link's descriptor and on an eventfd that the calls write to when they leave it something new to
// wait for, and runs one step (read what the device has into the receive queue, send what is owed)
// whenever either has something. Everything runs under the port's lock, which the thread lets go only
// to wait. A caller's bytes go out from the call itself while the thread does not wait to write (as a
// UART driver primes an idle transmitter): one write instead of a wake-up of the thread and a write
// there. With the I/O inline (tests, sys::SetInlineIo), every call runs the step itself and nothing
// moves between calls.
//
// Choices made here:
// - cbOutQue counts our queue and the device's own count of bytes not yet on the line (a terminal's
//   TIOCOUTQ, a socket's unsent bytes), asked after each write and while it is not 0, at first every
//   millisecond and, while it does not change (a peer that holds the line), less and less often, up to
//   kUnsentLongest. WriteComm takes only what fits into the transmit queue's size less that count.
//   A terminal's kernel is never let hold more than one transmit queue of our bytes, so after an XOFF
//   from the peer at most that much still reaches it (a pty's count is always 0, so it is not asked).
// - A full receive queue stops reading: the device keeps the rest, nothing is lost. With fOutX, or
//   while the link waits for an answer behind the data, up to kBeyond more is read past it (not
//   counted in cbInQue), so that an XOFF or an answer behind the data is still found.
// - Bytes put back (UngetCommChar) wait before the receive queue in their own reserve (PutBack), which
//   reading never fills; they count in cbInQue and toward the XOFF limit.
// - A device that went away (hang-up, end of stream, I/O error) reports CE_IOE on every GetCommError
//   from then on. What was received stays readable; what waited to be sent can never leave.
// - The device is read from the caller's first use of the port on (a poll, a read, new settings):
//   an open that the caller then gives up on leaves what the device sent for the next reader.
// - Close sends what is queued within a bounded time and, when our XOFF is the last the peer got, an
//   XON (a peer left stopped would send nothing to the next program); then it stops and joins the I/O
//   thread and only then has the link give the device back.
// - After EmergencyRestore nothing more goes out, and the I/O no longer waits to write.
// - fork(): every port is held still while the parent forks; in the child each is dead (calls fail as
//   on a device gone) and closing one only closes the child's descriptors.
#include "platform/comm/core.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/comm/linerate.h"
#include "platform/comm/flow.h"
#include "platform/comm/putback.h"
#include "platform/comm/reasons.h"
#include "platform/comm/ring.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/ttysettings.h"
#include "platform/user.h"

namespace kv::comm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Read past a full receive queue, to find the flow characters or the answer behind the data.
constexpr std::size_t kBeyond = 4096;
// One step reads at most this many bytes off the device, whatever they carry (see Receive).
constexpr std::size_t kReadBudget = 16384;
// The device's unsent count is asked again after 1 ms, doubling while it does not change, up to this.
constexpr int kUnsentLongestMs = 64;
// FlushComm of the receive queue reads and drops at most this many pieces of what the device holds.
constexpr int kDiscardReads = 16;

class Core;

// The ports open now, to hold them still across fork() and to switch where their I/O runs. Lock
// order: this list, then a port's lock.
struct LivePorts {
    std::mutex mutex;
    std::vector<Core*> ports;
    bool inlineIo = false;
};
LivePorts& Live();

class Core final : public Port, private LinkHost {
public:
    Core(std::unique_ptr<Link> link, uint16_t receiveSize, uint16_t transmitSize)
        : link_(std::move(link)), rx_(receiveSize), beyond_(kBeyond), tx_(transmitSize) {
        link_->Attach(*this);
    }
    ~Core() override { Close(); }

    int16_t Start(const DCB& defaults) {
        {
            LivePorts& live = Live();
            std::lock_guard<std::mutex> listLock(live.mutex);
            live.ports.push_back(this);
            listed_ = true;
            if (!live.inlineIo && StartThread() != 0) {
                Explain("out of resources (the port's I/O thread cannot start)");
                return IE_MEMORY;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        int16_t code = link_->Begin();
        if (code != 0) return code;
        bool answered = true;
        code = Configure(lock, defaults, &answered);
        if (code == 0 || !answered) return code == 0 ? 0 : IE_HARDWARE;
        Explain("the default settings 9600,n,8,1 do not take: " + TakeExplanation());
        return code == IE_BAUDRATE || code == IE_BYTESIZE ? code : IE_DEFAULT;
    }

    // ----- The driver calls -----

    int16_t Apply(const DCB& dcb) override {
        std::unique_lock<std::mutex> lock(mutex_);
        bool answered = true;
        int16_t code = Configure(lock, dcb, &answered);
        if (code == 0) Listen();
        return code;
    }

    uint16_t Poll(COMSTAT& stat) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (orphan_) return CE_IOE;
        Listen();
        if (!running_) Step();
        TakeInput(true);
        seen_ = generation_;
        stat.cbInQue = Count16(Queued());
        stat.cbOutQue = static_cast<uint16_t>(std::min(Unsent(), tx_.Capacity()));
        stat.status =
            static_cast<uint8_t>((flow_.Held() ? CSTF_XOFFHOLD : 0) | (flow_.PeerStopped() ? CSTF_XOFFSENT : 0));
        uint16_t errors = static_cast<uint16_t>(errors_ | (gone_ ? CE_IOE : 0));
        errors_ = 0;
        return errors;
    }

    int16_t Read(uint8_t* buffer, int16_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || orphan_ || count < 0) return -1;
        auto wanted = static_cast<std::size_t>(count);
        Listen();
        if (!running_ && Queued() < wanted) Step();  // the queue may hold all of it already
        std::size_t back = putBack_.Take(buffer, wanted);
        auto taken = static_cast<int16_t>(back + rx_.Take(buffer + back, wanted - back));
        TakeInput();
        Changed();  // the room just made may let the device be read, or owe the peer an XON
        if (taken == 0 && count > 0 && gone_) return -1;
        return taken;
    }

    int16_t Unget(uint8_t byte) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || orphan_) return -1;
        if (!putBack_.Push(byte)) return -2;
        Changed();  // the queue may now be past the XOFF limit
        return 0;
    }

    int16_t Write(const uint8_t* bytes, int16_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || orphan_ || count < 0) return -1;
        Listen();
        if (!running_) Step();  // an XOFF that has arrived holds these bytes; what can leave makes room
        if (gone_) return -1;
        std::size_t room = tx_.Capacity() - std::min(Unsent(), tx_.Capacity());
        std::size_t taken = std::min(room, static_cast<std::size_t>(count));
        tx_.Append(bytes, taken);
        // The line is idle and nothing is queued ahead: the bytes go out from here at once.
        if (running_ && !(waiting_ & POLLOUT)) {
            uint64_t before = generation_;
            Transmit();
            AskUnsent();
            if (generation_ != before) changed_.notify_all();
        }
        Changed();
        return gone_ ? -1 : static_cast<int16_t>(taken);
    }

    int16_t Flush(int16_t queue) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_ || orphan_ || (queue != 0 && queue != 1)) return -1;
        if (queue == 0) {
            tx_.Clear();
            unsent_ = 0;
            wroteSinceAsked_ = true;  // the device's count is asked again
        } else {
            rx_.Clear();
            putBack_.Clear();
            beyond_.Clear();
            // What has reached the device came before the flush: it goes too, read through the link so
            // that an XON among it still releases our output.
            if (!gone_) DiscardInput();
        }
        int16_t result = gone_ ? 0 : link_->Purge(queue);
        // Bytes that came while the link waited for its device were sent before it purged: they go too.
        if (queue == 1) {
            rx_.Clear();
            beyond_.Clear();
        }
        Changed();  // an empty queue owes the peer an XON if we had stopped it
        return result;
    }

    int16_t Close() override {
        Unlist();  // before the port's lock: the list is always taken first
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return 0;
        if (orphan_) {
            // The parent's port: its thread does not exist here, and its device is not ours to undo.
            closed_ = true;
            running_ = false;
            if (wake_ >= 0) ::close(wake_);
            wake_ = -1;
            link_->ReleaseInChild();
            return 0;
        }
        closing_ = true;
        bool drained = gone_ || Drain(lock);
        if (!drained) ExplainUndrained();
        StopThread(lock);
        closed_ = true;
        link_->Release(drained || gone_);
        return 0;
    }

    bool Wait(uint32_t ms) override {
        bool came = WaitForChange(ms);
        // A wait of the device's own: a test clock that stands in for time is told it passed.
        if (!came) CurrentClock().Waited(ms * 1000u);
        return came;
    }

    // The host cut the waits short: a caller waiting on this port wakes to see it.
    void WakeWaiters() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    std::string Trouble() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return trouble_;
    }

    // ----- Where the I/O runs, and fork -----

    // Called with the list of live ports locked.
    int16_t StartThread() {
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

    void Park() {
        std::unique_lock<std::mutex> lock(mutex_);
        StopThread(lock);
    }

    void Hold() { mutex_.lock(); }
    void Unhold() { mutex_.unlock(); }
    // In a forked child, with the lock held: the I/O thread is the parent's.
    void Orphan() {
        orphan_ = true;
        running_ = false;
        if (!gone_) trouble_ = "the port was opened by the parent process";
        gone_ = true;
        errors_ |= CE_IOE;
        tx_.Clear();
        unsent_ = 0;
    }

private:
    // ----- LinkHost -----

    void Received(const uint8_t* bytes, std::size_t count) override {
        if (discarding_) {
            flow_.Discard(bytes, count);
            return;
        }
        flow_.Receive(bytes, count, [this](const uint8_t* run, std::size_t length) { Store(run, length); });
    }
    void LineErrors(uint16_t errors) override { errors_ |= errors; }
    bool AwaitDevice(const std::function<bool()>& done, milliseconds limit) override {
        auto until = SteadyClock::now() + limit;
        Nudge();
        while (!done()) {
            if (gone_ || SteadyClock::now() >= until) return done();
            if (running_) {
                // The caller's lock is the one the I/O needs: let go while waiting.
                std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
                changed_.wait_until(lock, until);
                lock.release();
            } else {
                Step();
                if (done()) break;
                pollfd wait{link_->Descriptor(), Waiting(), 0};
                auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now()).count();
                mutex_.unlock();
                sys::Poll(&wait, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 10)));
                mutex_.lock();
            }
        }
        return true;
    }
    void Nudge() override { Nudge(false); }
    // `waiting`: the caller is about to wait for the I/O, so reading that stopped goes on whatever the
    // room.
    void Nudge(bool waiting) {
        if (gone_ || !running_) return;
        short wanted = Waiting();
        // Reading that stopped for a full queue goes on by the reader (TakeInput) until the queue is
        // down to half: a thread woken for each bit of room would cost a wake-up per read.
        if (!HalfEmpty() && !waiting) wanted = static_cast<short>(wanted & ~POLLIN);
        // The device's unsent count must be looked at again while it is not 0, which a wait with no
        // end would not do.
        if ((wanted & ~waiting_) != 0 || (unsent_ > 0 && waitingForever_)) Signal();
    }
    void Lose(std::string why) override {
        if (gone_) return;
        gone_ = true;
        trouble_ = std::move(why);
        errors_ |= CE_IOE;
        tx_.Clear();
        unsent_ = 0;
        ++generation_;
        changed_.notify_all();
    }
    bool Gone() const override { return gone_; }

    // ----- The settings -----

    int16_t Configure(std::unique_lock<std::mutex>& lock, const DCB& dcb, bool* answered) {
        (void)lock;
        if (closed_ || orphan_) return -1;
        int16_t code = Vet(dcb);
        if (code != 0) return code;
        if (gone_) {
            Explain(trouble_);
            return -1;
        }
        code = link_->Apply(dcb, answered);
        if (code != 0) return code;
        flow_.Configure(dcb);
        rate_ = dcb.BaudRate;
        frameBits_ = FrameBits(dcb);
        ++generation_;
        Changed();  // a change of flow settings may owe the peer an XON now
        return 0;
    }

    // The checks every kind of port makes, so that a mode text means the same on each.
    int16_t Vet(const DCB& dcb) const {
        auto refuse = [](int16_t code, std::string why) {
            Explain(std::move(why));
            return code;
        };
        if (dcb.XonChar == dcb.XoffChar) return refuse(-1, "XON and XOFF would be the same character");
        if (dcb.ByteSize < 5 || dcb.ByteSize > 8)
            return refuse(IE_BYTESIZE, std::to_string(dcb.ByteSize) + " data bits: a line has 5 to 8");
        if (dcb.BaudRate == 0) return refuse(IE_BAUDRATE, "a rate of 0 baud");
        if (dcb.Parity > SPACEPARITY) return refuse(-1, "no such parity");
        if (dcb.StopBits > TWOSTOPBITS) return refuse(-1, "no such number of stop bits");
        // A line makes 1.5 stop bits only with 5 data bits, and 2 only with more.
        if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return refuse(-1, "1.5 stop bits need 5 data bits");
        if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5)
            return refuse(-1, "2 stop bits need 6 data bits or more (5 go with 1.5)");
        std::string cannot = std::string(" is a handshake ") + link_->HandshakeRefusal();
        if (dcb.fOutxDsrFlow) return refuse(-1, "odsr=on" + cannot);
        if (dcb.fDtrflow) return refuse(-1, "dtr=hs" + cannot);
        if (dcb.fDsrSensitivity) return refuse(-1, "idsr=on" + cannot);
        if (dcb.fRtsDisable && dcb.fRtsflow) return refuse(-1, "rts=tg" + cannot);
        return 0;
    }

    void Listen() {
        if (listening_) return;
        listening_ = true;
        Changed();
    }

    // A caller's part of the input: what waits beyond the queue moves in, and while the I/O thread does
    // not watch the device for input (the queue was full when it went to wait), a reader that has
    // taken the queue down to half reads what the device has itself rather than wake the thread to do
    // it: a reader that keeps up with a fast device costs one read of the device per half queue. A
    // poll (`anyRoom`) reads it whatever the room, so that the counts it answers show what came.
    void TakeInput(bool anyRoom = false) {
        Refill();
        if (running_ && !(waiting_ & POLLIN) && (anyRoom ? RoomToRead() > 0 : HalfEmpty())) {
            uint64_t before = generation_;
            Receive();
            if (generation_ != before) changed_.notify_all();
        }
    }

    // ----- The step: all the port's I/O, with the lock held -----

    void Step() {
        uint64_t before = generation_;
        Receive();
        Transmit();
        AskUnsent();
        if (generation_ != before) changed_.notify_all();
    }

    // What the I/O waits for: input while there is room for it, output while something may leave.
    short Waiting() const {
        if (closed_ || gone_) return 0;
        short events = 0;
        if (RoomToRead() > 0) events |= POLLIN;
        if (Ending()) return events;  // nothing more goes out
        bool data = !tx_.Empty() && !flow_.Held() && !link_->HoldsOutput() && DeviceRoom() > 0;
        if (link_->OwnLeft() > 0 || OwedToPeer() >= 0 || data) events |= POLLOUT;
        return events;
    }

    // Reads what the device has, within the room and within kReadBudget bytes off the device, so that
    // a device whose bytes carry no data (a telnet server's NOPs, an endless subnegotiation, an option
    // storm) never keeps the port's lock for longer than one budget's work: what is left is read by the
    // next step, and what the bytes owe the device (answers) goes out in between.
    void Receive() {
        if (closed_ || gone_) return;
        Refill();
        std::size_t budget = kReadBudget;
        while (RoomToRead() > 0 && budget > 0) {
            std::size_t asked = std::min(RoomToRead(), budget);
            ssize_t got = link_->Read(asked);
            if (got < 0 || gone_) return;
            if (got == 0) {
                if (hungUp_) link_->HungUp(hungUp_);
                return;
            }
            ++generation_;
            budget -= std::min(budget, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < asked) return;
        }
    }

    // FlushComm of the receive queue: what the device holds is read and dropped, its flow characters
    // still counted. Bounded: a peer that never stops sending leaves the rest to the link's purge.
    void DiscardInput() {
        discarding_ = true;
        for (int reads = 0; reads < kDiscardReads && !gone_; ++reads) {
            if (link_->Read(16384) <= 0) break;
        }
        discarding_ = false;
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

    // How much one look at the device may read: the queue's room, and the room beyond it while flow
    // characters or an answer may wait behind the data.
    std::size_t RoomToRead() const {
        if (!listening_ && !link_->ReadingPast()) return 0;
        std::size_t room = beyond_.Empty() ? rx_.Free() : 0;
        if (flow_.OutX() || link_->ReadingPast()) room = rx_.Free() + beyond_.Free();
        return room;
    }

    // What a reader will get: the bytes put back, then the receive queue.
    std::size_t Queued() const { return putBack_.Size() + rx_.Size(); }
    bool HalfEmpty() const { return rx_.Size() * 2 <= rx_.Capacity(); }
    // What cbOutQue counts: our queue and the device's.
    std::size_t Unsent() const { return tx_.Size() + unsent_; }

    // The flow character the peer must be sent now, or -1. A port closing frees a peer it stopped.
    int OwedToPeer() const {
        if (closing_) return flow_.PeerStopped() ? flow_.XonChar() : -1;
        return flow_.Owed(Queued(), rx_.Capacity());
    }

    // Room the device may still take of ours: one transmit queue in all where the link bounds it.
    std::size_t DeviceRoom() const {
        if (!link_->BoundsUnsent()) return tx_.Capacity();
        return tx_.Capacity() - std::min(unsent_, tx_.Capacity());
    }

    void Transmit() {
        if (closed_ || gone_ || orphan_ || Ending()) return;
        if (!link_->SendOwn() || gone_) return;
        // What we owe the peer about our receive queue goes first, held or not.
        int owed = OwedToPeer();
        if (owed >= 0) {
            auto signal = static_cast<uint8_t>(owed);
            ssize_t sent = link_->WriteFlow(signal);
            if (sent < 0) return;
            if (sent == 0) return;
            flow_.Sent(signal);
            wroteSinceAsked_ = true;
            ++generation_;
        }
        while (!tx_.Empty() && !flow_.Held() && !link_->HoldsOutput() && !gone_) {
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
    void AskUnsent() {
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

    // ----- The I/O thread -----

    static void* Run(void* self) {
        static_cast<Core*>(self)->Loop();
        return nullptr;
    }

    void Loop() {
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

    void HangupSeen(short revents) {
        if (!(revents & (POLLHUP | POLLERR | POLLNVAL)) || gone_) return;
        hungUp_ = revents;
        if (link_->HangupIsFinal()) link_->HungUp(revents);
    }

    void Signal() {
        if (woken_ || wake_ < 0) return;
        woken_ = true;
        uint64_t one = 1;
        ssize_t put = ::write(wake_, &one, sizeof one);
        (void)put;
    }

    // After a call changed the queues or the settings: inline, what may leave now leaves; with the
    // thread, it is woken when it waits for less than there is now to do.
    void Changed() {
        if (!running_) {
            Transmit();
            return;
        }
        Nudge();
    }

    // Waits up to `ms` milliseconds for the port to have something new since the caller's last poll;
    // false when the wait ran out (or was cut short).
    bool WaitForChange(uint32_t ms) {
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
            // A caller about to wait takes what the device has itself when the I/O does not watch it
            // for input, whatever the room.
            if (!(waiting_ & POLLIN)) {
                uint64_t before = generation_;
                Receive();
                if (generation_ != before) changed_.notify_all();
            }
            Nudge(true);
            return changed_.wait_for(lock, milliseconds(ms),
                                     [this] { return generation_ != seen_ || closed_ || WaitsCut(); }) &&
                   !WaitsCut();
        }
        pollfd wait{link_->Descriptor(), Waiting(), 0};
        lock.unlock();
        int ready = sys::Poll(&wait, 1, static_cast<int>(std::min<uint32_t>(ms, 60000)));
        lock.lock();
        if (ready > 0) HangupSeen(wait.revents);
        return ready != 0;
    }

    void StopThread(std::unique_lock<std::mutex>& lock) {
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

    // What a close still has to send: our queue, the device's, what the link owes it, and an XON.
    std::size_t LeftToSend() const {
        return Unsent() + link_->OwnLeft() + (OwedToPeer() >= 0 && !Ending() ? 1 : 0);
    }

    // Close: queued bytes (and an XON owed) get the time the line needs for them at its rate plus
    // kDrainSlack (DrainBound), and no more once nothing has left for kDrainSlack (an XOFF that no
    // XON follows). True when everything has left.
    bool Drain(std::unique_lock<std::mutex>& lock) {
        if (!running_) Step();
        std::size_t remaining = LeftToSend();
        if (remaining == 0) return true;
        auto start = SteadyClock::now();
        auto lastProgress = start;
        auto bound = DrainBound(remaining, rate_, frameBits_);
        Nudge();
        while (!gone_) {
            if (!running_) Step();
            std::size_t now = LeftToSend();
            if (now == 0) return true;
            auto time = SteadyClock::now();
            if (now < remaining) {
                remaining = now;
                lastProgress = time;
            }
            if (time - start >= bound || time - lastProgress >= kDrainSlack) return false;
            if (running_) {
                changed_.wait_for(lock, milliseconds(10));
            } else {
                pollfd wait{link_->Descriptor(), Waiting(), 0};
                lock.unlock();
                sys::Poll(&wait, 1, 10);
                lock.lock();
            }
        }
        return false;
    }

    // A close that could not send everything says how much was thrown away, and why, for the note
    // the table tells of the close.
    void ExplainUndrained() {
        std::size_t left = Unsent();
        if (left == 0) return;
        std::string count = left == 1 ? "1 byte" : std::to_string(left) + " bytes";
        const char* why = flow_.Held()             ? "the peer's XOFF held them"
                          : link_->HoldsOutput() ? "the server asked us to wait (FLOWCONTROL-SUSPEND)"
                                                 : "the device did not take them in time";
        Explain(count + " queued never left: " + why + " past the close's wait, and they were thrown away");
    }

    void Unlist() {
        LivePorts& live = Live();
        std::lock_guard<std::mutex> lock(live.mutex);
        if (!listed_) return;
        listed_ = false;
        live.ports.erase(std::remove(live.ports.begin(), live.ports.end(), this), live.ports.end());
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // the I/O moved something, an answer came, or the port closed
    std::unique_ptr<Link> link_;
    bool listed_ = false;  // in the list of live ports

    Ring rx_;
    PutBack putBack_;
    Ring beyond_;  // read past a full receive queue, not yet counted in cbInQue
    Ring tx_;
    SoftwareFlow flow_;
    uint16_t errors_ = 0;
    bool listening_ = false;  // see Listen
    bool discarding_ = false;  // DiscardInput reads: data is dropped
    bool closing_ = false;     // Close drains: only an XON is owed
    bool closed_ = false;
    bool gone_ = false;
    bool orphan_ = false;  // inherited through fork(): the I/O thread is the parent's
    std::string trouble_;  // why the device was lost
    short hungUp_ = 0;     // poll reported these of a hangup or an error on the descriptor
    std::size_t unsent_ = 0;  // the device's count at the last ask, plus what we wrote since
    bool wroteSinceAsked_ = true;
    int unsentPatienceMs_ = 1;
    uint32_t rate_ = 9600;
    int frameBits_ = 10;

    // Changes the I/O made, for callers waiting on one.
    uint64_t generation_ = 0;
    uint64_t seen_ = 0;  // the generation at the caller's last poll

    // The thread and how it is woken.
    pthread_t thread_{};
    bool running_ = false;
    bool stop_ = false;
    int wake_ = -1;               // an eventfd the thread polls beside the device
    bool woken_ = false;          // the eventfd has been written and not yet read
    short waiting_ = 0;           // what the thread waits for in poll()
    bool waitingForever_ = true;  // ... and with no time limit
};

}  // namespace

void WakeAllWaiters() {
    LivePorts& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (Core* port : live.ports) port->WakeWaiters();
}

namespace {

void HoldAll() {
    LivePorts& live = Live();
    live.mutex.lock();
    for (Core* port : live.ports) port->Hold();
}

void UnholdAll() {
    LivePorts& live = Live();
    for (Core* port : live.ports) port->Unhold();
    live.mutex.unlock();
}

void UnholdAllInChild() {
    LivePorts& live = Live();
    for (Core* port : live.ports) {
        port->Orphan();
        port->Unhold();
    }
    live.mutex.unlock();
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

}  // namespace

std::unique_ptr<Port> MakePort(std::unique_ptr<Link> link, uint16_t receiveSize, uint16_t transmitSize) {
    return std::make_unique<Core>(std::move(link), receiveSize, transmitSize);
}

int16_t StartPort(Port& port, const DCB& defaults) { return static_cast<Core&>(port).Start(defaults); }

namespace sys {

void SetInlineIo(bool inlineIo) {
    LivePorts& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.inlineIo = inlineIo;
    for (Core* port : live.ports) {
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
