// The LOOP devices: every byte comes back, exactly at the line rate of the port's settings, through
// queues of the sizes asked for, held by flow control without loss. Time is a ManualClock.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/user.h"

namespace {

// What OpenMode asks of a port.
void SetOpenModeFlow(DCB& dcb) {
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 512;
    dcb.XoffLim = 1024;
}

// Bytes the line can carry in `ms` milliseconds at `baud` with frames of `halfBits` half bits.
uint64_t LineBytes(uint64_t ms, uint64_t baud, uint64_t halfBits) {
    return ms * 2 * baud / (halfBits * 1000);
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<kv::ManualClock>(1000, 0);
        kv::SetClock(clock);
    }
    void TearDown() override {
        kv::comm::CloseAll();
        kv::SetClock(nullptr);
    }

    // Opens LOOP1 with the add-in's queue sizes and applies the mode text.
    int16_t OpenLoop(const std::string& mode, bool flow = false) {
        int16_t id = OpenComm("LOOP1", 2048, 256);
        EXPECT_GE(id, 0);
        DCB dcb{};
        EXPECT_EQ(BuildCommDCB(mode.c_str(), &dcb), 0) << mode;
        dcb.Id = static_cast<uint8_t>(id);
        if (flow) SetOpenModeFlow(dcb);
        EXPECT_EQ(SetCommState(&dcb), 0) << mode;
        return id;
    }
    COMSTAT Poll(int16_t id) {
        COMSTAT stat{};
        GetCommError(id, &stat);
        return stat;
    }
    std::string Read(int16_t id, int count) {
        std::string bytes(static_cast<std::size_t>(count), '\0');
        int16_t n = ReadComm(id, bytes.data(), static_cast<int16_t>(count));
        EXPECT_GE(n, 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0u);
        return bytes;
    }

    // A sender that numbers its bytes, so that a lost, doubled or reordered byte shows.
    int16_t Send(int16_t id, int count) {
        std::string bytes;
        for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((sent_ + i) % 251));
        int16_t taken = WriteComm(id, bytes.data(), static_cast<int16_t>(count));
        if (taken > 0) sent_ += static_cast<uint64_t>(taken);
        return taken;
    }
    int16_t FillTransmit(int16_t id) { return Send(id, 256 - Poll(id).cbOutQue); }
    // Reads what waits and checks it continues the numbered sequence.
    std::size_t Receive(int16_t id, int most = 2048) {
        std::string bytes = Read(id, most);
        for (char c : bytes) {
            EXPECT_EQ(static_cast<uint8_t>(c), received_ % 251) << "byte " << received_;
            ++received_;
        }
        return bytes.size();
    }

    std::shared_ptr<kv::ManualClock> clock;
    uint64_t sent_ = 0;
    uint64_t received_ = 0;
};

TEST_F(LoopTest, EveryByteValueComesBack) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (bool flow : {false, true}) {
        SCOPED_TRACE(flow ? "with XON/XOFF" : "without flow control");
        int16_t id = OpenLoop("LOOP1:9600,n,8,1", flow);
        ASSERT_EQ(WriteComm(id, all.data(), 256), 256);
        clock->Advance(300);  // 256 bytes at 960 a second take 267 ms
        COMSTAT stat = Poll(id);
        EXPECT_EQ(stat.cbInQue, 256);
        EXPECT_EQ(stat.cbOutQue, 0);
        EXPECT_EQ(Read(id, 1000), all) << "0x11 and 0x13 come back as data too";
        EXPECT_EQ(CloseComm(id), 0);
    }
}

struct PaceCase {
    const char* mode;
    uint32_t baud;
    uint32_t halfBits;  // start + data + parity + stop, in half bits
};
std::ostream& operator<<(std::ostream& os, const PaceCase& c) { return os << c.mode; }

class LoopPaceTest : public LoopTest, public ::testing::WithParamInterface<PaceCase> {};

// The transmit queue is kept from running dry, and after every step of an uneven pattern of steps
// the bytes back are exactly what the line could carry since the first write: never more (a line
// faster than its rate), never fewer (time lost to rounding, a drift). The clock wraps on the way.
TEST_P(LoopPaceTest, BytesComeBackExactlyAtTheLineRate) {
    const PaceCase& c = GetParam();
    clock->Set(0xFFFFFF00u);
    int16_t id = OpenLoop(c.mode);
    ASSERT_EQ(Send(id, 256), 256);
    uint64_t elapsed = 0;
    for (int i = 0; i < 600; ++i) {
        uint32_t step = 1 + static_cast<uint32_t>(i * 7 % 13);
        clock->Advance(step);
        elapsed += step;
        COMSTAT stat = Poll(id);
        ASSERT_GT(stat.cbOutQue, 0) << "the line ran dry: the test no longer measures its rate";
        ASSERT_EQ(received_ + stat.cbInQue, LineBytes(elapsed, c.baud, c.halfBits))
            << "after " << elapsed << " ms";
        EXPECT_EQ(Receive(id), stat.cbInQue);
        FillTransmit(id);
    }
    EXPECT_GT(received_, 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, LoopPaceTest,
                         ::testing::Values(PaceCase{"LOOP1:9600,n,8,1", 9600, 20},  // 960 bytes a second
                                           PaceCase{"LOOP1", 9600, 20},             // the defaults
                                           PaceCase{"LOOP1:300,e,7,2", 300, 22},
                                           PaceCase{"LOOP1:110,n,5,1.5", 110, 15},
                                           PaceCase{"LOOP1:19200,o,8,2", 19200, 24},
                                           PaceCase{"LOOP1:2400,m,6,1", 2400, 18},
                                           PaceCase{"LOOP1:115200,n,8,1", 115200, 20}));

TEST_F(LoopTest, APauseEarnsTheLineNoTime) {
    int16_t id = OpenLoop("LOOP1:9600,n,8,1");
    ASSERT_EQ(Send(id, 10), 10);
    clock->Advance(100);
    EXPECT_EQ(Receive(id), 10u);
    clock->Advance(5000);  // nothing to send meanwhile
    Poll(id);
    clock->Advance(3);
    ASSERT_EQ(Send(id, 256), 256);
    clock->Advance(50);
    EXPECT_EQ(Poll(id).cbInQue, LineBytes(50, 9600, 20)) << "a burst after a pause goes at the line rate";
}

TEST_F(LoopTest, WriteTakesOnlyTheRoomInTheTransmitQueue) {
    int16_t id = OpenLoop("LOOP1:9600,n,8,1");
    EXPECT_EQ(Send(id, 300), 256);
    EXPECT_EQ(Send(id, 1), 0);
    EXPECT_EQ(Poll(id).cbOutQue, 256);
    clock->Advance(10);  // 9.6 bytes' time: 9 have left
    EXPECT_EQ(Poll(id).cbOutQue, 247);
    EXPECT_EQ(Send(id, 20), 9);
    EXPECT_EQ(Poll(id).cbOutQue, 256);
    clock->Advance(1000);
    Receive(id);
    EXPECT_EQ(received_, 265u);
}

TEST_F(LoopTest, QueuesHaveTheSizesAskedFor) {
    int16_t id = OpenComm("LOOP2", 100, 10);
    ASSERT_GE(id, 0);
    EXPECT_EQ(Send(id, 50), 10);
    for (int i = 0; i < 200; ++i) {
        clock->Advance(10);
        Send(id, 10 - Poll(id).cbOutQue);
    }
    COMSTAT stat = Poll(id);
    EXPECT_EQ(stat.cbInQue, 100) << "a full receive queue holds the line";
    EXPECT_EQ(stat.cbOutQue, 10);
    EXPECT_EQ(Receive(id), 100u);
    clock->Advance(100);
    EXPECT_EQ(Receive(id), 10u) << "the bytes held back were not lost";

    EXPECT_EQ(OpenComm("LOOP3", 0, 256), IE_MEMORY);
    EXPECT_EQ(OpenComm("LOOP3", 2048, 0), IE_MEMORY);
}

TEST_F(LoopTest, FlowControlHoldsTheLineAtTheXoffLimitAndResumesAtXonLim) {
    int16_t id = OpenLoop("LOOP1:9600,n,8,1", true);
    for (int i = 0; i < 300; ++i) {  // three seconds of sending, nothing read
        clock->Advance(10);
        FillTransmit(id);
    }
    COMSTAT stat = Poll(id);
    EXPECT_EQ(stat.cbInQue, 1025) << "held once the queue holds more than 2048 less 1024";
    EXPECT_EQ(stat.cbOutQue, 256) << "the bytes wait in the transmit queue";
    EXPECT_TRUE(stat.status & CSTF_XOFFSENT);
    clock->Advance(1000);
    EXPECT_EQ(Poll(id).cbInQue, 1025);

    ASSERT_EQ(Receive(id, 512), 512u);
    clock->Advance(1000);
    EXPECT_EQ(Poll(id).cbInQue, 513) << "still above XonLim: still held";

    ASSERT_EQ(Receive(id, 1), 1u);
    clock->Advance(100);
    stat = Poll(id);
    EXPECT_EQ(stat.cbInQue, 512 + LineBytes(100, 9600, 20)) << "runs again from the read that reached XonLim";
    EXPECT_FALSE(stat.status & CSTF_XOFFSENT);

    // Nothing was lost or reordered: read on while the rest comes back.
    for (int i = 0; i < 400; ++i) {
        clock->Advance(10);
        Receive(id);
    }
    EXPECT_EQ(Poll(id).cbOutQue, 0);
    EXPECT_EQ(received_, sent_);
}

TEST_F(LoopTest, WithoutFlowControlAFullReceiveQueueHoldsTheLine) {
    int16_t id = OpenLoop("LOOP1:9600,n,8,1");
    for (int i = 0; i < 300; ++i) {
        clock->Advance(10);
        FillTransmit(id);
    }
    COMSTAT stat = Poll(id);
    EXPECT_EQ(stat.cbInQue, 2048);
    EXPECT_EQ(stat.cbOutQue, 256);
    for (int i = 0; i < 400; ++i) {
        clock->Advance(10);
        Receive(id);
    }
    EXPECT_EQ(received_, sent_);
}

TEST_F(LoopTest, FlushEmptiesTheNamedQueue) {
    int16_t id = OpenLoop("LOOP1:9600,n,8,1", true);
    ASSERT_EQ(Send(id, 256), 256);
    clock->Advance(100);
    EXPECT_EQ(FlushComm(id, 0), 0);
    EXPECT_EQ(Poll(id).cbOutQue, 0);
    clock->Advance(1000);
    EXPECT_EQ(Poll(id).cbInQue, LineBytes(100, 9600, 20)) << "flushed bytes never come back";
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(Poll(id).cbInQue, 0);
    EXPECT_EQ(FlushComm(id, 2), -1);

    // Flushing a receive queue that holds the line lets it run again.
    for (int i = 0; i < 200; ++i) {
        clock->Advance(10);
        FillTransmit(id);
    }
    ASSERT_EQ(Poll(id).cbInQue, 1025);
    EXPECT_EQ(FlushComm(id, 1), 0);
    clock->Advance(100);
    EXPECT_EQ(Poll(id).cbInQue, LineBytes(100, 9600, 20));
}

TEST_F(LoopTest, SettingsTheLineCannotMakeAreRefusedAndChangeNothing) {
    struct Case {
        const char* what;
        void (*change)(DCB&);
        int16_t result;
    };
    const Case cases[] = {
        {"rate 0", [](DCB& d) { d.BaudRate = 0; }, IE_BAUDRATE},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }, IE_BYTESIZE},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }, IE_BYTESIZE},
        {"5 data bits, 2 stop bits", [](DCB& d) {
             d.ByteSize = 5;
             d.StopBits = TWOSTOPBITS;
         }, IE_DEFAULT},
        {"8 data bits, 1.5 stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, IE_DEFAULT},
        {"unknown parity", [](DCB& d) { d.Parity = 5; }, IE_DEFAULT},
        {"unknown stop bits", [](DCB& d) { d.StopBits = 3; }, IE_DEFAULT},
        {"XON and XOFF one character", [](DCB& d) { d.XonChar = d.XoffChar; }, -1},
    };
    int16_t id = OpenLoop("LOOP1:9600,n,8,1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb{};
        ASSERT_EQ(BuildCommDCB("LOOP1:300,n,8,1", &dcb), 0);
        dcb.Id = static_cast<uint8_t>(id);
        c.change(dcb);
        EXPECT_EQ(SetCommState(&dcb), c.result);
    }
    Send(id, 256);
    clock->Advance(100);
    EXPECT_EQ(Poll(id).cbInQue, LineBytes(100, 9600, 20)) << "a refused setting changed the line";
}

TEST_F(LoopTest, EveryOpenStartsAFreshLine) {
    int16_t id = OpenLoop("LOOP1:300,n,8,1");
    Send(id, 200);
    clock->Advance(100);
    ASSERT_GT(Poll(id).cbInQue, 0);
    ASSERT_EQ(CloseComm(id), 0);

    id = OpenComm("LOOP1", 2048, 256);
    ASSERT_GE(id, 0);
    COMSTAT stat = Poll(id);
    EXPECT_EQ(stat.cbInQue, 0);
    EXPECT_EQ(stat.cbOutQue, 0);
    sent_ = received_ = 0;
    Send(id, 256);
    clock->Advance(100);
    EXPECT_EQ(Poll(id).cbInQue, LineBytes(100, 9600, 20)) << "a new port starts at 9600,n,8,1";
    EXPECT_EQ(Receive(id), LineBytes(100, 9600, 20));
}

}  // namespace
