// The port core's class (core.h), shared by the files that split its jobs as a terminal layer splits
// them: the receive queue with its thresholds and put-back (rxqueue.h, pure), the flow characters
// (flow.h, pure), the pump (pump.cpp: the I/O thread, its eventfd, the step and its read budget, the
// waits) and the port's life and calls (core.cpp: open, the driver calls, drain, close, hang-up,
// fork). Only those files include this header.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/comm/backend.h"
#include "platform/comm/flow.h"
#include "platform/comm/link.h"
#include "platform/comm/ring.h"
#include "platform/comm/rxqueue.h"

namespace kv::comm {

using SteadyClock = std::chrono::steady_clock;

// Read past a full receive queue, to find the flow characters or the answer behind the data.
constexpr std::size_t kBeyond = 4096;
// One step reads at most this many bytes off the device, whatever they carry (see Receive).
constexpr std::size_t kReadBudget = 16384;
// The device's unsent count is asked again after 1 ms, doubling while it does not change, up to this.
constexpr int kUnsentLongestMs = 64;
// FlushComm of the receive queue reads and drops at most this many pieces of what the device holds.
constexpr int kDiscardReads = 16;

class Core;

// The ports open now, to hold them still across fork(), to switch where their I/O runs and to wake
// their waiters. Lock order: this list, then a port's lock.
struct LivePorts {
    std::mutex mutex;
    std::vector<Core*> ports;
    bool inlineIo = false;
};
LivePorts& Live();

class Core final : public Port, private LinkHost {
public:
    Core(std::unique_ptr<Link> link, uint16_t receiveSize, uint16_t transmitSize);
    ~Core() override;

    // ----- The port's life (core.cpp) -----
    int16_t Start(const DCB& defaults);
    int16_t Apply(const DCB& dcb) override;
    uint16_t Poll(COMSTAT& stat) override;
    int16_t Read(uint8_t* buffer, int16_t count) override;
    int16_t Unget(uint8_t byte) override;
    int16_t Write(const uint8_t* bytes, int16_t count) override;
    int16_t Flush(int16_t queue) override;
    int16_t Close() override;
    std::string Trouble() const override;
    // fork(): held still while the parent forks; in the child, with the lock held, the port is dead
    // (its I/O thread is the parent's).
    void Hold() { mutex_.lock(); }
    void Unhold() { mutex_.unlock(); }
    void Orphan();

    // ----- The pump (pump.cpp) -----
    bool Wait(uint32_t ms) override;
    uint32_t Watch(int fd, uint32_t ms) override;
    void Unwatch(int fd) override;
    // The host cut the waits short: a caller waiting on this port wakes to see it.
    void WakeWaiters();
    // Where the I/O runs: its own thread (called with the list of live ports locked), or parked (inline).
    int16_t StartThread();
    void Park();

private:
    // ----- LinkHost (pump.cpp) -----
    void Received(const uint8_t* bytes, std::size_t count) override;
    void LineErrors(uint16_t errors) override { errors_ |= errors; }
    bool AwaitDevice(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
    void OwnBytesQueued() override { WakeIoForNewWork(false); }
    void Lose(std::string why) override;
    bool Gone() const override { return gone_; }

    // ----- The settings and the life (core.cpp) -----
    int16_t Configure(const DCB& dcb, bool* answered);
    int16_t Vet(const DCB& dcb) const;
    // The device is read from the caller's first use of the port on (a poll, a read, new settings).
    void StartReading();
    std::size_t LeftToSend() const;
    bool Drain(std::unique_lock<std::mutex>& lock);
    void ExplainUndrained();
    void Unlist();
    void CloseSpareWaiterFd();

    // ----- The pump (pump.cpp) -----
    // All the port's I/O once, with the lock held: read within the budget, send what is owed.
    void Step();
    void Receive();
    bool ReadBeforeSleeping();
    void Transmit();
    void AskUnsent();
    void DiscardInput();
    void TakeInput();
    // What the I/O waits for: input while there is room for it, output while something may leave.
    short Waiting() const;
    // After a call changed the queues or the settings: inline, what may leave now leaves; with the
    // thread, it is woken when it waits for less than there is now to do.
    void SendOrWakeIo();
    // Wakes the thread when it waits for less than there is to do now; `callerWaits`: a caller is
    // about to wait for the I/O, so reading that stopped for a full queue goes on whatever the room.
    void WakeIoForNewWork(bool callerWaits);
    void Signal();
    // Tells every waiter that the port changed: the ones on the condition and the ones in poll().
    void Notify();
    static void* Run(void* self);
    void Loop();
    void HangupSeen(short revents);
    void StopThread(std::unique_lock<std::mutex>& lock);
    // The one wait of the port: with the lock let go, until `done` holds, the device is gone or
    // `until` passed (whether `done` holds). The waiter polls an eventfd of its own, which Notify
    // writes after each step that moved something, beside the device: with the thread, for input
    // while there is room (the waiter reads it itself: one hand-over from the device to the caller
    // instead of two); inline, for what the I/O waits for, then it runs the step.
    bool AwaitIo(std::unique_lock<std::mutex>& lock, SteadyClock::time_point until, const std::function<bool()>& done);
    bool WaitForChange(uint32_t ms);

    // ----- What the state says -----
    std::size_t RoomToRead() const {
        if (Overflowing()) return kBeyond;
        if (!reading_ && !AwaitsAnswer()) return 0;
        return rx_.Room(flow_.OutX() || AwaitsAnswer());
    }
    // What cbOutQue counts: our queue and the device's.
    std::size_t Unsent() const { return tx_.Size() + unsent_; }
    int OwedToPeer() const;
    std::size_t DeviceRoom() const;
    // The link's session, where it has one (LinkSession): the network link's protocol.
    bool SendOwn() { return session_ == nullptr || session_->SendOwn(); }
    std::size_t OwnLeft() const { return session_ != nullptr ? session_->OwnLeft() : 0; }
    bool HoldsOutput() const { return session_ != nullptr && session_->HoldsOutput(); }
    bool AwaitsAnswer() const { return session_ != nullptr && session_->AwaitsAnswer(); }
    // An open behind more data than the queue and the room beyond it hold (a device streaming to a
    // busy server, ahead of the answers to the open's defaults): the device is read on so that the
    // answers are found, and the data that does not fit is dropped, as a full queue overflows
    // (CE_RXOVER). Nothing has read the port yet; refusing the open would lose all of it. Later
    // settings behind unread data keep every byte instead, within the room beyond the queue.
    bool Overflowing() const { return opening_ && AwaitsAnswer() && rx_.Full(); }

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // the I/O moved something, an answer came, or the port closed
    std::vector<int> waiterFds_;       // the eventfds of the waiters in AwaitIo, written by Notify
    int spareWaiterFd_ = -1;           // a waiter's eventfd kept for the next wait, closed at Close
    std::unique_ptr<Link> link_;
    LinkSession* session_ = nullptr;
    bool listed_ = false;  // in the list of live ports

    ReceiveQueue rx_;
    Ring tx_;
    SoftwareFlow flow_;
    uint16_t errors_ = 0;
    bool reading_ = false;     // see StartReading
    bool discarding_ = false;  // DiscardInput reads: data is dropped
    bool closing_ = false;     // Close drains: only an XON is owed
    bool closed_ = false;
    bool opening_ = false;  // Start negotiates: see Overflowing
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

}  // namespace kv::comm
