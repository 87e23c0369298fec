// LOOP1 to LOOP9: built-in loopback lines, so that the add-in can be tried without hardware. Every
// byte written comes back, paced by the platform clock at the line rate of the port's settings.
//
// How the line is modelled:
// - A byte takes one frame on the line: a start bit, the data bits, a parity bit unless there is no
//   parity, and the stop bits (1.5 counts as 1.5). Frames are counted in half bits so that 1.5 stop
//   bits stay exact.
// - The line earns time while it has something to send and may send, and spends one frame per byte.
//   The time is kept as an exact integer remainder between calls (in thousandths of a half bit), so
//   the bytes moved over any stretch are exactly what the line rate allows, whatever the pattern of
//   calls: no rounding per call, no drift, never above the rate. Time in which the line has nothing
//   to send earns nothing, so a burst after a pause still goes at the line rate.
// - A full receive queue stops the line (without flow control too): a loopback has no reason to drop
//   a byte it could keep waiting, and nothing is ever lost.
// - With fInX, the line also stops once the receive queue holds more than its size less XoffLim, and
//   runs again when reading or flushing brings it to XonLim or below. No XON or XOFF is sent: the
//   line is held instead, so every byte, 0x11 and 0x13 too, comes back as data. While held, COMSTAT
//   shows CSTF_XOFFSENT, as a driver that sent XOFF would.
// - SetCommState refuses a rate of 0 (IE_BAUDRATE), a byte size outside 5 to 8 (IE_BYTESIZE), an
//   unknown parity or stop-bit code and the frames a UART cannot make, 5 data bits with 2 stop bits
//   or 6 to 8 with 1.5 (IE_DEFAULT); a refusal leaves the settings as they were. New settings start
//   the frame in progress again.
// - OpenComm with a queue of 0 bytes is refused with IE_MEMORY: such a line could never move a byte.
// - Closing drops what is queued: a loopback's bytes have nowhere to go once the port is gone.
// - Bytes put back (UngetCommChar) wait before the receive queue in a reserve of their own; they count
//   toward the XOFF limit (a put-back can hold the line) but never stop the line from filling the
//   queue, so a full queue takes its 2048 bytes from the line whatever was put back.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/comm/builtin.h"
#include "platform/comm/fork.h"
#include "platform/comm/reasons.h"
#include "platform/comm/putback.h"
#include "platform/comm/ring.h"
#include "platform/comm/rxqueue.h"
#include "platform/user.h"

namespace kv::comm {
namespace {

bool IsLoopName(const std::string& device) {
    if (device.size() != 5 || device[4] < '1' || device[4] > '9') return false;
    static const char kLoop[] = "LOOP";
    for (int i = 0; i < 4; ++i) {
        char c = device[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kLoop[i]) return false;
    }
    return true;
}

class LoopPort;

// The lines open now, for the fork protocol: a call on a line may hold its lock at the fork.
struct LoopLines {
    std::mutex mutex;
    std::set<LoopPort*> lines;
};

LoopLines& Lines() {
    static LoopLines* lines = new LoopLines;  // never destroyed: lines closed at exit still find it
    return *lines;
}

class LoopPort : public Port {
public:
    LoopPort(uint16_t receiveQueue, uint16_t transmitQueue)
        : receive_(receiveQueue), transmit_(transmitQueue), lastTick_(GetTickCount()) {
        std::lock_guard<std::mutex> lock(Lines().mutex);
        Lines().lines.insert(this);
    }
    ~LoopPort() override {
        std::lock_guard<std::mutex> lock(Lines().mutex);
        Lines().lines.erase(this);
    }
    void Hold() { mutex_.lock(); }
    void Unhold() { mutex_.unlock(); }

    int16_t Apply(const DCB& dcb) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto refuse = [](int16_t code, const char* why) {
            Explain(why);
            return code;
        };
        if (dcb.BaudRate == 0) return refuse(IE_BAUDRATE, "a rate of 0 baud");
        if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return refuse(IE_BYTESIZE, "a line has 5 to 8 data bits");
        if (dcb.Parity > SPACEPARITY) return refuse(IE_DEFAULT, "no such parity");
        if (dcb.StopBits > TWOSTOPBITS) return refuse(IE_DEFAULT, "no such number of stop bits");
        if (dcb.ByteSize == 5 && dcb.StopBits == TWOSTOPBITS) {
            return refuse(IE_DEFAULT, "2 stop bits need 6 data bits or more (5 go with 1.5)");
        }
        if (dcb.ByteSize > 5 && dcb.StopBits == ONE5STOPBITS) return refuse(IE_DEFAULT, "1.5 stop bits need 5 data bits");
        // As every port: the two could not be told apart.
        if (dcb.XonChar == dcb.XoffChar) return refuse(-1, "XON and XOFF would be the same character");
        Advance(GetTickCount());
        baudRate_ = dcb.BaudRate;
        uint32_t halfBits = 2u * (1u + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1u : 0u));
        halfBits += dcb.StopBits == ONESTOPBIT ? 2u : dcb.StopBits == ONE5STOPBITS ? 3u : 4u;
        frameCost_ = uint64_t{halfBits} * 1000u;
        credit_ = 0;
        flowControl_ = dcb.fInX != 0;
        xonLim_ = dcb.XonLim;
        xoffLim_ = dcb.XoffLim;
        if (!flowControl_) {
            held_ = false;
        } else if (AboveXoff()) {
            held_ = true;
        } else if (held_ && Queued() <= xonLim_) {
            held_ = false;
        }
        return 0;
    }

    uint16_t Poll(COMSTAT& stat) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance(GetTickCount());
        stat.status = held_ ? CSTF_XOFFSENT : 0;
        stat.cbInQue = Count16(Queued());
        stat.cbOutQue = static_cast<uint16_t>(transmit_.Size());
        return 0;
    }

    int16_t Read(uint8_t* buffer, int16_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance(GetTickCount());
        std::size_t wanted = static_cast<std::size_t>(count);
        std::size_t back = putBack_.Take(buffer, wanted);
        std::size_t n = receive_.Take(buffer + back, wanted - back);
        if (held_ && Queued() <= xonLim_) held_ = false;
        return static_cast<int16_t>(back + n);
    }

    int16_t Unget(uint8_t byte) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance(GetTickCount());
        if (!putBack_.Push(byte)) return -2;
        if (AboveXoff()) held_ = true;
        return 0;
    }

    int16_t Write(const uint8_t* bytes, int16_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance(GetTickCount());
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), transmit_.Free());
        transmit_.Append(bytes, n);
        return static_cast<int16_t>(n);
    }

    int16_t Flush(int16_t queue) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance(GetTickCount());
        if (queue == 0) {
            transmit_.Clear();
            credit_ = 0;
        } else if (queue == 1) {
            receive_.Clear();
            putBack_.Clear();
            held_ = false;
        } else {
            return -1;
        }
        return 0;
    }

    int16_t Close() override { return 0; }

    // The line moves by the tick count alone, so a wait lasts until its next frame lands, or the
    // whole time while nothing is on the line (a loopback has no other event).
    bool Wait(uint32_t milliseconds) override {
        if (WaitsCut()) return false;
        uint64_t wait = milliseconds;
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Advance(GetTickCount());
            running = Running();
            if (running) wait = std::min<uint64_t>(wait, ToNextFrame());
        }
        if (CurrentClock().Real()) {
            SleepUnlessCut(static_cast<uint32_t>(wait));
        } else {
            CurrentClock().Idle(static_cast<uint32_t>(wait * 1000u));
        }
        return running;
    }

    // A loopback has no event but its next frame: the waiter looks again when that lands.
    uint32_t Watch(int, uint32_t milliseconds) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Advance(GetTickCount());
        if (!Running()) return milliseconds;
        return static_cast<uint32_t>(std::min<uint64_t>(milliseconds, ToNextFrame()));
    }

private:
    // The milliseconds until the line, running, has earned its next frame.
    uint64_t ToNextFrame() const {
        uint64_t perMs = uint64_t{2} * baudRate_;
        return (frameCost_ - credit_ + perMs - 1) / perMs;
    }

    // Bytes a reader will get: those put back and the receive queue.
    std::size_t Queued() const { return putBack_.Size() + receive_.Size(); }

    bool AboveXoff() const {
        return flowControl_ && static_cast<long>(Queued()) > static_cast<long>(receive_.Capacity()) - long{xoffLim_};
    }

    bool Running() const { return !transmit_.Empty() && !held_ && receive_.Free() > 0; }

    // Moves the bytes the line has carried between the last call and `now` into the receive queue.
    void Advance(uint32_t now) {
        uint32_t elapsed = now - lastTick_;  // wraps with the tick count
        lastTick_ = now;
        if (!Running()) {
            credit_ = 0;
            return;
        }
        uint64_t perMs = uint64_t{2} * baudRate_;
        // More than one frame beyond the whole transmit queue is never needed; capping keeps the
        // arithmetic in 64 bits after any pause, and the cap is never reached by a line still busy.
        uint64_t cap = frameCost_ * (transmit_.Size() + 1);
        if (elapsed >= (cap - credit_) / perMs + 1) {
            credit_ = cap;
        } else {
            credit_ += elapsed * perMs;
        }
        std::size_t n = static_cast<std::size_t>(credit_ / frameCost_);
        n = std::min(n, transmit_.Size());
        n = std::min(n, receive_.Free());
        if (flowControl_) {
            // The byte that takes the queue past the limit is already on the line and still lands.
            long limit = static_cast<long>(receive_.Capacity()) - long{xoffLim_};
            long size = static_cast<long>(Queued());
            std::size_t untilHeld = size > limit ? 1u : static_cast<std::size_t>(limit - size + 1);
            n = std::min(n, untilHeld);
        }
        transmit_.MoveTo(receive_, n);
        credit_ -= n * frameCost_;
        if (AboveXoff()) held_ = true;
        if (!Running()) credit_ = 0;
    }

    // Calls from two threads take turns; the wait of Wait is made without it.
    std::mutex mutex_;
    Ring receive_;
    Ring transmit_;
    PutBack putBack_;

    // 9600,n,8,1 until SetCommState: 10 bits a byte.
    uint32_t baudRate_ = 9600;
    uint64_t frameCost_ = 20 * 1000;  // thousandths of a half bit
    uint64_t credit_ = 0;             // line time earned and not yet spent, same unit
    uint32_t lastTick_;

    bool flowControl_ = false;
    bool held_ = false;
    uint16_t xonLim_ = 0;
    uint16_t xoffLim_ = 0;
};

class LoopBackend : public Backend {
public:
    bool Serves(const std::string& device) const override { return IsLoopName(device); }

    int16_t Open(const std::string& /*device*/, uint16_t receiveQueue, uint16_t transmitQueue,
                 std::unique_ptr<Port>& port) override {
        if (receiveQueue == 0 || transmitQueue == 0) return IE_MEMORY;
        port = std::make_unique<LoopPort>(receiveQueue, transmitQueue);
        return 0;
    }
};

}  // namespace

std::shared_ptr<Backend> MakeLoopBackend() { return std::make_shared<LoopBackend>(); }

void atfork::HoldLoopLines() {
    Lines().mutex.lock();
    for (LoopPort* line : Lines().lines) line->Hold();
}

void atfork::ReleaseLoopLines() {
    for (LoopPort* line : Lines().lines) line->Unhold();
    Lines().mutex.unlock();
}

}  // namespace kv::comm
