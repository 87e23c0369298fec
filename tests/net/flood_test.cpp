// Servers that flood the port with bytes that carry no data (an endless subnegotiation, IAC NOP, an
// option storm): no call on the port waits for the whole flood, and a server that reads the answers a
// storm owes it keeps its connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/syscalls.h"
#include "platform/comm/telnet.h"
#include "tests/net/harness.h"

namespace kv::test {
namespace {

namespace t = kv::comm::telnet;

constexpr std::size_t kFlood = 4u << 20;  // far more than one look at the socket may take
// The most of the device's bytes one call may take in: a call that decoded the whole flood would take
// 64 times this.
constexpr std::size_t kMostPerCall = 64u << 10;

struct Flood {
    const char* what;
    std::vector<uint8_t> (*make)();  // kFlood bytes, whole units of them
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.what; }

std::vector<uint8_t> Repeated(const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> out;
    out.reserve(kFlood + unit.size());
    while (out.size() < kFlood) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

const Flood kFloods[] = {
    // A subnegotiation that never ends until the flood is over (its SE comes last).
    {"an endless subnegotiation",
     [] {
         std::vector<uint8_t> out = {t::IAC, t::SB, t::COM_PORT_OPTION, t::kServerOffset + t::NOTIFY_MODEMSTATE};
         std::vector<uint8_t> body = Repeated({0x55});
         out.insert(out.end(), body.begin(), body.end());
         out.insert(out.end(), {t::IAC, t::SE});
         return out;
     }},
    {"IAC NOP", [] { return Repeated({t::IAC, t::NOP}); }},
    // Every DO owes the server a WONT: it reads them, as a good server does.
    {"an option storm", [] { return Repeated({t::IAC, t::DO, 24}); }},
};

// The ports' I/O inline, in the driver calls, for the test's time.
class InlineIoForTest {
public:
    InlineIoForTest() : saved_(kv::comm::sys::InlineIo()) { kv::comm::sys::SetInlineIo(true); }
    ~InlineIoForTest() { kv::comm::sys::SetInlineIo(saved_); }
    InlineIoForTest(const InlineIoForTest&) = delete;
    InlineIoForTest& operator=(const InlineIoForTest&) = delete;

private:
    bool saved_;
};

class FloodTest : public ::testing::TestWithParam<Flood> {
protected:
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::MapDevice("NETTEST", "");
        server.Stop();
    }

    // A server that answers as a good one until the port is open, then sends the flood and one data
    // byte 'A' behind it, reading (and dropping) everything the port sends meanwhile.
    void ServeFlood() {
        auto opened = opened_;
        auto sent = sent_;
        std::vector<uint8_t> flood = GetParam().make();
        flood.push_back('A');
        server.Serve([opened, sent, flood](int fd, std::atomic<bool>& stop) {
            std::atomic<bool> quiet{false};
            Rfc2217Script s;
            std::thread answer([&] { s.Run(fd, quiet); });
            while (!stop && !*opened) poll(nullptr, 0, 1);
            quiet = true;
            answer.join();
            std::thread reader([&] {
                uint8_t sink[65536];
                while (!stop) {
                    pollfd wait{fd, POLLIN, 0};
                    if (poll(&wait, 1, 5) <= 0) continue;
                    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) return;
                }
            });
            std::size_t at = 0;
            while (!stop && at < flood.size()) {
                ssize_t n = send(fd, flood.data() + at, flood.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    at += static_cast<std::size_t>(n);
                    *sent = at;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                } else {
                    pollfd wait{fd, POLLOUT, 0};
                    poll(&wait, 1, 5);
                }
            }
            while (!stop) poll(nullptr, 0, 5);
            reader.join();
        });
    }

    int16_t Open() {
        kv::comm::MapDevice("NETTEST", server.Name("rfc2217"));
        int16_t id = OpenComm("NETTEST", 2048, 256);
        *opened_ = true;
        return id;
    }

    FakeServer server;
    std::shared_ptr<std::atomic<bool>> opened_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::size_t>> sent_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// With the I/O inline every call does the port's step itself, so what one call takes in is what a
// step takes: each call takes in a bounded part of the flood, never the whole of it, and the data
// behind the flood comes through in the end.
TEST_P(FloodTest, EachCallTakesInABoundedPartOfTheFlood) {
    ASSERT_TRUE(server.Ok());
    ServeFlood();
    InlineIoForTest inlineIo;
    int16_t id = Open();
    ASSERT_GE(id, 0);
    // The server has filled the socket as far as it takes (more than one call may read).
    ASSERT_TRUE(WaitFor([&] { return *sent_ >= kMostPerCall * 2; }));
    int polls = 0;
    COMSTAT stat{};
    uint16_t errors = 0;
    while (stat.cbInQue == 0 && polls < 100000 && (errors & CE_IOE) == 0) {
        errors = static_cast<uint16_t>(GetCommError(id, &stat));
        ++polls;
        if (stat.cbInQue == 0 && *sent_ < kFlood) poll(nullptr, 0, 1);  // the server fills it again
    }
    EXPECT_EQ(errors & CE_IOE, 0) << "the server was dropped";
    ASSERT_EQ(stat.cbInQue, 1);
    EXPECT_GE(static_cast<std::size_t>(polls), kFlood / kMostPerCall) << "a call took in more than its part";
    char byte = 0;
    EXPECT_EQ(ReadComm(id, &byte, 1), 1);
    EXPECT_EQ(byte, 'A');
}

// With the port's own I/O thread the flood is read as it comes, in steps between which callers get
// the port and the answers owed go out: the server stays connected and the data behind it arrives.
TEST_P(FloodTest, ThePortStaysUpAndTheDataBehindArrives) {
    ASSERT_TRUE(server.Ok());
    ServeFlood();
    int16_t id = Open();
    ASSERT_GE(id, 0);
    EXPECT_TRUE(WaitFor([&] {
        Counts now = Status(id);
        return now.in > 0 || (now.error & CE_IOE) != 0;
    }));
    Counts now = Status(id);
    EXPECT_EQ(now.error & CE_IOE, 0) << "the server was dropped";
    EXPECT_EQ(ReadFromPort(id, 1), "A");
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<Flood>& c) { return Identifier(c.param.what); });

}  // namespace
}  // namespace kv::test
