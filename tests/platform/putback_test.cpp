// UngetCommChar on the built-in loopback and the scripted device: bytes put back come before every
// byte queued, count as waiting, have a reserve of 256 beyond a full receive queue that the line never
// fills, are emptied by a flush, and count toward the XOFF limit. Time is a ManualClock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/comm.h"
#include "tests/support/scripted.h"
#include "platform/user.h"

namespace {

// `size` numbered bytes, so that a lost, doubled or reordered byte shows.
std::string Numbered(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i % 251));
    return bytes;
}

class PutBackTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        clock = std::make_shared<kv::ManualClock>(1000, 0);
        kv::SetClock(clock);
        device = std::make_shared<kv::comm::ScriptedDevice>();
        kv::comm::RegisterScripted("TEST1", device);
    }
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::RegisterScripted("TEST1", nullptr);
        kv::SetClock(nullptr);
    }
    bool Loop() const { return std::string(GetParam()) == "LOOP1"; }

    // The port with the add-in's queue sizes; with `flow`, XON/XOFF as OpenMode sets it.
    int16_t Open(bool flow = false) {
        int16_t id = OpenComm(GetParam(), 2048, 256);
        EXPECT_GE(id, 0);
        DCB dcb{};
        EXPECT_EQ(BuildCommDCB((std::string(GetParam()) + ":115200,n,8,1").c_str(), &dcb), 0);
        dcb.Id = static_cast<uint8_t>(id);
        if (flow) {
            dcb.fOutX = 1;
            dcb.fInX = 1;
            dcb.XonLim = 512;
            dcb.XoffLim = 1024;
        }
        EXPECT_EQ(SetCommState(&dcb), 0);
        return id;
    }
    // `bytes` come in from the line: the loopback sends them (and whatever an earlier call could not
    // send yet) and the clock runs until the line is idle, a full queue holding the rest back; the
    // scripted device has them arrive.
    void Arrive(int16_t id, const std::string& bytes) {
        if (!Loop()) {
            device->Arrive(bytes);
            return;
        }
        unsent_ += bytes;
        for (int round = 0; round < 1000; ++round) {
            int16_t n = WriteComm(id, unsent_.data(), static_cast<int16_t>(std::min<std::size_t>(unsent_.size(), 256)));
            ASSERT_GE(n, 0);
            unsent_.erase(0, static_cast<std::size_t>(n));
            clock->Advance(5);
            COMSTAT stat{};
            GetCommError(id, &stat);
            if (n == 0 && (unsent_.empty() || stat.cbInQue >= 2048)) break;
        }
        clock->Advance(1000);
        GetCommError(id, nullptr);
    }
    COMSTAT Poll(int16_t id) {
        clock->Advance(1000);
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
    // Puts `bytes` back, the last first, so that they come back in their order.
    void PutBack(int16_t id, const std::string& bytes) {
        for (std::size_t i = bytes.size(); i-- > 0;) ASSERT_EQ(UngetCommChar(id, bytes[i]), 0) << "byte " << i;
    }

    std::shared_ptr<kv::ManualClock> clock;
    std::shared_ptr<kv::comm::ScriptedDevice> device;
    std::string unsent_;  // the loopback's bytes not yet taken by its transmit queue
};

TEST_P(PutBackTest, BytesPutBackComeFirstAndCountAsWaiting) {
    int16_t id = Open();
    Arrive(id, "abcdef");
    ASSERT_EQ(Read(id, 4), "abcd");
    PutBack(id, "cd");
    ASSERT_EQ(UngetCommChar(id, 'X'), 0);
    EXPECT_EQ(Poll(id).cbInQue, 5);
    EXPECT_EQ(Read(id, 2), "Xc") << "a read takes what was put back first";
    EXPECT_EQ(Read(id, 10), "def");
    EXPECT_EQ(Poll(id).cbInQue, 0);
}

// A full queue refills from the line as soon as it is read, and what was read can still go back: 256
// bytes at least, beyond the queue's 2048, which the line never takes for itself.
TEST_P(PutBackTest, ReserveOf256BeyondAFullQueue) {
    int16_t id = Open();
    std::string sent = Numbered(2048 + 300);
    Arrive(id, sent);
    ASSERT_EQ(Poll(id).cbInQue, 2048);
    std::string first = Read(id, 256);
    ASSERT_EQ(first, sent.substr(0, 256));
    Arrive(id, "");  // the line fills the room just made
    ASSERT_EQ(Poll(id).cbInQue, 2048);
    PutBack(id, first);
    EXPECT_EQ(UngetCommChar(id, 'x'), -2) << "the reserve is 256 bytes";
    EXPECT_EQ(Poll(id).cbInQue, 2048 + 256);
    EXPECT_EQ(Poll(id).cbInQue, 2048 + 256) << "the line took room of the reserve";

    std::string got;
    for (int reads = 0; reads < 100 && got.size() < sent.size(); ++reads) {
        got += Read(id, 700);
        Arrive(id, "");
    }
    EXPECT_TRUE(got == sent) << "lost, doubled or reordered";
}

TEST_P(PutBackTest, FlushEmptiesWhatWasPutBack) {
    int16_t id = Open();
    Arrive(id, "ab");
    PutBack(id, "xyz");
    EXPECT_EQ(Poll(id).cbInQue, 5);
    EXPECT_EQ(FlushComm(id, 1), 0);
    EXPECT_EQ(Poll(id).cbInQue, 0);
    EXPECT_EQ(Read(id, 10), "");
}

TEST_P(PutBackTest, PortNotOpenRefuses) {
    int16_t id = Open();
    ASSERT_EQ(CloseComm(id), 0);
    EXPECT_EQ(UngetCommChar(id, 'x'), -1);
    EXPECT_EQ(UngetCommChar(300, 'x'), -1);
    EXPECT_EQ(UngetCommChar(-1, 'x'), -1);
}

INSTANTIATE_TEST_SUITE_P(Backends, PutBackTest, ::testing::Values("LOOP1", "TEST1"));

// On the loopback, a put-back that takes the queue past the XOFF limit holds the line as bytes from the
// line would, and reading down to XonLim lets it run again.
class LoopPutBackTest : public ::testing::Test {
protected:
    void SetUp() override { kv::SetClock(clock); }
    void TearDown() override {
        kv::comm::CloseAll();
        kv::SetClock(nullptr);
    }
    std::shared_ptr<kv::ManualClock> clock = std::make_shared<kv::ManualClock>(1000, 0);
};

TEST_F(LoopPutBackTest, PutBackPastTheXoffLimitHoldsTheLine) {
    int16_t id = OpenComm("LOOP1", 2048, 256);
    ASSERT_GE(id, 0);
    DCB dcb{};
    ASSERT_EQ(BuildCommDCB("LOOP1:115200,n,8,1", &dcb), 0);
    dcb.Id = static_cast<uint8_t>(id);
    dcb.fInX = 1;
    dcb.XonLim = 512;
    dcb.XoffLim = 1024;
    ASSERT_EQ(SetCommState(&dcb), 0);
    auto poll = [&] {
        clock->Advance(1000);
        COMSTAT stat{};
        GetCommError(id, &stat);
        return stat;
    };
    std::string bytes = Numbered(1024);
    for (std::size_t sent = 0; sent < bytes.size();) {
        int16_t n = WriteComm(id, bytes.data() + sent, static_cast<int16_t>(std::min<std::size_t>(bytes.size() - sent, 256)));
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
        poll();
    }
    COMSTAT stat = poll();
    ASSERT_EQ(stat.cbInQue, 1024);
    EXPECT_FALSE(stat.status & CSTF_XOFFSENT) << "1024 is not more than 2048 less 1024";
    ASSERT_EQ(UngetCommChar(id, 'p'), 0);
    stat = poll();
    EXPECT_EQ(stat.cbInQue, 1025);
    EXPECT_TRUE(stat.status & CSTF_XOFFSENT) << "the put-back took the queue past the limit";
    ASSERT_EQ(WriteComm(id, "held", 4), 4);
    EXPECT_EQ(poll().cbInQue, 1025) << "the line still ran";

    char buffer[1024];
    ASSERT_EQ(ReadComm(id, buffer, 513), 513);
    stat = poll();
    EXPECT_FALSE(stat.status & CSTF_XOFFSENT);
    EXPECT_EQ(stat.cbInQue, 512 + 4) << "runs again from the read that reached XonLim";
}

}  // namespace

namespace {

// The largest queue there is, full, with bytes put back before it: cbInQue says 65535, the most its 16
// bits can say, never a count that wrapped past it; and every byte still comes back.
TEST_F(LoopPutBackTest, AFullQueueOfTheLargestSizeWithBytesPutBackCountsAtMost65535) {
    int16_t id = OpenComm("LOOP1", 65535, 32767);
    ASSERT_GE(id, 0);
    std::string bytes = Numbered(65535);
    for (std::size_t sent = 0; sent < bytes.size();) {
        int16_t n = WriteComm(id, bytes.data() + sent, static_cast<int16_t>(std::min<std::size_t>(bytes.size() - sent, 32767)));
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
        clock->Advance(100000);
        COMSTAT stat{};
        GetCommError(id, &stat);
    }
    COMSTAT stat{};
    GetCommError(id, &stat);
    ASSERT_EQ(stat.cbInQue, 65535);
    ASSERT_EQ(UngetCommChar(id, 'a'), 0);
    ASSERT_EQ(UngetCommChar(id, 'b'), 0);
    GetCommError(id, &stat);
    EXPECT_EQ(stat.cbInQue, 65535) << "the count wrapped";
    std::string got;
    char buffer[32767];
    for (int16_t n; (n = ReadComm(id, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(got == "ba" + bytes) << "lost, doubled or reordered: " << got.size() << " bytes";
}

}  // namespace
