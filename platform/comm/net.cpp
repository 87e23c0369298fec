// Ports on the network: a serial device server reached over TCP, either with RFC 2217
// (rfc2217://HOST:PORT: telnet with COM-PORT-OPTION, which also carries the line settings, flow control
// and purges) or as raw TCP (socket://HOST:PORT: bytes as they are, the server's line settings its
// own).
//
// Each port moves its own bytes, as an interrupt-driven driver does: an I/O thread waits in poll() on
// the socket and on an eventfd that the driver calls nudge, and runs one step (read the socket into
// the receive queue, send what is owed) whenever either has something. The driver calls work on the
// queues under the port's lock; they make no system call but to wake the thread, except WriteComm,
// which sends at once itself while the thread is not waiting to write (one send() instead of a thread
// switch per small write). XON/XOFF is done here as on a pseudo-terminal (the server is asked for no
// flow control of its own), so the limits mean what the DCB says.
//
// Choices made here:
// - The connection is bounded: looking the host up and connecting (over every address of the host)
//   give up after kConnectLimit, and a server that does not take up COM-PORT-OPTION or answer the
//   line's defaults within kAnswerLimit is IE_HARDWARE. A dropped connection is found by the socket
//   (end of stream, reset) or by TCP keepalive and the user timeout (within about ten seconds) and is
//   a hangup: CE_IOE on every later GetCommError, what was received stays readable.
// - Every refusal and every lost connection has its reason in words (Explain, Trouble) for the
//   host's notes.
// - SetCommState sends the rate, data size, parity and stop size and waits (bounded) for the server's
//   answers; an answer that differs from what was asked (a rate by more than 2%), or none at all, is a
//   refusal with the termios backend's codes, and the settings before are asked for again. Control
//   requests (flow control, DTR, RTS) are sent but not waited for: a server may leave them unanswered
//   (ser2net does for DTR and RTS on a pseudo-terminal).
// - cbOutQue counts our queue and what the kernel has not sent yet (SIOCOUTQNSD); what is in flight or
//   in the server's buffers is beyond our sight. WriteComm takes only what fits into TransmitQueueSize
//   less that count.
// - The server's bytes are untrusted: the telnet decoder keeps bounded state, and protocol answers we
//   owe a server that does not read them are capped (kControlLimit); past it the server is treated as
//   gone.
// - Bytes put back (UngetCommChar) wait before the receive queue in their own reserve (PutBack), which
//   reading from the socket never fills; they count in cbInQue and toward the XOFF limit.
// - Close sends what is queued within a bounded time, then stops and joins the I/O thread before the
//   socket is closed. Descriptors are close-on-exec; a forked child has no I/O thread, so every port
//   it inherited is dead there (CE_IOE, calls fail) and closing it leaves the parent's connection be.
// - A server that refuses BINARY is still read as binary: a serial device server has no use for the
//   network virtual terminal's CR NUL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/comm/builtin.h"
#include "platform/comm/flow.h"
#include "platform/comm/modetext.h"
#include "platform/comm/netname.h"
#include "platform/comm/putback.h"
#include "platform/comm/reasons.h"
#include "platform/comm/ring.h"
#include "platform/comm/ttysettings.h"
#include "platform/comm/telnet.h"
#include "platform/user.h"

namespace kv::comm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit{3000};
constexpr milliseconds kAnswerLimit{3000};
// Close waits this long at least for queued bytes to leave, and gives up when none has left for as
// long; it never waits longer than kCloseCap, whatever the rate.
constexpr milliseconds kCloseMinimum{500};
constexpr milliseconds kCloseCap{10000};
// Keepalive: probes after 5 s of silence, one a second, three unanswered end the connection; data
// unacknowledged for 10 s ends it too.
constexpr int kKeepIdleSeconds = 5;
constexpr int kKeepIntervalSeconds = 1;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 10000;
// Read past a full receive queue with fOutX, so that an XOFF behind the data still holds our output.
constexpr std::size_t kBeyond = 4096;
constexpr std::size_t kControlLimit = 65536;
constexpr std::size_t kChunk = 16384;

std::string Seconds(milliseconds limit) { return std::to_string(limit.count() / 1000) + " s"; }

// Why a connection ended, for the user.
constexpr const char* kEnded = "the server ended the connection";

std::string ErrorTrouble(int error) {
    switch (error) {
    case ECONNRESET: return "the server reset the connection";
    case EPIPE: return kEnded;
    case ETIMEDOUT: return "the server stopped answering (the connection timed out)";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN: return "the network to the server is gone";
    default: return std::string("the connection failed: ") + std::strerror(error);
    }
}

bool RateTaken(uint32_t asked, uint32_t got) {
    uint64_t off = asked > got ? asked - got : got - asked;
    return off * 50 <= asked;
}

// The line settings a server is asked for, in RFC 2217's values.
struct Line {
    uint32_t rate = 9600;
    uint8_t dataSize = 8;
    uint8_t parity = telnet::PARITY_NONE;
    uint8_t stopSize = telnet::STOPSIZE_1;
};

Line LineOf(const DCB& dcb) {
    static constexpr uint8_t kParities[] = {telnet::PARITY_NONE, telnet::PARITY_ODD, telnet::PARITY_EVEN,
                                            telnet::PARITY_MARK, telnet::PARITY_SPACE};
    static constexpr uint8_t kStops[] = {telnet::STOPSIZE_1, telnet::STOPSIZE_15, telnet::STOPSIZE_2};
    return Line{dcb.BaudRate, dcb.ByteSize, kParities[dcb.Parity], kStops[dcb.StopBits]};
}

class NetPort;

// The network ports open now, to hold them still across fork(). Lock order: this list, then a port.
std::mutex livePortsMutex;
std::set<NetPort*> livePorts;
void Remember(NetPort* port);
void Forget(NetPort* port);

class NetPort final : public Port, private telnet::Listener {
public:
    NetPort(int fd, int wake, NetName::Kind kind, uint16_t receiveSize, uint16_t transmitSize)
        : fd_(fd), wake_(wake), rfc2217_(kind == NetName::Kind::Rfc2217), options_(rfc2217_), rx_(receiveSize),
          tx_(transmitSize) {}
    ~NetPort() override { Close(); }

    // Starts the port's I/O, negotiates the options and applies the line's defaults.
    int16_t Start() {
        if (!StartThread()) return IE_MEMORY;
        if (rfc2217_) {
            std::unique_lock<std::mutex> lock(mutex_);
            options_.Start(control_);
            Nudge();
            bool settled = changed_.wait_for(lock, kAnswerLimit, [this] {
                return gone_ || options_.ComPortOn() || options_.ComPortRefused();
            });
            if (!settled || !options_.ComPortOn()) {
                refusal_ = gone_               ? trouble_
                           : !settled          ? "the server did not take up RFC 2217 within " + Seconds(kAnswerLimit)
                                               : "the server does not offer RFC 2217 (it refused COM-PORT-OPTION)";
                return IE_HARDWARE;
            }
        }
        bool answered = true;
        int16_t code = Configure(DefaultDCB(), &answered);
        if (code != 0 && !answered) return IE_HARDWARE;
        if (code != 0 && code != IE_BAUDRATE && code != IE_BYTESIZE) return IE_DEFAULT;
        return code;
    }

    int16_t Apply(const DCB& dcb) override {
        bool answered = true;
        return Configure(dcb, &answered);
    }

    uint16_t Poll(COMSTAT& stat) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Refill();
        seen_ = generation_;
        stat.cbInQue = static_cast<uint16_t>(Queued());
        stat.cbOutQue = static_cast<uint16_t>(std::min(OutQueued(), tx_.Capacity()));
        stat.status =
            static_cast<uint8_t>((flow_.Held() ? CSTF_XOFFHOLD : 0) | (flow_.PeerStopped() ? CSTF_XOFFSENT : 0));
        uint16_t errors = static_cast<uint16_t>(errors_ | (gone_ ? CE_IOE : 0));
        errors_ = 0;
        return errors;
    }

    int16_t Read(uint8_t* buffer, int16_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || count < 0) return -1;
        auto wanted = static_cast<std::size_t>(count);
        std::size_t back = putBack_.Take(buffer, wanted);
        auto taken = static_cast<int16_t>(back + rx_.Take(buffer + back, wanted - back));
        Refill();
        Nudge();  // the room just made may let the socket be read, or owe the peer an XON
        if (taken == 0 && count > 0 && gone_) return -1;
        return taken;
    }

    int16_t Unget(uint8_t byte) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return -1;
        if (!putBack_.Push(byte)) return -2;
        Nudge();  // the queue may now be past the XOFF limit
        return 0;
    }

    int16_t Write(const uint8_t* bytes, int16_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || count < 0 || gone_) return -1;
        std::size_t room = tx_.Capacity() - std::min(OutQueued(), tx_.Capacity());
        auto taken = static_cast<int16_t>(std::min<std::size_t>(room, static_cast<std::size_t>(count)));
        tx_.Append(bytes, static_cast<std::size_t>(taken));
        // While the I/O is not waiting to write, the bytes go out from here at once: one send instead of
        // a wake-up of the I/O and a send there (a whole thread switch for every small write).
        if (!(waiting_ & POLLOUT)) {
            uint64_t before = generation_;
            Transmit();
            RefreshUnsent();
            if (generation_ != before) changed_.notify_all();
        }
        Nudge();
        return taken;
    }

    int16_t Flush(int16_t queue) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_ || (queue != 0 && queue != 1)) return -1;
        if (queue == 0) {
            tx_.Clear();
        } else {
            rx_.Clear();
            putBack_.Clear();
            beyond_.clear();
            // What has reached the socket came before the flush: it goes too (read through the
            // decoder, so that negotiations and an XON among it still count).
            if (!gone_) DiscardInput();
        }
        // The server's buffer in that direction goes as well: PURGE-DATA 2 for the bytes on their way
        // to the line, 1 for those from the line. Its answer is waited for (bounded), so that bytes
        // that reach the server after FlushComm has returned are never purged.
        if (rfc2217_ && !gone_) {
            unsigned asked = purges_;
            QueueControl([queue](std::vector<uint8_t>& out) {
                telnet::AppendComPort(out, telnet::PURGE_DATA,
                                      queue == 0 ? telnet::PURGE_TRANSMIT : telnet::PURGE_RECEIVE);
            });
            Nudge();
            changed_.wait_for(lock, kAnswerLimit, [&] { return gone_ || purges_ != asked; });
            // Bytes that came while we waited were sent before the server purged: they go too.
            if (queue == 1) {
                rx_.Clear();
                beyond_.clear();
            }
        }
        Nudge();
        return 0;
    }

    int16_t Close() override {
        Forget(this);  // before the port's lock: the list is always taken first
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return 0;
        closed_ = true;
        if (running_ && !orphan_) {
            if (!gone_ && !Drain(lock)) {
                // What could not leave in time is thrown away: a reset rather than an orderly end, so
                // the kernel does not go on offering it to a server that holds the line.
                linger discard{1, 0};
                setsockopt(fd_, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
            }
            stop_ = true;
            Signal();
            lock.unlock();
            pthread_join(io_, nullptr);
            lock.lock();
            running_ = false;
        }
        ::close(fd_);
        ::close(wake_);
        return 0;
    }

    // fork(): the child has no I/O thread. A port it inherited is dead there: every call fails as on
    // a connection gone, and closing it closes only the child's descriptors (the parent's connection
    // goes on).
    void Orphan() {
        orphan_ = true;
        gone_ = true;
        trouble_ = "the port was opened by the parent process";
        errors_ |= CE_IOE;
        tx_.Clear();
        control_.clear();
        kernelUnsent_ = 0;
    }
    std::mutex& Lock() { return mutex_; }
    // Why the last open or settings were refused, or the connection went, in words for the user.
    std::string Reason() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gone_ && !trouble_.empty() ? trouble_ : refusal_;
    }

    std::string Trouble() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return trouble_;
    }

    void Idle(uint32_t microseconds) override {
        bool changed = true;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_) return;
            // Returns as soon as the I/O has moved anything since the caller last looked at the counts.
            changed = changed_.wait_for(lock, std::chrono::microseconds(microseconds),
                                        [this] { return generation_ != seen_; });
        }
        // A wait of the device's own: a test clock that stands in for time is told it passed.
        if (!changed) CurrentClock().Waited(microseconds);
    }

private:
    // ----- The line settings -----

    int16_t Configure(const DCB& dcb, bool* answered) {
        // The checks of the termios backend, so that a mode text means the same on every port.
        auto refuse = [](int16_t code, std::string why) {
            Explain(std::move(why));
            return code;
        };
        if (dcb.XonChar == dcb.XoffChar) return refuse(-1, "XON and XOFF would be the same character");
        if (dcb.ByteSize < 5 || dcb.ByteSize > 8)
            return refuse(IE_BYTESIZE, std::to_string(dcb.ByteSize) + " data bits: a line has 5 to 8");
        // RFC 2217's rate 0 only asks for the current one.
        if (dcb.BaudRate == 0) return refuse(IE_BAUDRATE, "a rate of 0 baud");
        if (dcb.Parity > SPACEPARITY) return refuse(-1, "no such parity");
        if (dcb.StopBits > TWOSTOPBITS) return refuse(-1, "no such number of stop bits");
        if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return refuse(-1, "1.5 stop bits need 5 data bits");
        if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5)
            return refuse(-1, "2 stop bits need 6 data bits or more (5 go with 1.5)");
        if (dcb.fOutxDsrFlow) return refuse(-1, "odsr=on is a handshake this driver does not make");
        if (dcb.fDtrflow) return refuse(-1, "dtr=hs is a handshake this driver does not make");
        if (dcb.fDsrSensitivity) return refuse(-1, "idsr=on is a handshake this driver does not make");
        if (dcb.fRtsDisable && dcb.fRtsflow) return refuse(-1, "rts=tg is a handshake this driver does not make");

        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return -1;
        if (rfc2217_) {
            if (gone_) {
                Explain(trouble_);
                return -1;
            }
            Line wanted = LineOf(dcb);
            bool rtsCts = dcb.fOutxCtsFlow || dcb.fRtsflow;
            unsigned asked[kLineAnswers];
            for (int i = 0; i < kLineAnswers; ++i) asked[i] = answers_[i].count;
            QueueControl([&](std::vector<uint8_t>& out) {
                AppendLine(out, wanted);
                using namespace telnet;
                AppendComPort(out, SET_CONTROL, rtsCts ? CONTROL_FLOW_HARDWARE : CONTROL_FLOW_NONE);
                AppendComPort(out, SET_CONTROL, rtsCts ? CONTROL_INBOUND_HARDWARE : CONTROL_INBOUND_NONE);
                AppendComPort(out, SET_CONTROL, dcb.fDtrDisable ? CONTROL_DTR_OFF : CONTROL_DTR_ON);
                if (!rtsCts) AppendComPort(out, SET_CONTROL, dcb.fRtsDisable ? CONTROL_RTS_OFF : CONTROL_RTS_ON);
            });
            Nudge();
            auto all = [&] {
                for (int i = 0; i < kLineAnswers; ++i)
                    if (answers_[i].count == asked[i]) return false;
                return true;
            };
            changed_.wait_for(lock, kAnswerLimit, [&] { return gone_ || all(); });
            bool any = false;
            for (int i = 0; i < kLineAnswers; ++i) any = any || answers_[i].count != asked[i];
            *answered = any;
            std::string why;
            int16_t refusal = Refusal(wanted, asked, &why);
            if (refusal != 0) {
                // The server may have taken some of the settings: the ones before are asked for again.
                if (!gone_) {
                    QueueControl([this](std::vector<uint8_t>& out) { AppendLine(out, line_); });
                    Nudge();
                }
                refusal_ = gone_ ? trouble_ : why;
                Explain(refusal_);
                return refusal;
            }
            line_ = wanted;
        }
        flow_.Configure(dcb);
        rate_ = dcb.BaudRate;
        frameBits_ = 1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0) + (dcb.StopBits == ONESTOPBIT ? 1 : 2);
        ++generation_;
        Nudge();  // a change of flow settings may owe the peer an XON now
        return 0;
    }

    static void AppendLine(std::vector<uint8_t>& out, const Line& line) {
        telnet::AppendBaudRate(out, line.rate);
        telnet::AppendComPort(out, telnet::SET_DATASIZE, line.dataSize);
        telnet::AppendComPort(out, telnet::SET_PARITY, line.parity);
        telnet::AppendComPort(out, telnet::SET_STOPSIZE, line.stopSize);
    }

    // What the answers since `asked` say: 0 when the server took every line setting.
    // With the reason in *why.
    int16_t Refusal(const Line& wanted, const unsigned* asked, std::string* why) const {
        static const char* const kNames[] = {"rate", "data size", "parity", "stop size"};
        for (int i = 0; i < kLineAnswers; ++i) {
            if (answers_[i].count != asked[i]) continue;
            *why = std::string("the server did not answer the ") + kNames[i];
            return i == 0 ? IE_BAUDRATE : i == 1 ? IE_BYTESIZE : int16_t{-1};
        }
        const Answer& rate = answers_[0];
        if (rate.length != 4) {
            *why = "the server's answer to the rate is malformed";
            return IE_BAUDRATE;
        }
        uint32_t got = (uint32_t{rate.value[0]} << 24) | (uint32_t{rate.value[1]} << 16) |
                       (uint32_t{rate.value[2]} << 8) | rate.value[3];
        if (!RateTaken(wanted.rate, got)) {
            *why = "the server answered the rate " + std::to_string(wanted.rate) + " with " + std::to_string(got);
            return IE_BAUDRATE;
        }
        const uint8_t values[] = {0, wanted.dataSize, wanted.parity, wanted.stopSize};
        for (int i = 1; i < kLineAnswers; ++i) {
            if (answers_[i].length == 1 && answers_[i].value[0] == values[i]) continue;
            *why = std::string("the server did not take the ") + kNames[i] + " asked for";
            return i == 1 ? IE_BYTESIZE : int16_t{-1};
        }
        return 0;
    }

    // ----- The port's I/O -----

    // The I/O thread, started with every signal blocked, so that signals reach the threads the host
    // meant.
    bool StartThread() {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        int created = pthread_create(
            &io_, nullptr, [](void* self) -> void* {
                static_cast<NetPort*>(self)->Run();
                return nullptr;
            },
            this);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        running_ = created == 0;
        if (running_) pthread_setname_np(io_, "korvane-net");  // for ps, top and debuggers
        return running_;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            Step();
            short events = WaitEvents();
            waiting_ = events;
            // A socket that reported an error or a hangup stays "ready"; while no byte of it can be read
            // it is left out of the wait, or the wait would not wait at all.
            bool watchSocket = !gone_ && !(hungUp_ && RoomToRead() == 0);
            pollfd fds[2] = {{watchSocket ? fd_ : -1, events, 0}, {wake_, POLLIN, 0}};
            // The kernel's unsent count is looked at every millisecond while it is not zero.
            int timeout = kernelUnsent_ > 0 ? 1 : -1;
            waitingForever_ = timeout < 0;
            lock.unlock();
            int ready = ::poll(fds, 2, timeout);
            lock.lock();
            if (ready < 0 && errno != EINTR) {
                Lose(ErrorTrouble(errno));
                continue;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                ssize_t ignored = ::read(wake_, &count, sizeof count);
                (void)ignored;
                woken_ = false;
            }
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) hungUp_ = true;
        }
    }

    // One pass of the I/O: whatever the socket has is read, whatever is owed is sent.
    void Step() {
        uint64_t before = generation_;
        Receive();
        Transmit();
        RefreshUnsent();
        if (generation_ != before) changed_.notify_all();
    }

    void Receive() {
        if (gone_) return;
        Refill();
        uint8_t chunk[kChunk];
        // Never more than fits: telnet only ever shrinks what it carries, so the data of what is read
        // fits into the queue's room. A full queue stops reading; the kernel keeps the rest.
        while (RoomToRead() > 0) {
            std::size_t asked = std::min(RoomToRead(), sizeof chunk);
            ssize_t got = ::recv(fd_, chunk, asked, MSG_DONTWAIT);
            if (got == 0) {
                Lose(kEnded);
                return;
            }
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    Lose(ErrorTrouble(errno));
                } else if (hungUp_) {
                    // A socket that reported a hangup and has nothing left to read is gone.
                    int error = 0;
                    socklen_t size = sizeof error;
                    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
                    Lose(error != 0 ? ErrorTrouble(error) : kEnded);
                }
                return;
            }
            Feed(chunk, static_cast<std::size_t>(got));
            ++generation_;
            if (static_cast<std::size_t>(got) < asked) return;
        }
    }

    void Feed(const uint8_t* bytes, std::size_t count) {
        if (rfc2217_) {
            decoder_.Feed(bytes, count, *this);
        } else {
            Accept(bytes, count);
        }
    }

    // FlushComm of the receive queue: what the socket holds now is read and dropped. Bounded: a server
    // that never stops sending leaves the rest for the I/O.
    void DiscardInput() {
        discarding_ = true;
        uint8_t chunk[kChunk];
        for (int reads = 0; reads < 16; ++reads) {
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) Lose(kEnded);
                if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Lose(ErrorTrouble(errno));
                break;
            }
            Feed(chunk, static_cast<std::size_t>(got));
        }
        discarding_ = false;
    }

    // Received data into the receive queue; with fOutX the two flow characters steer the output
    // instead and are not data. Data that a flush throws away counts only for its flow characters.
    void Accept(const uint8_t* bytes, std::size_t count) {
        if (discarding_) {
            flow_.Discard(bytes, count);
            return;
        }
        flow_.Receive(bytes, count, [this](const uint8_t* run, std::size_t length) { Store(run, length); });
    }

    void Store(const uint8_t* bytes, std::size_t count) {
        std::size_t queued = beyond_.empty() ? std::min(count, rx_.Free()) : 0;
        rx_.Append(bytes, queued);
        beyond_.insert(beyond_.end(), bytes + queued, bytes + count);
    }

    void Refill() {
        std::size_t moved = std::min(beyond_.size(), rx_.Free());
        if (moved == 0) return;
        rx_.Append(beyond_.data(), moved);
        beyond_.erase(beyond_.begin(), beyond_.begin() + static_cast<std::ptrdiff_t>(moved));
    }

    std::size_t RoomToRead() const {
        std::size_t room = rx_.Free();
        if (flow_.OutX() && beyond_.size() < kBeyond) room += kBeyond - beyond_.size();
        return room;
    }

    // telnet::Listener: the decoder's findings.
    void OnData(const uint8_t* bytes, std::size_t count) override { Accept(bytes, count); }

    void OnNegotiation(uint8_t verb, uint8_t option) override {
        QueueControl([&](std::vector<uint8_t>& out) { options_.Receive(verb, option, out); });
    }

    void OnSubnegotiation(uint8_t option, const uint8_t* payload, std::size_t length, bool complete) override {
        if (option != telnet::COM_PORT_OPTION || !complete || length == 0) return;
        uint8_t command = payload[0];
        ++payload;
        --length;
        using namespace telnet;
        if (command >= kServerOffset + SET_BAUDRATE && command <= kServerOffset + SET_STOPSIZE) {
            Answer& answer = answers_[command - kServerOffset - SET_BAUDRATE];
            answer.length = std::min(length, sizeof answer.value);
            std::copy(payload, payload + answer.length, answer.value);
            ++answer.count;
        } else if (command == kServerOffset + NOTIFY_LINESTATE && length >= 1) {
            uint8_t state = payload[0];
            if (state & LINESTATE_OVERRUN) errors_ |= CE_OVERRUN;
            if (state & LINESTATE_PARITY) errors_ |= CE_RXPARITY;
            if (state & LINESTATE_FRAMING) errors_ |= CE_FRAME;
            if (state & LINESTATE_BREAK) errors_ |= CE_BREAK;
        } else if (command == kServerOffset + PURGE_DATA) {
            ++purges_;
        } else if (command == kServerOffset + FLOWCONTROL_SUSPEND) {
            suspended_ = true;  // the server's buffer is full: our data waits until it resumes
        } else if (command == kServerOffset + FLOWCONTROL_RESUME) {
            suspended_ = false;
        }
    }

    // Protocol bytes owed to the server go out before any data.
    template <class Build>
    void QueueControl(Build build) {
        build(control_);
        if (control_.size() > kControlLimit) Lose("the server sends requests but never reads the answers");
    }

    void Transmit() {
        // After the host's emergency restore the process is ending: nothing more goes out.
        if (gone_ || Ending()) return;
        if (!SendControl()) return;
        // What we owe the peer about our receive queue goes first, held or not.
        int owed = flow_.Owed(Queued(), rx_.Capacity());
        if (owed >= 0) {
            auto signal = static_cast<uint8_t>(owed);
            telnet::AppendData(control_, &signal, 1);
            flow_.Sent(signal);
            if (!SendControl()) return;
        }
        uint8_t wire[2 * kChunk];
        while (tx_.Size() > 0 && !flow_.Held() && !suspended_) {
            std::size_t run = 0;
            const uint8_t* from = tx_.Front(run);
            run = std::min(run, kChunk);
            const uint8_t* out = from;
            std::size_t length = run;
            if (rfc2217_) {
                length = 0;
                for (std::size_t i = 0; i < run; ++i) {
                    wire[length++] = from[i];
                    if (from[i] == telnet::IAC) wire[length++] = telnet::IAC;
                }
                out = wire;
            }
            ssize_t sent = Send(out, length);
            if (sent < 0) return;
            // The data bytes whose form went out; a doubled IAC cut in half owes its second half first.
            std::size_t taken = static_cast<std::size_t>(sent);
            if (rfc2217_) {
                std::size_t at = 0;
                taken = 0;
                while (taken < run && at < static_cast<std::size_t>(sent)) {
                    at += from[taken] == telnet::IAC ? 2 : 1;
                    ++taken;
                }
                if (at > static_cast<std::size_t>(sent)) control_.push_back(telnet::IAC);
            }
            tx_.Drop(taken);
            if (taken > 0) ++generation_;
            if (static_cast<std::size_t>(sent) < length) return;
        }
    }

    // True when every control byte is out.
    bool SendControl() {
        while (!control_.empty()) {
            ssize_t sent = Send(control_.data(), control_.size());
            if (sent <= 0) return false;
            control_.erase(control_.begin(), control_.begin() + sent);
        }
        return true;
    }

    // send() without waiting: the bytes taken, 0 when the socket is full, -1 when the connection is
    // gone (it is then marked so).
    ssize_t Send(const uint8_t* bytes, std::size_t count) {
        for (;;) {
            ssize_t sent = ::send(fd_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) {
                wroteSinceAsked_ = true;
                return sent;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            Lose(ErrorTrouble(errno));
            return -1;
        }
    }

    void RefreshUnsent() {
        if (gone_) {
            kernelUnsent_ = 0;
            return;
        }
        if (!wroteSinceAsked_ && kernelUnsent_ == 0) return;
        int unsent = 0;
        if (::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) unsent = 0;
        if (static_cast<std::size_t>(unsent) != kernelUnsent_) ++generation_;
        kernelUnsent_ = static_cast<std::size_t>(unsent);
        wroteSinceAsked_ = false;
    }

    // The connection is gone (ended, reset, timed out): every later call reports it, what was received
    // stays readable, what was waiting to be sent can never leave.
    void Lose(std::string why) {
        if (gone_) return;
        gone_ = true;
        trouble_ = std::move(why);
        errors_ |= CE_IOE;
        tx_.Clear();
        control_.clear();
        kernelUnsent_ = 0;
        ++generation_;
        changed_.notify_all();
    }

    // What a reader will get: the bytes put back, then the receive queue.
    std::size_t Queued() const { return putBack_.Size() + rx_.Size(); }

    std::size_t OutQueued() const { return tx_.Size() + kernelUnsent_; }

    short WaitEvents() const {
        short events = 0;
        if (RoomToRead() > 0) events |= POLLIN;
        if (!control_.empty() || (tx_.Size() > 0 && !flow_.Held() && !suspended_) || OwesPeer()) events |= POLLOUT;
        return events;
    }

    bool OwesPeer() const { return flow_.Owed(Queued(), rx_.Capacity()) >= 0; }

    // Wakes the I/O when it waits for less than there is now to do. Under the lock.
    void Nudge() {
        if (gone_ || !running_) return;
        // The kernel's unsent count must be looked at again while it is not zero, which a wait with no
        // end would not do.
        if ((WaitEvents() & ~waiting_) != 0 || (kernelUnsent_ > 0 && waitingForever_)) Signal();
    }

    void Signal() {
        if (woken_) return;
        woken_ = true;
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_, &one, sizeof one);
        (void)ignored;
    }

    // Close: queued bytes get the time the line needs for them (twice over), at least kCloseMinimum,
    // at most kCloseCap, and no more once nothing has left for kCloseMinimum. True when all has left.
    bool Drain(std::unique_lock<std::mutex>& lock) {
        auto start = SteadyClock::now();
        auto lastProgress = start;
        std::size_t left = OutQueued() + control_.size();
        auto lineTime = milliseconds(static_cast<int64_t>(left) * frameBits_ * 1000 / std::max<uint32_t>(rate_, 1));
        auto budget = std::clamp(2 * lineTime + milliseconds(100), kCloseMinimum, kCloseCap);
        Nudge();
        while (!gone_) {
            std::size_t now = OutQueued() + control_.size();
            if (now == 0) return true;
            auto time = SteadyClock::now();
            if (now < left) {
                left = now;
                lastProgress = time;
            }
            if (time - start >= budget || time - lastProgress >= kCloseMinimum) return false;
            changed_.wait_for(lock, milliseconds(10));
        }
        return false;
    }

    static constexpr int kLineAnswers = 4;  // rate, data size, parity, stop size
    struct Answer {
        unsigned count = 0;  // answers so far
        std::size_t length = 0;
        uint8_t value[4] = {};
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // the I/O moved something, or an answer came
    uint64_t generation_ = 0;          // counts those changes
    uint64_t seen_ = 0;                // the generation the caller last polled
    pthread_t io_{};
    bool running_ = false;  // io_ runs (and must be joined)
    bool orphan_ = false;   // inherited through fork(): the I/O thread is the parent's
    int fd_;
    int wake_;
    bool woken_ = false;  // the eventfd has been written and not yet read
    short waiting_ = 0;   // what the I/O waits for in poll()
    bool waitingForever_ = true;  // ... and with no time limit
    bool stop_ = false;
    bool closed_ = false;
    bool gone_ = false;
    bool hungUp_ = false;  // poll() reported a hangup or an error on the socket
    std::string trouble_;  // why the connection is gone, in words for the user
    std::string refusal_;  // why the server refused the last settings
    bool rfc2217_;
    telnet::Options options_;
    telnet::Decoder decoder_;
    Answer answers_[kLineAnswers];
    unsigned purges_ = 0;  // PURGE-DATA answers so far
    Line line_;
    std::vector<uint8_t> control_;  // protocol bytes (and our XON/XOFF) that go out before data
    Ring rx_;
    Ring tx_;
    PutBack putBack_;
    std::vector<uint8_t> beyond_;
    bool discarding_ = false;
    std::size_t kernelUnsent_ = 0;
    bool wroteSinceAsked_ = false;
    uint16_t errors_ = 0;
    SoftwareFlow flow_;
    bool suspended_ = false;    // the server asked us to wait (FLOWCONTROL-SUSPEND)
    uint32_t rate_ = 9600;
    int frameBits_ = 10;
};

void Remember(NetPort* port) {
    std::lock_guard<std::mutex> lock(livePortsMutex);
    livePorts.insert(port);
}

void Forget(NetPort* port) {
    std::lock_guard<std::mutex> lock(livePortsMutex);
    livePorts.erase(port);
}

// fork() with every port held still: no I/O thread is halfway through a step when the address space
// is copied, and the child finds every port's lock free and every port dead.
void HoldAll() {
    livePortsMutex.lock();
    for (NetPort* port : livePorts) port->Lock().lock();
}

void UnholdAll() {
    for (NetPort* port : livePorts) port->Lock().unlock();
    livePortsMutex.unlock();
}

void UnholdAllInChild() {
    for (NetPort* port : livePorts) {
        port->Orphan();
        port->Lock().unlock();
    }
    livePortsMutex.unlock();
}

void Tune(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // one byte goes out at once
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = kKeepIdleSeconds, interval = kKeepIntervalSeconds, count = kKeepCount;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    unsigned timeout = kUserTimeoutMs;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

// The addresses of a host, looked up within `limit`. A name server that does not answer would hold
// getaddrinfo for its own timeouts (several seconds per server and attempt), so the lookup runs on a
// thread of its own that is left to finish alone when the limit passes. Numeric addresses never wait.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = EAI_FAIL;
    std::vector<sockaddr_storage> addresses;
    std::vector<socklen_t> sizes;
    std::vector<int> families;
};

std::shared_ptr<Lookup> Resolve(const NetName& name, milliseconds limit) {
    auto lookup = std::make_shared<Lookup>();
    auto run = [lookup, host = name.host, service = std::to_string(name.port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = result;
        for (addrinfo* at = result == 0 ? found : nullptr; at != nullptr; at = at->ai_next) {
            if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
            sockaddr_storage address{};
            std::memcpy(&address, at->ai_addr, at->ai_addrlen);
            lookup->addresses.push_back(address);
            lookup->sizes.push_back(at->ai_addrlen);
            lookup->families.push_back(at->ai_family);
        }
        if (found != nullptr) freeaddrinfo(found);
        lookup->finished = true;
        lookup->done.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();  // no thread to be had: looked up here, unbounded but not lost
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, limit, [&] { return lookup->finished; })) return nullptr;
    return lookup;
}

// One connected, non-blocking socket to any address of the host, within kConnectLimit in all (the
// lookup included); -1 when none answers, with the reason in *why.
int Connect(const NetName& name, std::string* why) {
    auto deadline = SteadyClock::now() + kConnectLimit;
    std::string where = name.host + " port " + std::to_string(name.port);
    std::shared_ptr<Lookup> lookup = Resolve(name, kConnectLimit);
    if (lookup == nullptr) {
        *why = "the address of " + name.host + " was not found within " + Seconds(kConnectLimit);
        return -1;
    }
    if (lookup->result != 0) {
        *why = "the address of " + name.host + " was not found (" + gai_strerror(lookup->result) + ")";
        return -1;
    }
    int connected = -1;
    int lastError = ETIMEDOUT;
    for (std::size_t i = 0; i < lookup->addresses.size() && connected < 0; ++i) {
        int fd = ::socket(lookup->families[i], SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&lookup->addresses[i]), lookup->sizes[i]);
        if (result != 0) lastError = errno;
        if (result != 0 && errno == EINPROGRESS) {
            lastError = ETIMEDOUT;
            for (;;) {
                auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
                if (left <= 0) break;
                pollfd wait{fd, POLLOUT, 0};
                int ready = ::poll(&wait, 1, static_cast<int>(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready > 0) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) result = 0;
                    lastError = error;
                }
                break;
            }
        }
        if (result == 0) {
            connected = fd;
        } else {
            ::close(fd);
        }
        if (SteadyClock::now() >= deadline) break;
    }
    if (connected >= 0) {
        Tune(connected);
    } else if (lastError == ECONNREFUSED) {
        *why = where + " refused the connection (nothing listens there)";
    } else if (lastError == ETIMEDOUT) {
        *why = where + " did not answer within " + Seconds(kConnectLimit);
    } else {
        *why = where + ": " + std::strerror(lastError);
    }
    return connected;
}

class NetBackend final : public Backend {
public:
    NetBackend() {
        static std::once_flag installed;
        std::call_once(installed, [] { pthread_atfork(HoldAll, UnholdAll, UnholdAllInChild); });
    }

    bool Serves(const std::string& device) const override { return IsNetName(device); }

    int16_t Open(const std::string& device, uint16_t receiveQueue, uint16_t transmitQueue,
                 std::unique_ptr<Port>& port) override {
        std::string why;
        std::optional<NetName> name = ParseNetName(device, &why);
        if (!name) {
            Explain(why);
            return IE_BADID;
        }
        int fd = Connect(*name, &why);
        if (fd < 0) {
            Explain(why);
            return IE_HARDWARE;
        }
        int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
            ::close(fd);
            Explain("out of descriptors or memory");
            return IE_MEMORY;
        }
        std::unique_ptr<NetPort> opened;
        try {
            opened = std::make_unique<NetPort>(fd, wake, name->kind, receiveQueue, transmitQueue);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            ::close(wake);
            Explain("out of memory");
            return IE_MEMORY;
        }
        // From here the port owns both descriptors: closing it undoes every step.
        Remember(opened.get());
        int16_t code = opened->Start();
        if (code != 0) {
            std::string reason = opened->Reason();
            opened->Close();
            Explain(code == IE_DEFAULT ? "the default settings 9600,n,8,1 do not take: " + reason : reason);
            return code;
        }
        port = std::move(opened);
        return 0;
    }
};

}  // namespace

std::shared_ptr<Backend> MakeNetBackend() { return std::make_shared<NetBackend>(); }

std::string NetworkKind(const std::string& device) {
    std::optional<NetName> name = ParseNetName(device, nullptr);
    if (!name) return "";
    return name->kind == NetName::Kind::Rfc2217 ? "RFC 2217" : "raw TCP";
}

std::string DeviceNameProblem(const std::string& device) {
    if (!IsNetName(device)) return "";
    std::string why;
    if (ParseNetName(device, &why)) return "";
    return why;
}

}  // namespace kv::comm
