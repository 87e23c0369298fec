// Ports on the network: a serial device server reached over TCP, either with RFC 2217
// (rfc2217://HOST:PORT: telnet with COM-PORT-OPTION, which also carries the line settings, flow control
// and purges) or as raw TCP (socket://HOST:PORT: bytes as they are, the server's line settings its
// own). The link of a port core (core.h) over a connected socket: the telnet codec (telnet.h) and the
// RFC 2217 requests and their answers. XON/XOFF is the core's, as on a pseudo-terminal (the server is
// asked for no flow control of its own), so the limits mean what the DCB says.
//
// Choices made here:
// - The connection is bounded: looking the host up and connecting (net_connect.h) give up after
//   kConnectLimit in all, and a server that does not take up COM-PORT-OPTION or answer the line's
//   defaults within kAnswerLimit is IE_HARDWARE. A dropped connection is found by the socket (end of
//   stream, reset) or, while the connection is quiet, by TCP keepalive (within about eight seconds),
//   and is a hangup. A server that holds its receive window shut (flow control) is alive.
// - SetCommState sends the rate, data size, parity and stop size and waits (bounded) for the server's
//   answers. A server answers the requests of a kind in the order they came, so the n-th answer of a
//   kind is the answer to our n-th request of it, however late it comes: an answer that arrives after
//   its request gave up is never taken for a later request's. An answer that differs from what was
//   asked (a rate by more than 2%), or none at all, is a refusal with the terminal port's codes, and
//   the settings before are asked for again. Control requests (flow control, DTR, RTS) are sent but
//   not waited for: a server may leave them unanswered (ser2net does for DTR and RTS on a pty).
// - While an answer is waited for, the socket is read past a full receive queue (within the core's
//   bound), so an answer behind data that nobody reads yet (a device that streams, stale data in the
//   server) is still found, and none of the data is lost.
// - FlushComm's PURGE-DATA is waited for (bounded), so that bytes that reach the server after
//   FlushComm has returned are never purged; a server that lets it go unanswered is told of in a note,
//   once, and its later purges are sent without a wait.
// - cbOutQue counts the kernel's unsent bytes (SIOCOUTQNSD) too; what is in flight or in the server's
//   buffers is beyond our sight.
// - The server's bytes are untrusted: the telnet decoder keeps bounded state, and protocol answers we
//   owe a server that does not read them are capped (kControlLimit); past it the server is treated as
//   gone.
// - On a raw port every byte is data, a flow character too: telnet's doubling of 0xFF is RFC 2217's.
// - A server that refuses BINARY is still read as binary: a serial device server has no use for the
//   network virtual terminal's CR NUL.
// - What could not leave by the end of the close's drain is thrown away: a reset rather than an orderly
//   end, so the kernel does not go on offering it to a server that holds the line.
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/comm/builtin.h"
#include "platform/comm/core.h"
#include "platform/comm/linerate.h"
#include "platform/comm/link.h"
#include "platform/comm/modetext.h"
#include "platform/comm/net_connect.h"
#include "platform/comm/netname.h"
#include "platform/comm/reasons.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/telnet.h"

namespace kv::comm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit{3000};
constexpr milliseconds kAnswerLimit{3000};
// Keepalive: probes after 5 s of silence, one a second, three unanswered end the connection. There is
// no TCP user timeout: Linux applies it to a shut window too, and would end the connection of a server
// that only holds its window shut while its own device holds it back, throwing our queued output
// away. While bytes wait for the server, the kernel's own rule decides instead: a server that answers
// its window probes is waited for as long as it takes; one that answers nothing is given up after the
// kernel's retransmission limit (net.ipv4.tcp_retries2: some 15 minutes and more).
std::atomic<int> keepIdleSeconds{5};
std::atomic<int> keepIntervalSeconds{1};
std::atomic<int> keepCount{3};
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

// Its own session too (LinkSession): RFC 2217's, and on a raw port the flow characters it queues.
class NetLink final : public Link, public LinkSession, private telnet::Listener {
public:
    NetLink(int fd, NetName::Kind kind, std::string device)
        : fd_(fd), rfc2217_(kind == NetName::Kind::Rfc2217), options_(rfc2217_), device_(std::move(device)) {}
    ~NetLink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    LinkSession* Session() override { return this; }

    int16_t Begin() override {
        if (!rfc2217_) return 0;
        options_.Start(control_);
        bool settled = Await([this] { return options_.ComPortOn() || options_.ComPortRefused(); });
        if (settled && options_.ComPortOn()) return 0;
        Explain(host_->Gone() ? trouble_
                : !settled    ? "the server did not take up RFC 2217 within " + Seconds(kAnswerLimit)
                              : "the server does not offer RFC 2217 (it refused COM-PORT-OPTION)");
        return IE_HARDWARE;
    }

    int Descriptor() const override { return fd_; }

    ssize_t Read(std::size_t room) override {
        uint8_t chunk[kChunk];
        ssize_t total = 0;
        // Never more than fits: telnet only ever shrinks what it carries, so the data of what is read
        // fits into the room.
        while (room > 0) {
            std::size_t asked = std::min(room, sizeof chunk);
            ssize_t got = ::recv(fd_, chunk, asked, MSG_DONTWAIT);
            if (got == 0) {
                Lost(kEnded);
                return -1;
            }
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                Lost(ErrorTrouble(errno));
                return -1;
            }
            if (rfc2217_) {
                decoder_.Feed(chunk, static_cast<std::size_t>(got), *this);
            } else {
                host_->Received(chunk, static_cast<std::size_t>(got));
            }
            total += got;
            room -= static_cast<std::size_t>(got);
            if (static_cast<std::size_t>(got) < asked) break;
        }
        return total;
    }

    void HungUp(short /*revents*/) override {
        // A socket that reported a hangup and has nothing left to read is gone.
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
        Lost(error != 0 ? ErrorTrouble(error) : kEnded);
    }

    bool HangupIsFinal() const override { return false; }

    ssize_t Write(const uint8_t* from, std::size_t count) override {
        if (!control_.empty()) return 0;  // the protocol's bytes go first
        std::size_t run = std::min(count, kChunk);
        const uint8_t* out = from;
        std::size_t length = run;
        uint8_t wire[2 * kChunk];
        if (rfc2217_) {
            length = 0;
            for (std::size_t i = 0; i < run; ++i) {
                wire[length++] = from[i];
                if (from[i] == telnet::IAC) wire[length++] = telnet::IAC;
            }
            out = wire;
        }
        ssize_t sent = Send(out, length);
        if (sent <= 0) return sent;
        if (!rfc2217_) return sent;
        // The data bytes whose form went out; a doubled IAC cut in half owes its second half first.
        std::size_t at = 0;
        std::size_t taken = 0;
        while (taken < run && at < static_cast<std::size_t>(sent)) {
            at += from[taken] == telnet::IAC ? 2 : 1;
            ++taken;
        }
        if (at > static_cast<std::size_t>(sent)) control_.push_back(telnet::IAC);
        return static_cast<ssize_t>(taken);
    }

    ssize_t WriteFlow(uint8_t character) override {
        if (rfc2217_) {
            telnet::AppendData(control_, &character, 1);
        } else {
            control_.push_back(character);  // no telnet here: 0xFF is one byte like any other
        }
        SendOwn();
        return host_->Gone() ? -1 : 1;
    }

    bool SendOwn() override {
        while (!control_.empty()) {
            ssize_t sent = Send(control_.data(), control_.size());
            if (sent <= 0) return false;
            control_.erase(control_.begin(), control_.begin() + sent);
        }
        return true;
    }
    std::size_t OwnLeft() const override { return control_.size(); }
    bool HoldsOutput() const override { return suspended_; }
    bool AwaitsAnswer() const override { return awaiting_ > 0; }

    bool CountsUnsent() const override { return true; }
    std::size_t Unsent() override {
        int unsent = 0;
        if (::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) unsent = 0;
        return static_cast<std::size_t>(unsent);
    }
    bool BoundsUnsent() const override { return false; }

    const char* HandshakeRefusal() const override { return "this driver does not make"; }

    int16_t Apply(const DCB& dcb, bool* answered) override {
        if (!rfc2217_) return 0;
        Line wanted = LineOf(dcb);
        bool rtsCts = dcb.fOutxCtsFlow || dcb.fRtsflow;
        uint64_t tickets[kLineAnswers];
        Request(wanted, tickets);
        QueueControl([&](std::vector<uint8_t>& out) {
            using namespace telnet;
            AppendComPort(out, SET_CONTROL, rtsCts ? CONTROL_FLOW_HARDWARE : CONTROL_FLOW_NONE);
            AppendComPort(out, SET_CONTROL, rtsCts ? CONTROL_INBOUND_HARDWARE : CONTROL_INBOUND_NONE);
            AppendComPort(out, SET_CONTROL, dcb.fDtrDisable ? CONTROL_DTR_OFF : CONTROL_DTR_ON);
            if (!rtsCts) AppendComPort(out, SET_CONTROL, dcb.fRtsDisable ? CONTROL_RTS_OFF : CONTROL_RTS_ON);
        });
        Await([&] {
            for (int i = 0; i < kLineAnswers; ++i)
                if (answers_[i].count < tickets[i]) return false;
            return true;
        });
        bool any = false;
        for (int i = 0; i < kLineAnswers; ++i) any = any || answers_[i].count >= tickets[i];
        *answered = any;
        std::string why;
        int16_t refusal = Refusal(wanted, tickets, &why);
        if (refusal == 0) {
            line_ = wanted;
            return 0;
        }
        // The server may have taken some of the settings: the ones before are asked for again.
        if (!host_->Gone()) {
            uint64_t ignored[kLineAnswers];
            Request(line_, ignored);
            host_->OwnBytesQueued();
        }
        Explain(host_->Gone() ? trouble_ : why);
        return refusal;
    }

    int16_t Purge(int16_t queue) override {
        if (!rfc2217_) return 0;
        // PURGE-DATA 2 for the bytes on their way to the line, 1 for those from the line.
        uint64_t ticket = ++purgesAsked_;
        QueueControl([queue](std::vector<uint8_t>& out) {
            telnet::AppendComPort(out, telnet::PURGE_DATA, queue == 0 ? telnet::PURGE_TRANSMIT : telnet::PURGE_RECEIVE);
        });
        // A server that let one purge go unanswered is not waited for again: it would cost every
        // later flush the whole limit. Its purges are still sent, for a server that does them silently.
        if (purgeSilenceTold_) return 0;
        bool answered = Await([&] { return purgesAnswered_ >= ticket; });
        if (!answered && !host_->Gone()) {
            purgeSilenceTold_ = true;
            Tell(Note{device_, -1,
                      "the server did not answer a purge within " + Seconds(kAnswerLimit) +
                          " (its buffer may still hold the bytes; later flushes do not wait for it)"},
                 device_);
        }
        return 0;
    }

    void Release(bool drained) override {
        if (!drained) {
            linger discard{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
        }
        ::close(fd_);
        fd_ = -1;
    }

    void ReleaseInChild() override {
        ::close(fd_);
        fd_ = -1;
    }

private:
    static constexpr int kLineAnswers = 4;  // rate, data size, parity, stop size
    struct Answer {
        uint64_t count = 0;   // answers of this kind so far
        uint64_t wanted = 0;  // the answer whose value is kept (our latest request's)
        std::size_t length = 0;
        uint8_t value[4] = {};
    };

    void Lost(std::string why) {
        if (host_->Gone()) return;
        trouble_ = why;
        control_.clear();
        host_->Lose(std::move(why));
    }

    // Waits for the server (bounded), reading past a full receive queue meanwhile.
    template <class Done>
    bool Await(Done done) {
        ++awaiting_;
        bool came = host_->AwaitDevice([&] { return host_->Gone() || done(); }, kAnswerLimit);
        --awaiting_;
        return came && !host_->Gone();
    }

    // The four line requests, each with the number of the answer that will be its own.
    void Request(const Line& line, uint64_t* tickets) {
        for (int i = 0; i < kLineAnswers; ++i) {
            tickets[i] = ++asked_[i];
            answers_[i].wanted = tickets[i];
        }
        QueueControl([&](std::vector<uint8_t>& out) {
            telnet::AppendBaudRate(out, line.rate);
            telnet::AppendComPort(out, telnet::SET_DATASIZE, line.dataSize);
            telnet::AppendComPort(out, telnet::SET_PARITY, line.parity);
            telnet::AppendComPort(out, telnet::SET_STOPSIZE, line.stopSize);
        });
    }

    // What the answers to `tickets` say: 0 when the server took every line setting, with the reason in
    // *why otherwise.
    int16_t Refusal(const Line& wanted, const uint64_t* tickets, std::string* why) const {
        static const char* const kNames[] = {"rate", "data size", "parity", "stop size"};
        for (int i = 0; i < kLineAnswers; ++i) {
            if (answers_[i].count >= tickets[i]) continue;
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

    // telnet::Listener: the decoder's findings.
    void OnData(const uint8_t* bytes, std::size_t count) override { host_->Received(bytes, count); }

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
            if (++answer.count == answer.wanted) {
                answer.length = std::min(length, sizeof answer.value);
                std::copy(payload, payload + answer.length, answer.value);
            }
        } else if (command == kServerOffset + NOTIFY_LINESTATE && length >= 1) {
            uint8_t state = payload[0];
            uint16_t errors = 0;
            if (state & LINESTATE_OVERRUN) errors |= CE_OVERRUN;
            if (state & LINESTATE_PARITY) errors |= CE_RXPARITY;
            if (state & LINESTATE_FRAMING) errors |= CE_FRAME;
            if (state & LINESTATE_BREAK) errors |= CE_BREAK;
            host_->LineErrors(errors);
        } else if (command == kServerOffset + PURGE_DATA) {
            ++purgesAnswered_;
        } else if (command == kServerOffset + FLOWCONTROL_SUSPEND) {
            suspended_ = true;  // the server's buffer is full: our data waits until it resumes
        } else if (command == kServerOffset + FLOWCONTROL_RESUME) {
            suspended_ = false;
        }
    }

    // Protocol bytes owed to the server go out before any data.
    template <class Build>
    void QueueControl(Build build) {
        if (host_->Gone()) return;
        build(control_);
        if (control_.size() > kControlLimit) {
            Lost("the server sends requests but never reads the answers");
            return;
        }
        host_->OwnBytesQueued();
    }

    // send() without waiting: the bytes taken, 0 when the socket is full, -1 when the connection is
    // gone (it is then told so).
    ssize_t Send(const uint8_t* bytes, std::size_t count) {
        for (;;) {
            ssize_t sent = ::send(fd_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) return sent;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            Lost(ErrorTrouble(errno));
            return -1;
        }
    }

    int fd_;
    bool rfc2217_;
    telnet::Options options_;
    telnet::Decoder decoder_;
    std::string device_;
    std::string trouble_;           // why the connection is gone, in words for the user
    std::vector<uint8_t> control_;  // protocol bytes (and our XON/XOFF) that go out before data
    Answer answers_[kLineAnswers];
    uint64_t asked_[kLineAnswers] = {};
    uint64_t purgesAsked_ = 0;
    uint64_t purgesAnswered_ = 0;
    bool purgeSilenceTold_ = false;
    bool suspended_ = false;  // the server asked us to wait (FLOWCONTROL-SUSPEND)
    Line line_;
    int awaiting_ = 0;  // waits for the server under way
};

void Tune(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // one byte goes out at once
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = keepIdleSeconds, interval = keepIntervalSeconds, count = keepCount;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// One connected, non-blocking socket to an address of the host, within kConnectLimit in all (the
// lookup included); -1 when none answers, with the reason in *why.
int Connect(const NetName& name, std::string* why) {
    auto deadline = SteadyClock::now() + kConnectLimit;
    std::string where = name.host + " port " + std::to_string(name.port);
    std::vector<Address> addresses;
    bool late = false;
    int found = LookUp(name.host, name.port, kConnectLimit, addresses, &late);
    if (late) {
        *why = "the address of " + name.host + " was not found within " + Seconds(kConnectLimit);
        return -1;
    }
    if (found != 0) {
        *why = "the address of " + name.host + " was not found (" + gai_strerror(found) + ")";
        return -1;
    }
    int lastError = ETIMEDOUT;
    int connected = ConnectAny(addresses, deadline, &lastError);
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

// A server that will not serve a connection (ser2net while another client holds its device) accepts
// it, says why in a line and closes it at once. Such a connection is a refusal with the server's words
// as its reason, never a port whose first data is that farewell. On a raw port nothing else tells it
// from a server that serves: the open waits kRefusalWait for the end (a server that refuses does so as
// it accepts), peeking at what came, so that what a serving server sends stays queued for the reader.
constexpr milliseconds kRefusalWait{150};
constexpr std::size_t kFarewellLimit = 160;

std::string Farewell(const uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (!text.empty() && text.back() != ' ') text += ' ';
        } else {
            text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        }
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) return "the server closed the connection at once, saying nothing";
    return "the server closed the connection at once, saying \"" + text + (count == kFarewellLimit ? "...\"" : "\"");
}

// The refusal, when the server ends the connection within kRefusalWait; empty when it keeps it.
std::string ClosedAtOnce(int fd) {
    auto until = SteadyClock::now() + kRefusalWait;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
        if (left.count() <= 0) return "";
        pollfd watch{fd, POLLRDHUP, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return "";
        if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        uint8_t said[kFarewellLimit];
        ssize_t count = ::recv(fd, said, sizeof said, MSG_PEEK | MSG_DONTWAIT);
        return Farewell(said, count > 0 ? static_cast<std::size_t>(count) : 0);
    }
}

class NetBackend final : public Backend {
public:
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
            // A server that is down, or not reached now: it may answer later.
            ExplainPassing(why);
            return IE_HARDWARE;
        }
        std::unique_ptr<Port> opened;
        bool owned = false;  // the link closes the socket from its making on
        try {
            auto link = std::make_unique<NetLink>(fd, name->kind, device);
            owned = true;
            opened = MakePort(std::move(link), receiveQueue, transmitQueue);
        } catch (const std::bad_alloc&) {
            if (!owned) ::close(fd);
            Explain("out of memory");
            return IE_MEMORY;
        }
        // From here the port owns the socket: closing it undoes every step.
        // A server that ends the connection at once is busy (ser2net still serves, or releases, the
        // client before): a later connection may be taken.
        bool passes = false;
        int16_t code = StartPort(*opened, DefaultDCB());
        if (code != 0 && !opened->Trouble().empty()) {
            passes = true;
            // The server ended the connection during the session's start: what it said before (the
            // telnet decoder has taken the protocol out) is why.
            uint8_t said[kFarewellLimit];
            int16_t count = opened->Read(said, static_cast<int16_t>(sizeof said));
            if (count > 0) {
                TakeExplanation();
                Explain(Farewell(said, static_cast<std::size_t>(count)));
                code = IE_HARDWARE;
            }
        } else if (code == 0 && name->kind == NetName::Kind::Raw) {
            // A raw port has no session to start, so a server's refusal comes as data and an end.
            std::string refusal = ClosedAtOnce(fd);
            if (!refusal.empty()) {
                passes = true;
                Explain(refusal);
                code = IE_HARDWARE;
            }
        }
        if (code != 0) {
            std::string reason = TakeExplanation();
            opened->Close();
            if (passes) ExplainPassing(reason);
            else Explain(reason);
            return code;
        }
        port = std::move(opened);
        return 0;
    }
};

}  // namespace

std::shared_ptr<Backend> MakeNetBackend() { return std::make_shared<NetBackend>(); }

void sys::SetKeepAlive(int idleSeconds, int intervalSeconds, int count) {
    keepIdleSeconds = idleSeconds;
    keepIntervalSeconds = intervalSeconds;
    keepCount = count;
}

std::string NetworkKind(const std::string& device) {
    std::optional<NetName> name = ParseNetName(device, nullptr);
    if (!name) return "";
    return name->kind == NetName::Kind::Rfc2217 ? "RFC 2217" : "raw TCP";
}

std::string DeviceNameProblem(const std::string& device) {
    if (IsReplayName(device)) return ReplayNameProblem(device);
    if (!IsNetName(device)) return "";
    std::string why;
    if (ParseNetName(device, &why)) return "";
    return why;
}

}  // namespace kv::comm
