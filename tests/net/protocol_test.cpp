// The network backend against a stand-in server on a local socket: what goes on the wire (the
// negotiation, the line settings, purges, every byte value), what a server's answers make of
// SetCommState, and connections that are refused, never answered, or answered wrongly.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/comm.h"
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
    bool armed = false;
    std::mutex armMutex;
    script.answer = [&](uint8_t sub, const std::vector<uint8_t>& asked) {
        std::lock_guard<std::mutex> lock(armMutex);
        if (armed && sub == c.sub) return c.answer;
        return asked;
    };
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    {
        std::lock_guard<std::mutex> lock(armMutex);
        armed = true;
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
TEST_F(NetPortTest, AServerThatStopsReadingHoldsOurQueueAndLosesNothing) {
    ASSERT_TRUE(server.Ok());
    std::atomic<bool> read{false};
    std::mutex got;
    std::string received;
    server.Serve([&](int fd, std::atomic<bool>& stop) {
        while (!stop && !read) poll(nullptr, 0, 1);
        char chunk[65536];
        while (!stop) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 5) <= 0) continue;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(got);
            received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    int16_t id = Open(server.Name("socket"));
    ASSERT_GE(id, 0);
    std::string sent;
    uint32_t counter = 0;
    auto end = Clock::now() + kPatience;
    int refused = 0;
    // Numbered bytes until the driver has taken nothing for 200 tries in a row (each poll of a port
    // that does not move lets the I/O wait a moment) or 64 MiB went.
    while (refused < 200 && sent.size() < (std::size_t{64} << 20) && Clock::now() < end) {
        char chunk[256];
        for (char& c : chunk) c = static_cast<char>(counter++ % 251);
        Status(id);
        int16_t taken = WriteComm(id, chunk, sizeof chunk);
        ASSERT_GE(taken, 0);
        sent.append(chunk, static_cast<std::size_t>(taken));
        counter -= static_cast<uint32_t>(sizeof chunk - static_cast<std::size_t>(taken));
        refused = taken == 0 ? refused + 1 : 0;
    }
    ASSERT_EQ(refused, 200) << "the driver kept taking bytes: " << sent.size();
    EXPECT_EQ(Status(id).out, 256);
    read = true;
    EXPECT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(got);
        return received.size() >= sent.size();
    }));
    std::lock_guard<std::mutex> lock(got);
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
}

// After the host's emergency restore (its signal thread ending the process) nothing more goes out.
// The restore lasts for the process: this test's own (ctest runs each test alone).
TEST_F(NetPortTest, NothingGoesOutAfterTheEmergencyRestore) {
    ASSERT_TRUE(server.Ok());
    ServeScript();
    int16_t id = Open(server.Name("rfc2217"));
    ASSERT_GE(id, 0);
    EXPECT_EQ(WriteToPort(id, "before"), 6u);
    ASSERT_TRUE(WaitFor([&] { return script.Data() == "before"; }));
    kv::comm::EmergencyRestore();
    WriteComm(id, "after", 5);
    poll(nullptr, 0, static_cast<int>(kQuiet.count()));
    EXPECT_EQ(script.Data(), "before");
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

// A server that floods negotiations while never reading our answers cannot make the port hold
// unbounded memory: past a cap the server counts as gone.
TEST_F(NetPortTest, AServerThatNeverReadsItsAnswersIsCutOff) {
    ASSERT_TRUE(server.Ok());
    std::atomic<bool> opened{false};
    server.Serve([&](int fd, std::atomic<bool>& stop) {
        // Answers as a good server until the port is open, then only sends.
        std::atomic<bool> quiet{false};
        Rfc2217Script s;
        std::thread answer([&] { s.Run(fd, quiet); });
        while (!stop && !opened) poll(nullptr, 0, 1);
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
    opened = true;
    EXPECT_TRUE(WaitFor([&] { return (Status(id).error & CE_IOE) != 0; }));
    EXPECT_EQ(WriteComm(id, "x", 1), -1);
    EXPECT_EQ(CloseComm(id), 0);
}

}  // namespace
}  // namespace kv::test
