// The network backend against ser2net, a real RFC 2217 and raw TCP server, serving a pseudo-terminal
// on 127.0.0.1. End states are checked against generous deadlines, never timings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>

#include "platform/comm.h"
#include "tests/cli/run.h"
#include "tests/net/harness.h"

namespace kv::test {
namespace {

// Bytes without the two flow characters, so that they are data whatever the settings.
std::string Pattern(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
        char c = static_cast<char>('A' + i % 26);
        bytes.push_back(c);
    }
    return bytes;
}

class Ser2netTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Ser2net::Binary().empty()) {
            // CI sets KORVANE_REQUIRE_SER2NET=1: there a missing server is a failure, not a skip.
            const char* required = std::getenv("KORVANE_REQUIRE_SER2NET");
            if (required != nullptr && std::string(required) == "1") FAIL() << "ser2net is not installed";
            GTEST_SKIP() << "ser2net is not installed";
        }
        ASSERT_TRUE(line.Ok());
        std::string why;
        ASSERT_TRUE(server.Start(&why)) << why;
    }
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::MapDevice("METER", "");
    }

    std::string Name(bool rfc2217) const { return rfc2217 ? server.Rfc2217() : server.Raw(); }

    int16_t Open(bool rfc2217) {
        kv::comm::MapDevice("METER", Name(rfc2217));
        return OpenComm("METER", 2048, 256);
    }

    // BuildCommDCB of "METER:<settings>" for the open port, with XON/XOFF both ways as OpenMode sets it
    // when `flow`.
    DCB Settings(int16_t id, const std::string& settings, bool flow) {
        DCB dcb{};
        EXPECT_EQ(BuildCommDCB(("METER:" + settings).c_str(), &dcb), 0);
        dcb.Id = static_cast<uint8_t>(id);
        dcb.fOutX = flow;
        dcb.fInX = flow;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 512;
        dcb.XoffLim = 1024;
        return dcb;
    }

    Line line;
    Ser2net server{line.Path()};
};

TEST_F(Ser2netTest, SettingsReachTheLine) {
    int16_t id = Open(true);
    ASSERT_GE(id, 0);
    DCB fast = Settings(id, "115200,n,8,2", true);
    ASSERT_EQ(SetCommState(&fast), 0);
    EXPECT_TRUE(WaitFor([&] { return line.Rate() == 115200 && (line.Settings().c_cflag & CSTOPB) != 0; }))
        << line.Rate();
    DCB odd = Settings(id, "74880,n,8,1", true);
    ASSERT_EQ(SetCommState(&odd), 0);
    EXPECT_TRUE(WaitFor([&] { return line.Rate() == 74880 && (line.Settings().c_cflag & CSTOPB) == 0; }))
        << line.Rate();
}

// ser2net on a pseudo-terminal takes every rate (the kernel does), but never 1.5 stop bits: it leaves
// the request unanswered, and that is a refusal. (Refused rates, answered with another value, are in
// the scripted server's table.)
TEST_F(Ser2netTest, ASettingTheServerDoesNotTakeIsRefused) {
    int16_t id = Open(true);
    ASSERT_GE(id, 0);
    DCB start = Settings(id, "19200,n,8,2", true);
    ASSERT_EQ(SetCommState(&start), 0);
    DCB half = Settings(id, "19200,n,5,1.5", true);
    EXPECT_EQ(SetCommState(&half), -1);
    // The line keeps the settings before, and the port still works.
    EXPECT_TRUE(WaitFor([&] { return line.Rate() == 19200 && (line.Settings().c_cflag & CSTOPB) != 0; }));
    EXPECT_EQ(WriteToPort(id, "ok"), 2u);
    EXPECT_EQ(line.Receive(2), "ok");
}

class Ser2netBoth : public Ser2netTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Ser2netBoth, EveryByteValueCrossesBothWays) {
    int16_t id = Open(GetParam());
    ASSERT_GE(id, 0);
    DCB binary = Settings(id, "9600,n,8,1", false);
    ASSERT_EQ(SetCommState(&binary), 0);
    std::string all = AllBytes();
    EXPECT_EQ(WriteToPort(id, all + all), 512u);
    EXPECT_EQ(line.Receive(512), all + all);
    line.Send(all + all);
    EXPECT_EQ(ReadFromPort(id, 512), all + all);
    EXPECT_EQ(line.ReceiveFor(), "");  // nothing more, nothing twice
}

TEST_P(Ser2netBoth, XonXoffFromThePeerHoldsOurOutput) {
    int16_t id = Open(GetParam());
    ASSERT_GE(id, 0);
    DCB flow = Settings(id, "9600,n,8,1", true);
    ASSERT_EQ(SetCommState(&flow), 0);
    line.Send("\x13");
    ASSERT_TRUE(WaitFor([&] { return (Status(id).status & CSTF_XOFFHOLD) != 0; }));
    EXPECT_EQ(WriteComm(id, "held", 4), 4);
    EXPECT_EQ(line.ReceiveFor(), "");
    EXPECT_EQ(Status(id).out, 4);
    line.Send("\x11");
    EXPECT_EQ(line.Receive(4), "held");
    EXPECT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    EXPECT_EQ(Status(id).in, 0);  // the two flow characters are no data
}

TEST_P(Ser2netBoth, OurXoffAndXonFollowTheReceiveQueue) {
    int16_t id = Open(GetParam());
    ASSERT_GE(id, 0);
    DCB flow = Settings(id, "9600,n,8,1", true);
    ASSERT_EQ(SetCommState(&flow), 0);
    // More than the queue's size less XoffLim (1024) arrives while nobody calls the driver.
    std::string sent = Pattern(1100);
    line.Send(sent);
    EXPECT_EQ(line.Receive(1), "\x13");
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 1100; }));
    EXPECT_NE(Status(id).status & CSTF_XOFFSENT, 0);
    // Read down to XonLim (512): XON.
    EXPECT_EQ(ReadFromPort(id, 600), sent.substr(0, 600));
    EXPECT_EQ(line.Receive(1), "\x11");
    EXPECT_EQ(ReadFromPort(id, 500), sent.substr(600));
}

TEST_P(Ser2netBoth, FlushingTheReceiveQueueDropsWhatCameAndKeepsWhatFollows) {
    int16_t id = Open(GetParam());
    ASSERT_GE(id, 0);
    line.Send("stale");
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 5; }));
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(Status(id).in, 0);
    EXPECT_EQ(FlushComm(id, 0), 0);
    line.Send("fresh");
    EXPECT_EQ(ReadFromPort(id, 5), "fresh");
}

TEST_P(Ser2netBoth, AServerStoppedMidTransferIsAHangupThatLosesNothingReceived) {
    int16_t id = Open(GetParam());
    ASSERT_GE(id, 0);
    DCB binary = Settings(id, "9600,n,8,1", false);
    ASSERT_EQ(SetCommState(&binary), 0);
    std::string sent = Pattern(1500);
    line.Send(sent);
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 1500; }));
    EXPECT_EQ(WriteComm(id, "lost", 4), 4);
    server.Stop();
    ASSERT_TRUE(WaitFor([&] { return (Status(id).error & CE_IOE) != 0; }));
    EXPECT_EQ(ReadFromPort(id, 1500), sent);
    char byte;
    EXPECT_EQ(ReadComm(id, &byte, 1), -1);
    EXPECT_EQ(WriteComm(id, "x", 1), -1);
    EXPECT_NE(Status(id).error & CE_IOE, 0);  // on every later call, not once
    EXPECT_EQ(Status(id).out, 0);
    EXPECT_EQ(CloseComm(id), 0);
}

// Bytes put back come first, count as waiting, have a reserve beyond a full queue, count toward the
// XOFF limit, and go with a flush.
TEST_P(Ser2netBoth, BytesPutBackComeFirstInAReserveOfTheirOwn) {
    int16_t id = Open(GetParam());
    ASSERT_GE(id, 0);
    DCB flow = Settings(id, "9600,n,8,1", true);
    ASSERT_EQ(SetCommState(&flow), 0);
    line.Send("abc");
    EXPECT_EQ(ReadFromPort(id, 3), "abc");
    EXPECT_EQ(UngetCommChar(id, 'c'), 0);
    EXPECT_EQ(UngetCommChar(id, 'b'), 0);
    EXPECT_EQ(Status(id).in, 2);
    line.Send("de");
    EXPECT_EQ(ReadFromPort(id, 4), "bcde");
    // The queue full (2048, the peer stopped by our XOFF past 1024), and still 256 bytes go back.
    std::string full = Pattern(2048);
    line.Send(full);
    EXPECT_EQ(line.Receive(1), "\x13");
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 2048; }));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(UngetCommChar(id, 'z'), 0) << i;
    EXPECT_EQ(UngetCommChar(id, 'z'), -2);
    EXPECT_EQ(Status(id).in, 2048 + 256);
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(Status(id).in, 0);
    EXPECT_EQ(line.Receive(1), "\x11");  // the empty queue lets the peer go on
}

// ser2net takes one client at a time: another connection is accepted, told why in a line and closed
// at once. That is a refusal of the open with the server's words as its reason, on both kinds of
// port, and never a port whose first data is the server's farewell. Another program holds the
// device here: a plain TCP client of the raw port.
TEST_P(Ser2netBoth, AServerThatSaysItIsBusyAndHangsUpRefusesTheOpen) {
    std::string raw = server.Raw();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(raw.substr(raw.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    line.Send("held");  // once it arrives, ser2net has given the device to the holder
    char got[4];
    ASSERT_EQ(recv(holder, got, sizeof got, MSG_WAITALL), 4);

    EXPECT_EQ(Open(GetParam()), IE_HARDWARE);
    std::string why = kv::comm::LastReason("METER");
    // An RFC 2217 port has sent its negotiation by then; a server that closes with it unread resets
    // the connection, and its words may be lost on its side: the reset is the reason then.
    if (GetParam() && why.find(": the server reset the connection") != std::string::npos) {
        close(holder);
        return;
    }
    EXPECT_NE(why.find(": the server closed the connection at once, saying \""), std::string::npos) << why;
    EXPECT_NE(why.find("already in use\""), std::string::npos) << why;
    close(holder);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ser2netBoth, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& kind) { return kind.param ? "Rfc2217" : "Raw"; });

// The worksheet functions through xlsheet, the port named in the environment's port map.
TEST_F(Ser2netTest, ASheetTalksToTheServerThroughThePortMap) {
    setenv("KORVANE_PORTS", ("COM3=/dev/null;METER=" + server.Rfc2217()).c_str(), 1);
    // The rate is read while the sheet has the port open: ser2net gives the device its settings back
    // when the connection ends.
    uint32_t rate = 0;
    std::thread peer([this, &rate] {
        std::string got = line.Receive(6);
        rate = line.Rate();
        if (got == "ping\xff\r") line.Send("pong\xff\r");
    });
    Outcome run = RunXlsheet({"-"},
                             "A1: =OpenMode(\"meter:19200,n,8,1\")\n"
                             "A2: =SendCom(A1, \"ping\\xff\\r\")\n"
                             "A3: =ReadComLine(A1, 10)\n"
                             "A4: =CloseCom(A1)\n");
    peer.join();
    unsetenv("KORVANE_PORTS");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "A1: 0\nA2: 6\nA3: \"pong\\xff\"\nA4: 0\n") << run.err;
    EXPECT_EQ(rate, 19200u);
}

// A server that goes away during a sheet: the calls end within their timeout with what came, and the
// host's note says what happened.
TEST_F(Ser2netTest, AServerStoppedDuringASheetIsNotedAsAHangup) {
    std::thread peer([this] {
        if (line.Receive(3) == "go\r") {
            line.Send("partial");
            poll(nullptr, 0, 100);
            server.Stop();
        }
    });
    Outcome run = RunXlsheet({"--port", "METER=" + server.Raw(), "-"},
                             "A1: =ComTimeOut(1000)\n"
                             "A2: =OpenMode(\"METER:9600,n,8,1\")\n"
                             "A3: =SendCom(A2, \"go\\r\")\n"
                             "A4: =ReadCom(A2, 20)\n"
                             "A5: =SendCom(A2, \"more\")\n"
                             "A6: =CloseCom(A2)\n");
    peer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("A4: \"partial\"\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("A5: #VALUE!\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("xlsheet: port 0 (METER): the server ended the connection"), std::string::npos) << run.err;
}

// A binary protocol over the network: xon=off in the mode text, and every byte value goes through a
// file both ways.
TEST_F(Ser2netTest, ABinarySheetCarriesEveryByteValue) {
    char pattern[] = "/tmp/korvane-net-sheet-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string out = dir + "/all.bin", back = dir + "/back.bin";
    {
        std::ofstream file(out, std::ios::binary);
        file << AllBytes();
    }
    std::thread peer([this] { line.Send(line.Receive(256)); });  // the device echoes what it gets
    Outcome run = RunXlsheet({"--port", "PLC=" + server.Rfc2217(), "-"},
                             "A1: =OpenMode(\"PLC: baud=115200 parity=N data=8 stop=1 xon=off\")\n"
                             "A2: =SendFromFile(A1, \"" + out + "\")\n"
                             "A3: =ReadToFile(A1, \"" + back + "\", 256)\n"
                             "A4: =CloseCom(A1)\n");
    peer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "A1: 0\nA2: 256\nA3: 256\nA4: 0\n") << run.err;
    std::ifstream file(back, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, AllBytes());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv::test
