// The port core (core.h): a port's life and its driver calls, over its link. The receive queue is
// rxqueue.h, the flow characters flow.h, the I/O (its thread, the step, the waits) pump.cpp.
//
// Choices made here:
// - cbOutQue counts our queue and the device's own count of bytes not yet on the line (a terminal's
//   TIOCOUTQ, a socket's unsent bytes). WriteComm takes only what fits into the transmit queue's size
//   less that count. A terminal's kernel is never let hold more than one transmit queue of our bytes,
//   so after an XOFF from the peer at most that much still reaches it (a pty's count is always 0, so
//   it is not asked).
// - A full receive queue stops reading: the device keeps the rest, nothing is lost. With fOutX, or
//   while the link's session waits for an answer behind the data, up to kBeyond more is read past it
//   (not counted in cbInQue), so that an XOFF or an answer behind the data is still found. An open
//   whose answers come behind more than that reads on and drops the rest (CE_RXOVER): it opens.
// - Bytes put back (UngetCommChar) wait before the receive queue in their own reserve, which reading
//   never fills; they count in cbInQue (which saturates at 65535) and toward the XOFF limit.
// - A device that went away (hang-up, end of stream, I/O error) reports CE_IOE on every GetCommError
//   from then on. What was received stays readable; what waited to be sent can never leave.
// - The device is read from the caller's first use of the port on (a poll, a read, new settings):
//   an open that the caller then gives up on leaves what the device sent for the next reader.
// - A poll never waits: it answers what the port has taken in. A queue that filled stays so until a
//   reader takes it down to half or waits (Wait, pump.cpp): then it takes what the device has itself,
//   rather than have the thread woken for each bit of room a read makes.
// - Close sends what is queued within the line time it needs at the port's rate plus kDrainSlack
//   (linerate.h) and, when our XOFF is the last the peer got, an XON (a peer left stopped would send
//   nothing to the next program); what could not leave is told of (a note of how many bytes); then it
//   stops and joins the I/O thread and only then has the link give the device back.
// - After EmergencyRestore nothing more goes out, and the I/O no longer waits to write.
// - fork(): every port is held still while the parent forks; in the child each is dead (calls fail as
//   on a device gone) and closing one only closes the child's descriptors.
#include "platform/comm/core.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "platform/comm/coreport.h"
#include "platform/comm/fork.h"
#include "platform/comm/linerate.h"
#include "platform/comm/reasons.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/ttysettings.h"

namespace kv::comm {

Core::Core(std::unique_ptr<Link> link, uint16_t receiveSize, uint16_t transmitSize)
    : link_(std::move(link)), rx_(receiveSize, kBeyond), tx_(transmitSize) {
    link_->Attach(*this);
    session_ = link_->Session();
}

Core::~Core() {
    Close();
    CloseSpareWaiterFd();  // a waiter that was in its wait at the close gave its eventfd back after it
}

int16_t Core::Start(const DCB& defaults) {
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
    opening_ = true;
    struct Opened {
        bool& opening;
        ~Opened() { opening = false; }  // before the lock goes
    } opened{opening_};
    if (session_ != nullptr) {
        int16_t code = session_->Begin();
        if (code != 0) return code;
    }
    bool answered = true;
    int16_t code = Configure(defaults, &answered);
    if (code == 0 || !answered) return code == 0 ? 0 : IE_HARDWARE;
    Explain("the default settings 9600,n,8,1 do not take: " + TakeExplanation());
    return code == IE_BAUDRATE || code == IE_BYTESIZE ? code : IE_DEFAULT;
}

// ----- The driver calls -----

int16_t Core::Apply(const DCB& dcb) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool answered = true;
    int16_t code = Configure(dcb, &answered);
    if (code == 0) StartReading();
    return code;
}

uint16_t Core::Poll(COMSTAT& stat) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (orphan_) return CE_IOE;
    StartReading();
    if (!running_) Step();
    TakeInput();
    seen_ = generation_;
    stat.cbInQue = Count16(rx_.Waiting());
    stat.cbOutQue = static_cast<uint16_t>(std::min(Unsent(), tx_.Capacity()));
    stat.status =
        static_cast<uint8_t>((flow_.Held() ? CSTF_XOFFHOLD : 0) | (flow_.PeerStopped() ? CSTF_XOFFSENT : 0));
    uint16_t errors = static_cast<uint16_t>(errors_ | (gone_ ? CE_IOE : 0));
    errors_ = 0;
    return errors;
}

int16_t Core::Read(uint8_t* buffer, int16_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || orphan_ || count < 0) return -1;
    auto wanted = static_cast<std::size_t>(count);
    StartReading();
    if (!running_ && rx_.Waiting() < wanted) Step();  // the queue may hold all of it already
    auto taken = static_cast<int16_t>(rx_.Take(buffer, wanted));
    TakeInput();
    SendOrWakeIo();  // the room just made may let the device be read, or owe the peer an XON
    if (taken == 0 && count > 0 && gone_) return -1;
    return taken;
}

int16_t Core::Unget(uint8_t byte) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || orphan_) return -1;
    if (!rx_.Unget(byte)) return -2;
    SendOrWakeIo();  // the queue may now be past the XOFF limit
    return 0;
}

int16_t Core::Write(const uint8_t* bytes, int16_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || orphan_ || count < 0) return -1;
    StartReading();
    if (!running_) Step();  // an XOFF that has arrived holds these bytes; what can leave makes room
    if (gone_) return -1;
    std::size_t room = tx_.Capacity() - std::min(Unsent(), tx_.Capacity());
    std::size_t taken = std::min(room, static_cast<std::size_t>(count));
    tx_.Append(bytes, taken);
    // The line is idle and nothing is queued ahead: the bytes go out from here at once (as a UART
    // driver primes an idle transmitter): one write instead of a wake-up of the thread and a write.
    if (running_ && !(waiting_ & POLLOUT)) {
        uint64_t before = generation_;
        Transmit();
        AskUnsent();
        if (generation_ != before) Notify();
    }
    SendOrWakeIo();
    return gone_ ? -1 : static_cast<int16_t>(taken);
}

int16_t Core::Flush(int16_t queue) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || orphan_ || (queue != 0 && queue != 1)) return -1;
    if (queue == 0) {
        tx_.Clear();
        unsent_ = 0;
        wroteSinceAsked_ = true;  // the device's count is asked again
    } else {
        rx_.Clear();
        // What has reached the device came before the flush: it goes too, read through the link so
        // that an XON among it still releases our output.
        if (!gone_) DiscardInput();
    }
    int16_t result = gone_ ? 0 : link_->Purge(queue);
    // Bytes that came while the link waited for its device were sent before it purged: they go too.
    if (queue == 1) rx_.ClearReceived();
    SendOrWakeIo();  // an empty queue owes the peer an XON if we had stopped it
    return result;
}

int16_t Core::Close() {
    Unlist();  // before the port's lock: the list is always taken first
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return 0;
    if (orphan_) {
        // The parent's port: its thread does not exist here, and its device is not ours to undo.
        closed_ = true;
        running_ = false;
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
        CloseSpareWaiterFd();
        link_->ReleaseInChild();
        return 0;
    }
    closing_ = true;
    bool drained = gone_ || Drain(lock);
    if (!drained) ExplainUndrained();
    StopThread(lock);
    closed_ = true;
    Notify();
    CloseSpareWaiterFd();
    link_->Release(drained || gone_);
    return 0;
}

void Core::CloseSpareWaiterFd() {
    if (spareWaiterFd_ >= 0) ::close(spareWaiterFd_);
    spareWaiterFd_ = -1;
}

std::string Core::Trouble() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trouble_;
}

void Core::Orphan() {
    orphan_ = true;
    running_ = false;
    if (!gone_) trouble_ = "the port was opened by the parent process";
    gone_ = true;
    errors_ |= CE_IOE;
    tx_.Clear();
    unsent_ = 0;
}

// ----- The settings -----

int16_t Core::Configure(const DCB& dcb, bool* answered) {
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
    SendOrWakeIo();  // a change of flow settings may owe the peer an XON now
    return 0;
}

// The checks every kind of port makes, so that a mode text means the same on each.
int16_t Core::Vet(const DCB& dcb) const {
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

void Core::StartReading() {
    if (reading_) return;
    reading_ = true;
    SendOrWakeIo();
}

// The flow character the peer must be sent now, or -1. A port closing frees a peer it stopped.
int Core::OwedToPeer() const {
    if (closing_) return flow_.PeerStopped() ? flow_.XonChar() : -1;
    return flow_.Owed(rx_.Waiting(), rx_.Capacity());
}

// Room the device may still take of ours: one transmit queue in all where the link bounds it.
std::size_t Core::DeviceRoom() const {
    if (!link_->BoundsUnsent()) return tx_.Capacity();
    return tx_.Capacity() - std::min(unsent_, tx_.Capacity());
}

// ----- The close -----

// What a close still has to send: our queue, the device's, what the session owes it, and an XON.
std::size_t Core::LeftToSend() const {
    return Unsent() + OwnLeft() + (OwedToPeer() >= 0 && !Ending() ? 1 : 0);
}

// Queued bytes (and an XON owed) get the time the line needs for them at its rate plus kDrainSlack
// (DrainBound), and no more once nothing has left for kDrainSlack (an XOFF that no XON follows). True
// when everything has left.
bool Core::Drain(std::unique_lock<std::mutex>& lock) {
    if (!running_) Step();
    std::size_t remaining = LeftToSend();
    if (remaining == 0) return true;
    auto start = SteadyClock::now();
    auto end = start + DrainBound(remaining, rate_, frameBits_);
    WakeIoForNewWork(false);
    while (!gone_) {
        // Until something more has left, within the bound and the patience for a line that stalls.
        auto until = std::min(end, SteadyClock::now() + kDrainSlack);
        AwaitIo(lock, until, [&] { return LeftToSend() < remaining; });
        std::size_t now = LeftToSend();
        if (now == 0) return true;
        if (now == remaining || SteadyClock::now() >= end) return false;
        remaining = now;
    }
    return false;
}

// A close that could not send everything says how much was thrown away, and why, for the note the
// table tells of the close.
void Core::ExplainUndrained() {
    std::size_t left = Unsent();
    if (left == 0) return;
    std::string count = left == 1 ? "1 byte" : std::to_string(left) + " bytes";
    const char* why = flow_.Held()   ? "the peer's XOFF held them"
                      : HoldsOutput() ? "the server asked us to wait (FLOWCONTROL-SUSPEND)"
                                      : "the device did not take them in time";
    Explain(count + " queued never left: " + why + " past the close's wait, and they were thrown away");
}

void Core::Unlist() {
    LivePorts& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (!listed_) return;
    listed_ = false;
    live.ports.erase(std::remove(live.ports.begin(), live.ports.end(), this), live.ports.end());
}

// ----- fork and the list of live ports -----

LivePorts& Live() {
    // Never destroyed: ports closed at exit still find it.
    static LivePorts* live = new LivePorts;
    return *live;
}

void atfork::HoldPorts() {
    LivePorts& live = Live();
    live.mutex.lock();
    for (Core* port : live.ports) port->Hold();
}

void atfork::ReleasePorts() {
    LivePorts& live = Live();
    for (Core* port : live.ports) port->Unhold();
    live.mutex.unlock();
}

void atfork::ReleasePortsInChild() {
    LivePorts& live = Live();
    for (Core* port : live.ports) {
        port->Orphan();
        port->Unhold();
    }
    live.mutex.unlock();
}

void WakeAllWaiters() {
    LivePorts& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (Core* port : live.ports) port->WakeWaiters();
}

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
