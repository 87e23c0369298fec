// The network backend against a stand-in server on a local socket: what goes on the wire (the
// negotiation, the line settings, purges, every byte value), what a server's answers make of
// SetCommState, and connections that are refused, never answered, or answered wrongly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/comm.h"
#include "platform/comm/net_connect.h"
#include "platform/comm/telnet.h"
#include "tests/net/harness.h"

namespace kv::test {
namespace {

namespace t = kv::comm::telnet;
using Clock = std::chrono::steady_clock;
using kv::test::Identifier;

class NetPortTest : public ::testing::Test {
protected:
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::MapDevice("NETTEST", "");
        server.Stop();
    }

    // OpenComm of `name` through the name NETTEST.
    int16_t Open(const std::string& name) {
        kv::comm::MapDevice("NETTEST", name);
        return OpenComm("NETTEST", 2048, 256);
    }

    int16_t Configure(int16_t id, const std::string& settings, bool flow) {
        DCB dcb{};
        if (BuildCommDCB(("NETTEST:" + settings).c_str(), &dcb) < 0) return -100;
        dcb.Id = static_cast<uint8_t>(id);
        dcb.fOutX = flow;
        dcb.fInX = flow;
        dcb.XonLim = 512;
        dcb.XoffLim = 1024;
        return SetCommState(&dcb);
    }

    // The COM-PORT requests of one kind, in order.
    std::vector<std::vector<uint8_t>> Requests(uint8_t sub) {
        std::vector<std::vector<uint8_t>> found;
        for (const auto& request : script.ComPort())
            if (!request.empty() && request[0] == sub) found.emplace_back(request.begin() + 1, request.end());
        return found;
    }

    void ServeScript() {
        server.Serve([this](int fd, std::atomic<bool>& stop) { script.Run(fd, stop); });
    }

    FakeServer server;
    Rfc2217Script script;
};

TEST_F(NetPortTest, OpenNegotiatesAndAsksForTheDefaults) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    std::lock_guard<std::mutex> lock(script.mutex);
    std::vector<std::pair<uint8_t, uint8_t>> start(script.negotiations.begin(),
                                                    script.negotiations.begin() + std::min<std::size_t>(3, script.negotiations.size()));
    EXPECT_EQ(start, (std::vector<std::pair<uint8_t, uint8_t>>{{t::WILL, 0}, {t::DO, 0}, {t::WILL, 44}}));
    std::vector<std::vector<uint8_t>> requests;
    for (const auto& r : script.comPort) requests.push_back(r);
    // 9600, 8 data bits, no parity, one stop bit, no flow control at the server, DTR and RTS on.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0], (std::vector<uint8_t>{t::SET_BAUDRATE, 0, 0, 0x25, 0x80}));
    EXPECT_EQ(requests[1], (std::vector<uint8_t>{t::SET_DATASIZE, 8}));
    EXPECT_EQ(requests[2], (std::vector<uint8_t>{t::SET_PARITY, t::PARITY_NONE}));
    EXPECT_EQ(requests[3], (std::vector<uint8_t>{t::SET_STOPSIZE, t::STOPSIZE_1}));
    bool noFlow = false;
    for (const auto& r : requests) noFlow = noFlow || r == std::vector<uint8_t>{t::SET_CONTROL, t::CONTROL_FLOW_NONE};
    EXPECT_TRUE(noFlow);
}

TEST_F(NetPortTest, SettingsGoOutAsAskedAndHardwareFlowThroughSetControl) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    ASSERT_EQ(Configure(id, "baud=250000 parity=E data=7 stop=2 octs=on", true), 0);
    EXPECT_EQ(Requests(t::SET_BAUDRATE).back(), (std::vector<uint8_t>{0x00, 0x03, 0xD0, 0x90}));
    EXPECT_EQ(Requests(t::SET_DATASIZE).back(), (std::vector<uint8_t>{7}));
    EXPECT_EQ(Requests(t::SET_PARITY).back(), (std::vector<uint8_t>{t::PARITY_EVEN}));
    EXPECT_EQ(Requests(t::SET_STOPSIZE).back(), (std::vector<uint8_t>{t::STOPSIZE_2}));
    auto controls = Requests(t::SET_CONTROL);
    ASSERT_GE(controls.size(), 2u);
    EXPECT_EQ(controls[controls.size() - 3], (std::vector<uint8_t>{t::CONTROL_FLOW_HARDWARE}));
    EXPECT_EQ(controls[controls.size() - 2], (std::vector<uint8_t>{t::CONTROL_INBOUND_HARDWARE}));
    EXPECT_EQ(CloseComm(id), 0);
}

struct RefusalCase {
    const char* what;
    uint8_t sub;                  // the request whose answer is changed
    std::vector<uint8_t> answer;  // what the server says instead (empty: no answer at all)
    int16_t code;
    const char* reason;           // the driver's reason for it
};

class NetRefusal : public NetPortTest, public ::testing::WithParamInterface<RefusalCase> {};

// A setting the server does not take is refused with the termios backend's code, and the settings
// before are asked for again.
TEST_P(NetRefusal, IsTheTermiosCode) {
    const RefusalCase& c = GetParam();
    ASSERT_TRUE(server.Ok());
    // Under the script's lock, which it holds while it answers; shared with the server's thread, which
    // may outlive this body.
    auto armed = std::make_shared<bool>(false);
    script.answer = [armed, c](uint8_t sub, const std::vector<uint8_t>& asked) {
        if (*armed && sub == c.sub) return c.answer;
        return asked;
    };
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        *armed = true;
    }
    auto start = Clock::now();
    EXPECT_EQ(Configure(id, "19200,n,8,1", true), c.code) << c.what;
    EXPECT_LT(Clock::now() - start, kPatience) << c.what;
    EXPECT_EQ(kv::comm::LastReason("NETTEST"), c.reason) << c.what;
    // The rate before (9600) is asked for again.
    EXPECT_TRUE(WaitFor([&] {
        auto rates = Requests(t::SET_BAUDRATE);
        return !rates.empty() && rates.back() == std::vector<uint8_t>{0, 0, 0x25, 0x80};
    })) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetRefusal,
    ::testing::Values(RefusalCase{"another rate", t::SET_BAUDRATE, {0, 0, 0x25, 0x80}, IE_BAUDRATE,
                                  "the server answered the rate 19200 with 9600"},
                      RefusalCase{"a short rate answer", t::SET_BAUDRATE, {0}, IE_BAUDRATE,
                                  "the server's answer to the rate is malformed"},
                      RefusalCase{"no rate answer", t::SET_BAUDRATE, {}, IE_BAUDRATE, "the server did not answer the rate"},
                      RefusalCase{"another data size", t::SET_DATASIZE, {7}, IE_BYTESIZE,
                                  "the server did not take the data size asked for"},
                      RefusalCase{"no stop size answer", t::SET_STOPSIZE, {}, -1, "the server did not answer the stop size"},
                      RefusalCase{"another parity", t::SET_PARITY, {t::PARITY_ODD}, -1,
                                  "the server did not take the parity asked for"}),
    [](const ::testing::TestParamInfo<RefusalCase>& c) { return Identifier(c.param.what); });

TEST_F(NetPortTest, UnansweredControlRequestsDoNotFailTheOpen) {
    ASSERT_TRUE(server.Ok());
    script.answer = [](uint8_t sub, const std::vector<uint8_t>& asked) {
        return sub == t::SET_CONTROL ? std::vector<uint8_t>{} : asked;
    };
    ServeScript();
    EXPECT_GE(Open(server.Name("rfc2217")), 0);
}

TEST_F(NetPortTest, ARateWithinTwoPercentIsTaken) {
    ASSERT_TRUE(server.Ok());
    script.answer = [](uint8_t sub, const std::vector<uint8_t>& asked) {
        // 19200 asked, 19000 answered (1% off), as a server that files a rate under a standard code.
        if (sub == t::SET_BAUDRATE && asked == std::vector<uint8_t>{0, 0, 0x4B, 0x00})
            return std::vector<uint8_t>{0, 0, 0x4A, 0x38};
        return asked;
    };
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    EXPECT_EQ(Configure(id, "19200,n,8,1", true), 0);
}

TEST_F(NetPortTest, EveryByteValueCrossesBothWays) {
    for (const char* scheme : {"rfc2217", "socket"}) {
        FakeServer one;
        Rfc2217Script s;
        ASSERT_TRUE(one.Ok());
        bool raw = std::string(scheme) == "socket";
        if (raw) {
            // A raw server: no telnet at all, the bytes sent are the bytes that come.
            one.Serve([&s](int fd, std::atomic<bool>& stop) {
                std::string all = AllBytes();
                send(fd, all.data(), all.size(), MSG_NOSIGNAL);
                char chunk[1024];
                while (!stop) {
                    pollfd wait{fd, POLLIN, 0};
                    if (poll(&wait, 1, 5) <= 0) continue;
                    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
                    if (got <= 0) return;
                    std::lock_guard<std::mutex> lock(s.mutex);
                    s.data.append(chunk, static_cast<std::size_t>(got));
                }
            });
        } else {
            one.Serve([&s](int fd, std::atomic<bool>& stop) { s.Run(fd, stop); });
        }
        kv::comm::MapDevice("NETTEST", one.Name(scheme));
        int16_t id = OpenComm("NETTEST", 2048, 256);
        ASSERT_GE(id, 0) << scheme;
        ASSERT_EQ(Configure(id, "9600,n,8,1", false), 0) << scheme;
        if (!raw) {
            std::vector<uint8_t> wire;
            std::string all = AllBytes();
            t::AppendData(wire, reinterpret_cast<const uint8_t*>(all.data()), all.size());
            s.Send(wire);
        }
        EXPECT_EQ(ReadFromPort(id, 256), AllBytes()) << scheme;
        EXPECT_EQ(WriteToPort(id, AllBytes() + AllBytes()), 512u) << scheme;
        EXPECT_TRUE(WaitFor([&] { return s.Data().size() >= 512; })) << scheme;
        EXPECT_EQ(s.Data(), AllBytes() + AllBytes()) << scheme;
        EXPECT_EQ(CloseComm(id), 0);
        one.Stop();
    }
}

TEST_F(NetPortTest, FlushesPurgeTheServersBuffersToo) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    ASSERT_EQ(Configure(id, "9600,n,8,1", true), 0);
    script.Send({'o', 'l', 'd'});
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 3; }));
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(Status(id).in, 0);
    EXPECT_EQ(FlushComm(id, 0), 0);
    EXPECT_EQ(FlushComm(id, 2), -1);
    EXPECT_TRUE(WaitFor([&] { return Requests(t::PURGE_DATA).size() == 2; }));
    EXPECT_EQ(Requests(t::PURGE_DATA), (std::vector<std::vector<uint8_t>>{{t::PURGE_RECEIVE}, {t::PURGE_TRANSMIT}}));
    // What comes after the flush is kept.
    script.Send({'n', 'e', 'w'});
    EXPECT_EQ(ReadFromPort(id, 3), "new");
}

// A server that never answers PURGE-DATA: the first flush ends (bounded), a note says so, once, and
// later flushes send their purge without waiting for it again: each returns well within the answer
// limit (3 s) that the first one waited out.
TEST_F(NetPortTest, AnUnansweredPurgeIsToldOfOnceAndNotWaitedForAgain) {
    ASSERT_TRUE(server.Ok());
    script.answer = [](uint8_t sub, const std::vector<uint8_t>& asked) {
        return sub == t::PURGE_DATA ? std::vector<uint8_t>{} : asked;
    };
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    kv::comm::TakeNotes();
    EXPECT_EQ(FlushComm(id, 1), 0);
    for (int16_t queue : {0, 1, 0}) {
        auto start = Clock::now();
        EXPECT_EQ(FlushComm(id, queue), 0);
        EXPECT_LT(Clock::now() - start, milliseconds(1500)) << "a later flush waited for the silent server";
    }
    std::vector<kv::comm::Note> notes = kv::comm::TakeNotes();
    ASSERT_EQ(notes.size(), 1u) << "one note for a server that lets purges go unanswered";
    EXPECT_NE(notes[0].text.find("did not answer a purge"), std::string::npos) << notes[0].text;
    // The purges still went out, for a server that does them without a word.
    EXPECT_TRUE(WaitFor([&] { return Requests(t::PURGE_DATA).size() == 4; }));
}

// The wire form of a server's answer to a line request.
std::vector<uint8_t> ServerAnswer(uint8_t sub, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> wire;
    t::AppendComPort(wire, static_cast<uint8_t>(sub + t::kServerOffset), value.data(), value.size());
    return wire;
}

// One batch of answers that comes late (after its SetCommState gave up) is not taken for the answers
// to the next request: each answer belongs to the request it answers.
TEST_F(NetPortTest, LateAnswersAreNotTakenForALaterRequests) {
    ASSERT_TRUE(server.Ok());
    // The server's own state (its thread may outlive this body); read and changed under the script's
    // lock, which the script holds while it answers a request.
    struct Held {
        bool silent = false;
        std::vector<std::vector<uint8_t>> unanswered;  // sub then payload, in the order asked
    };
    auto held = std::make_shared<Held>();
    Rfc2217Script* server_ = &script;
    script.answer = [held, server_](uint8_t sub, const std::vector<uint8_t>& asked) -> std::vector<uint8_t> {
        if (sub < t::SET_BAUDRATE || sub > t::SET_STOPSIZE) return asked;
        if (held->silent) {
            std::vector<uint8_t> request{sub};
            request.insert(request.end(), asked.begin(), asked.end());
            held->unanswered.push_back(request);
            return {};
        }
        // The late answers first, each as the server took it: the oldest at once (as the reply to
        // this request), the others and this request's own 200 ms later, so that the port has seen
        // the first ones alone.
        std::vector<uint8_t> reply;
        auto& pending = held->unanswered;
        for (auto it = pending.begin(); it != pending.end();) {
            if ((*it)[0] != sub) {
                ++it;
                continue;
            }
            std::vector<uint8_t> value(it->begin() + 1, it->end());
            if (reply.empty()) {
                reply = value;
            } else {
                std::vector<uint8_t> late = ServerAnswer(sub, value);
                server_->toSendLater.insert(server_->toSendLater.end(), late.begin(), late.end());
            }
            it = pending.erase(it);
        }
        if (reply.empty()) return asked;
        std::vector<uint8_t> own = ServerAnswer(sub, asked);
        server_->toSendLater.insert(server_->toSendLater.end(), own.begin(), own.end());
        server_->sendLaterAt = std::chrono::steady_clock::now() + milliseconds(200);
        return reply;
    };
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        held->silent = true;
    }
    EXPECT_EQ(Configure(id, "19200,n,8,1", false), IE_BAUDRATE);  // no answer within its time
    // The settings before are asked for again, unanswered too; only then does the server wake up.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(script.mutex);
        return held->unanswered.size() == 8;
    }));
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        held->silent = false;
    }
    kv::comm::TakeNotes();
    EXPECT_EQ(Configure(id, "38400,n,8,1", false), 0) << kv::comm::LastReason("NETTEST");
    EXPECT_EQ(Configure(id, "57600,n,8,1", false), 0) << kv::comm::LastReason("NETTEST");
}

// A device server holding more data than our receive queue before its answer to the settings (stale
// data, a device that streams): the answer is found behind the data, and every byte of it is kept.
TEST_F(NetPortTest, AnAnswerBehindMoreDataThanTheQueueHoldsIsFound) {
    ASSERT_TRUE(server.Ok());
    std::string stale;
    for (int i = 0; i < 3000; ++i) stale.push_back(static_cast<char>('a' + i % 26));
    // The open's defaults are answered at once; the next rate only behind the stale data. Called under
    // the script's lock, from the server's thread (which may outlive this body: it owns its state).
    auto opened = std::make_shared<bool>(false);
    Rfc2217Script* server_ = &script;
    script.answer = [opened, server_, stale](uint8_t sub, const std::vector<uint8_t>& asked) -> std::vector<uint8_t> {
        if (sub != t::SET_BAUDRATE || !*opened) {
            if (sub == t::SET_STOPSIZE) *opened = true;
            return asked;
        }
        server_->toSend.insert(server_->toSend.end(), stale.begin(), stale.end());
        std::vector<uint8_t> own = ServerAnswer(sub, asked);
        server_->toSend.insert(server_->toSend.end(), own.begin(), own.end());
        return {};
    };
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    EXPECT_EQ(Configure(id, "115200,n,8,1", false), 0) << kv::comm::LastReason("NETTEST");
    EXPECT_EQ(ReadFromPort(id, stale.size()), stale) << "data before the answer was lost";
}

// A streaming device on a busy server: far more data than the queue and the room beyond it hold comes
// ahead of the answers to the open's defaults. The port opens all the same; the data that did not fit
// is dropped as a full queue drops it (CE_RXOVER), the first of it is kept in order, and what the
// device sends once the port is open comes whole.
TEST_F(NetPortTest, AnOpenBehindAFloodOfDataStillOpens) {
    ASSERT_TRUE(server.Ok());
    std::string flood;
    for (int i = 0; i < 256 * 1024; ++i) flood.push_back(static_cast<char>('a' + i % 26));
    Rfc2217Script* server_ = &script;
    auto flooded = std::make_shared<bool>(false);
    script.answer = [server_, flood, flooded](uint8_t sub, const std::vector<uint8_t>& asked) -> std::vector<uint8_t> {
        if (*flooded) return asked;
        *flooded = true;
        server_->toSend.insert(server_->toSend.end(), flood.begin(), flood.end());
        std::vector<uint8_t> own = ServerAnswer(sub, asked);
        server_->toSend.insert(server_->toSend.end(), own.begin(), own.end());
        return {};
    };
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0) << kv::comm::LastReason("NETTEST");
    Counts first = Status(id);
    EXPECT_NE(first.error & CE_RXOVER, 0) << "the data dropped went without a word";
    std::string kept = ReadFromPort(id, 2048);
    EXPECT_EQ(kept, flood.substr(0, kept.size()));
    EXPECT_EQ(kept.size(), 2048u);
    // Drain what was kept beyond the queue, then the device's next line comes whole.
    while (Status(id).in > 0) ReadFromPort(id, Status(id).in);
    script.Send({'n', 'e', 'x', 't', '\n'});
    EXPECT_EQ(ReadFromPort(id, 5), "next\n");
}

// The XOFF we sent holds the peer after the port closes unless close frees it: it does, and on a raw
// port a flow character of 0xFF is one byte (no telnet there to double it).
struct FlowCase {
    const char* scheme;
    char xoff;
    std::string tail;  // the last bytes the server gets: our XOFF, then the XON of the close (on a raw
                       // port, which sends nothing else, every byte it gets)
};

class NetFlowAtClose : public NetPortTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(NetFlowAtClose, FreesAPeerItStopped) {
    const FlowCase& c = GetParam();
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name(c.scheme));
    ASSERT_GE(id, 0);
    DCB dcb{};
    ASSERT_EQ(BuildCommDCB("NETTEST:9600,n,8,1", &dcb), 0);
    dcb.Id = static_cast<uint8_t>(id);
    dcb.fOutX = 0;
    dcb.fInX = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = c.xoff;
    dcb.XonLim = 512;
    dcb.XoffLim = 1024;
    ASSERT_EQ(SetCommState(&dcb), 0);
    script.Send(std::vector<uint8_t>(3000, 'x'));
    ASSERT_TRUE(WaitFor([&] { return (Status(id).status & CSTF_XOFFSENT) != 0; }));
    char some[100];
    EXPECT_EQ(ReadComm(id, some, sizeof some), 100);  // less than the sender sent: still stopped
    EXPECT_EQ(CloseComm(id), 0);
    auto tail = [&] {
        std::lock_guard<std::mutex> lock(script.mutex);
        bool raw = std::string(c.scheme) == "socket";
        std::size_t n = raw ? script.raw.size() : std::min(script.raw.size(), c.tail.size());
        return std::string(script.raw.end() - static_cast<std::ptrdiff_t>(n), script.raw.end());
    };
    EXPECT_TRUE(WaitFor([&] { return tail() == c.tail; })) << "the server got ..." << testing::PrintToString(tail());
}

INSTANTIATE_TEST_SUITE_P(Cases, NetFlowAtClose,
                         ::testing::Values(FlowCase{"rfc2217", 0x13, "\x13\x11"}, FlowCase{"socket", 0x13, "\x13\x11"},
                                           FlowCase{"rfc2217", '\xFF', "\xFF\xFF\x11"},
                                           FlowCase{"socket", '\xFF', "\xFF\x11"}),
                         [](const ::testing::TestParamInfo<FlowCase>& param) {
                             return Identifier(std::string(param.param.scheme) + (param.param.xoff == 0x13 ? " dc3" : " ff"));
                         });

TEST_F(NetPortTest, LineErrorsTheServerReportsReachTheErrorWord) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    std::vector<uint8_t> notice;
    t::AppendComPort(notice, t::kServerOffset + t::NOTIFY_LINESTATE, t::LINESTATE_OVERRUN | t::LINESTATE_FRAMING);
    notice.push_back('!');
    script.Send(notice);
    uint16_t seen = 0;
    EXPECT_TRUE(WaitFor([&] {
        Counts now = Status(id);
        seen |= now.error;
        return now.in == 1;
    }));
    seen |= Status(id).error;
    EXPECT_EQ(seen, CE_OVERRUN | CE_FRAME);
    EXPECT_EQ(Status(id).error, 0);  // reported once, cleared by the call
}

TEST_F(NetPortTest, AServerThatRefusesComPortIsNoPort) {
    ASSERT_TRUE(server.Ok());
    script.agree = false;
    ServeScript();
    EXPECT_EQ(Open(server.Name("rfc2217")), IE_HARDWARE);
    EXPECT_EQ(kv::comm::LastReason("NETTEST"),
              "mapped to " + server.Name("rfc2217") + ": the server does not offer RFC 2217 (it refused COM-PORT-OPTION)");
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

TEST_F(NetPortTest, ARefusedConnectionIsHardwareUnavailable) {
    auto start = Clock::now();
    EXPECT_EQ(Open("rfc2217://127.0.0.1:" + std::to_string(ClosedPort())), IE_HARDWARE);
    EXPECT_EQ(Open("socket://127.0.0.1:" + std::to_string(ClosedPort())), IE_HARDWARE);
    EXPECT_LT(Clock::now() - start, kPatience);
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

TEST_F(NetPortTest, AHostThatNeverAnswersEndsInBoundedTime) {
    // The handshake is never answered.
    Blackhole hole;
    ASSERT_TRUE(hole.Ok());
    auto start = Clock::now();
    std::string name = "socket://127.0.0.1:" + std::to_string(hole.Port());
    EXPECT_EQ(Open(name), IE_HARDWARE);
    EXPECT_LT(Clock::now() - start, kPatience);
    EXPECT_EQ(kv::comm::LastReason("NETTEST"),
              "mapped to " + name + ": 127.0.0.1 port " + std::to_string(hole.Port()) + " did not answer within 3 s");
    // The connection is taken, but the server says nothing: no options, no answers.
    ASSERT_TRUE(server.Ok());
    server.Serve([](int, std::atomic<bool>& stop) {
        while (!stop) poll(nullptr, 0, 5);
    });
    start = Clock::now();
    EXPECT_EQ(Open(server.Name("rfc2217")), IE_HARDWARE);
    EXPECT_LT(Clock::now() - start, kPatience);
    EXPECT_EQ(kv::comm::LastReason("NETTEST"),
              "mapped to " + server.Name("rfc2217") + ": the server did not take up RFC 2217 within 3 s");
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

TEST_F(NetPortTest, IPv6LoopbackIsReached) {
    FakeServer six(true);
    if (!six.Ok()) GTEST_SKIP() << "no ::1 here";
    Rfc2217Script s;
    six.Serve([&s](int fd, std::atomic<bool>& stop) { s.Run(fd, stop); });
    kv::comm::MapDevice("NETTEST", six.Name("rfc2217"));
    int16_t id = OpenComm("NETTEST", 2048, 256);
    ASSERT_GE(id, 0);
    EXPECT_EQ(WriteToPort(id, "six"), 3u);
    EXPECT_TRUE(WaitFor([&] { return s.Data() == "six"; }));
    EXPECT_EQ(CloseComm(id), 0);
    six.Stop();
}

// A server that stops reading fills the network's buffers, then our queue: WriteComm takes nothing
// more, cbOutQue stays full, and when the server reads again every byte arrives once, in order.
// How many times the port's I/O thread has woken up (run on a CPU).
long IoThreadWakeups() {
    long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("korvane-", 0) != 0) continue;
        // Run time, wait time, and the times it ran: each wake-up is one.
        std::ifstream schedstat(task.path() / "schedstat");
        long long run = 0, wait = 0, times = 0;
        if (schedstat >> run >> wait >> times) total += static_cast<long>(times);
    }
    return total;
}

TEST_F(NetPortTest, AServerThatStopsReadingHoldsOurQueueAndLosesNothing) {
    ASSERT_TRUE(server.Ok());
    auto far = std::make_shared<HeldReader>();
    server.Serve(HeldReader::Serve(far));
    int16_t id = Open(server.Name("socket"));
    ASSERT_GE(id, 0);
    bool held = false;
    std::string sent = FillUntilHeld(id, &held);
    ASSERT_TRUE(held) << "the driver kept taking bytes: " << sent.size();
    EXPECT_EQ(Status(id).out, 256);
    // While the server holds our bytes nothing changes: the port's I/O looks less and less often.
    long before = IoThreadWakeups();
    poll(nullptr, 0, 500);
    long wakes = IoThreadWakeups() - before;
    EXPECT_LT(wakes, 100) << "the I/O woke " << wakes << " times in 0.5 s";
    far->letGo = true;
    EXPECT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    EXPECT_TRUE(WaitFor([&] { return far->Size() >= sent.size(); }));
    std::string received = far->Received();
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
}

// After the host's emergency restore (its signal thread ending the process) nothing more goes out.
// The restore lasts for the process, so it runs in a child of its own (a death test): the tests that
// run after it in this program find the driver as it was.
TEST_F(NetPortTest, NothingGoesOutAfterTheEmergencyRestore) {
    ASSERT_TRUE(server.Ok());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ServeScript();
            int16_t id = Open(server.Name("rfc2217"));
            bool wrote = id >= 0 && WriteToPort(id, "before") == 6u;
            bool arrived = WaitFor([&] { return script.Data() == "before"; });
            kv::comm::EmergencyRestore();
            WriteComm(id, "after", 5);
            poll(nullptr, 0, static_cast<int>(kQuiet.count()));
            bool silent = script.Data() == "before";
            std::_Exit(wrote && arrived && silent ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A forked child has no I/O thread: the port is dead there, and the parent's goes on.
TEST_F(NetPortTest, AForkedChildFindsThePortDeadAndLeavesTheParentsAlone) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        COMSTAT stat{};
        bool dead = (GetCommError(id, &stat) & CE_IOE) != 0 && WriteComm(id, "x", 1) == -1;
        bool closed = CloseComm(id) == 0;
        _exit(dead && closed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Status(id).error & CE_IOE, 0);
    EXPECT_EQ(WriteToPort(id, "alive"), 5u);
    EXPECT_TRUE(WaitFor([&] { return script.Data() == "alive"; }));
}

// The I/O thread takes no signal meant for the host's threads.
TEST_F(NetPortTest, TheIoThreadBlocksEverySignal) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    int found = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "korvane-port") continue;
        ++found;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGCHLD, SIGUSR1})
                EXPECT_NE(mask & (1ull << (signal - 1)), 0u) << signal;
        }
    }
    EXPECT_EQ(found, 1);
}

// A name is looked up, and every address it has is tried: "localhost" may give ::1 first, where
// nothing listens here.
TEST_F(NetPortTest, AHostNameIsLookedUpAndEachAddressTried) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open("rfc2217://localhost:" + std::to_string(server.Port()));
    ASSERT_GE(id, 0);
    EXPECT_EQ(WriteToPort(id, "hi"), 2u);
    EXPECT_TRUE(WaitFor([&] { return script.Data() == "hi"; }));
}

kv::comm::Address Local(uint16_t port) {
    kv::comm::Address address;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    std::memcpy(&address.bytes, &in, sizeof in);
    address.size = sizeof in;
    address.family = AF_INET;
    return address;
}

uint16_t PeerPort(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
    return ntohs(peer.sin_port);
}

// A host's first address that never answers hides none of its others: the next is tried meanwhile,
// and the first to connect is the port's. With none answering, the attempt ends by its deadline.
TEST_F(NetPortTest, AnAddressThatNeverAnswersHidesNoLaterOne) {
    Blackhole dead;
    ASSERT_TRUE(dead.Ok());
    ASSERT_TRUE(server.Ok());
    server.Serve([](int, std::atomic<bool>& stop) {
        while (!stop) poll(nullptr, 0, 5);
    });
    int error = 0;
    int fd = kv::comm::ConnectAny({Local(dead.Port()), Local(server.Port())}, Clock::now() + std::chrono::seconds(3),
                                  &error);
    ASSERT_GE(fd, 0) << std::strerror(error);
    EXPECT_EQ(PeerPort(fd), server.Port());
    close(fd);

    fd = kv::comm::ConnectAny({Local(dead.Port())}, Clock::now() + milliseconds(300), &error);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ETIMEDOUT);
    // Refused at once: the next address goes at once too.
    fd = kv::comm::ConnectAny({Local(ClosedPort()), Local(dead.Port())}, Clock::now() + milliseconds(300), &error);
    EXPECT_EQ(fd, -1);
}

// A server that floods negotiations while never reading our answers cannot make the port hold
// unbounded memory: past a cap the server counts as gone.
TEST_F(NetPortTest, AServerThatNeverReadsItsAnswersIsCutOff) {
    ASSERT_TRUE(server.Ok());
    // Shared with the server's thread, which outlives this body when an assertion ends it early.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    server.Serve([opened](int fd, std::atomic<bool>& stop) {
        // Answers as a good server until the port is open, then only sends.
        std::atomic<bool> quiet{false};
        Rfc2217Script s;
        std::thread answer([&] { s.Run(fd, quiet); });
        while (!stop && !*opened) poll(nullptr, 0, 1);
        quiet = true;
        answer.join();
        std::vector<uint8_t> flood;
        for (int i = 0; i < 4096; ++i) t::AppendCommand(flood, t::DO, 24);
        while (!stop) {
            ssize_t sent = send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN) break;
            if (sent < 0) poll(nullptr, 0, 1);
        }
    });
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    *opened = true;
    EXPECT_TRUE(WaitFor([&] { return (Status(id).error & CE_IOE) != 0; }));
    EXPECT_EQ(WriteComm(id, "x", 1), -1);
    EXPECT_EQ(CloseComm(id), 0);
}

}  // namespace
}  // namespace kv::test
