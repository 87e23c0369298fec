// The scripted device as the add-in's tests lean on it: arrival by tick, the transmit queue's drain,
// the forced and scripted results, and the record of calls.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "tests/support/scripted.h"
#include "platform/user.h"

namespace {

using kv::comm::ScriptedDevice;

// Runs the scripted device through the public comm calls. The test keeps its own pointer to the
// device, so it can feed bytes and read the record of calls while the port uses the same object
// under the name TEST1.
class ScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock starts at tick 1000 and moves only when a test moves it. Arrival ticks are
        // read against that start: 900 is already past, 1100 is still to come.
        clock = std::make_shared<kv::ManualClock>(1000, 0);
        kv::SetClock(clock);
        device = std::make_shared<ScriptedDevice>();
        kv::comm::RegisterScripted("TEST1", device);
    }
    void TearDown() override {
        // Ports are closed first, while their device is still registered and the manual clock is
        // still in place.
        kv::comm::CloseAll();
        kv::comm::RegisterScripted("TEST1", nullptr);
        kv::SetClock(nullptr);
    }
    int16_t Open() {
        int16_t id = OpenComm("TEST1", 2048, 256);
        EXPECT_GE(id, 0);
        return id;
    }
    // Polling is not neutral. It brings in the bytes that are due and drains the transmit queue by
    // the pace set, so an extra Poll can change the counts a test sees next.
    COMSTAT Poll(int16_t id) {
        COMSTAT stat{};
        GetCommError(id, &stat);
        return stat;
    }
    std::string Read(int16_t id, int16_t count) {
        // The guard byte lies just past `count`, so a read that places one byte too many
        // overwrites it.
        std::string bytes(static_cast<std::size_t>(count) + 1, '#');  // one guard byte past the end
        int16_t n = ReadComm(id, bytes.data(), count);
        EXPECT_EQ(bytes.back(), '#') << "the read wrote past the count";
        // A negative result comes back as text such as "<-3>", which keeps a failed read apart
        // from one that found nothing.
        return n >= 0 ? bytes.substr(0, static_cast<std::size_t>(n)) : "<" + std::to_string(n) + ">";
    }

    std::shared_ptr<kv::ManualClock> clock;
    std::shared_ptr<ScriptedDevice> device;
};

TEST_F(ScriptedTest, BytesArriveAtTheirTicksInTickOrder) {
    int16_t id = Open();
    device->Arrive(1100, "late");
    device->Arrive(1000, "now,");
    device->Arrive("at once,");
    device->Arrive(900, "early,");
    // The bytes due by tick 1000 are "early,", "now," and "at once,", 6 + 4 + 8 = 18. The 4 bytes
    // of "late" join at tick 1100 and make 22.
    EXPECT_EQ(Poll(id).cbInQue, 18);
    // Ordering is by tick, not by call. The two arrivals at tick 1000 keep the order in which they
    // were given.
    EXPECT_EQ(device->Unread(), "early,now,at once,");
    clock->Set(1099);
    EXPECT_EQ(Poll(id).cbInQue, 18);
    clock->Set(1100);
    EXPECT_EQ(Poll(id).cbInQue, 22);
    EXPECT_EQ(Read(id, 100), "early,now,at once,late");
    EXPECT_EQ(device->Unread(), "");
}

TEST_F(ScriptedTest, ArrivalTicksHoldAcrossTheWrap) {
    // Sixteen ticks before the 32-bit counter wraps. A plain comparison would take tick 0x10 as
    // long past and deliver "after" at once; the first poll must find nothing. Advancing by 8
    // reaches 0xFFFFFFF8, by 0x17 more reaches 0x0F, and one more tick reaches 0x10.
    clock->Set(0xFFFFFFF0u);
    int16_t id = Open();
    device->Arrive(0x10, "after");
    device->Arrive(0xFFFFFFF8u, "before ");
    EXPECT_EQ(Poll(id).cbInQue, 0);
    clock->Advance(8);
    EXPECT_EQ(Poll(id).cbInQue, 7);
    clock->Advance(0x17);
    EXPECT_EQ(Poll(id).cbInQue, 7) << "one tick before 0x10";
    clock->Advance(1);
    EXPECT_EQ(Read(id, 20), "before after");
}

TEST_F(ScriptedTest, AReadPlacesNoMoreThanAskedNorMoreThanWaits) {
    int16_t id = Open();
    device->Arrive("hello");
    EXPECT_EQ(Read(id, 3), "hel");
    EXPECT_EQ(Read(id, 0), "");
    EXPECT_EQ(Read(id, 10), "lo");
    EXPECT_EQ(Read(id, 10), "");

    // The reported count is forced without adding bytes, so the read that trusts it gets none. A
    // value of -1 goes back to the true count.
    device->ReportInQue(5);  // claims bytes it does not have
    EXPECT_EQ(Poll(id).cbInQue, 5);
    EXPECT_EQ(Read(id, 5), "");
    device->ReportInQue(-1);
    EXPECT_EQ(Poll(id).cbInQue, 0);
    EXPECT_EQ(device->ReadRequests(), (std::vector<int16_t>{3, 0, 10, 10, 5}));
}

TEST_F(ScriptedTest, ScriptedReadsFailOrShortenTheNextReadsInTurn) {
    int16_t id = Open();
    device->Arrive("abcdefgh");
    // One entry is used up per read: -3 is returned as an error, 0 gives nothing, 2 shortens the
    // read to "ab", and 50 is cut to the single byte asked for. No bytes are lost by the failed
    // read.
    device->ScriptReads({-3, 0, 2, 50});
    EXPECT_EQ(Read(id, 4), "<-3>");
    EXPECT_EQ(Read(id, 4), "");
    EXPECT_EQ(Read(id, 4), "ab");
    EXPECT_EQ(Read(id, 1), "c") << "a scripted count never places more than asked";
    EXPECT_EQ(Read(id, 4), "defg") << "the script is used up: reads are whole again";
    EXPECT_EQ(device->Unread(), "h");
    EXPECT_EQ(device->ReadCalls(), 5u);
}

TEST_F(ScriptedTest, BytesBeyondTheReceiveQueueWaitOnTheLine) {
    std::string bytes;
    // The pattern repeats every 253 bytes, which divides neither 512 nor 2048, so a block lost or
    // doubled at those sizes breaks the comparison.
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i % 253));
    device->Arrive(bytes);
    int16_t id = Open();
    EXPECT_EQ(Poll(id).cbInQue, 2048);
    EXPECT_EQ(device->Unread(), bytes);
    std::string got;
    // No poll comes between the reads, so the reads themselves must bring in the 952 bytes that
    // did not fit the queue. Six are enough; the limit of ten ends the loop if bytes stop coming.
    for (int i = 0; i < 10 && got.size() < bytes.size(); ++i) got += Read(id, 512);
    EXPECT_EQ(got, bytes);
}

TEST_F(ScriptedTest, TheTransmitQueueDrainsAtThePaceSet) {
    int16_t id = Open();
    EXPECT_EQ(WriteComm(id, "0123456789", 10), 10);
    EXPECT_EQ(Poll(id).cbOutQue, 0) << "by default a poll drains everything";

    device->SetDrainPerPoll(3);
    EXPECT_EQ(WriteComm(id, "0123456789", 10), 10);
    std::vector<uint16_t> counts;
    for (int i = 0; i < 5; ++i) counts.push_back(Poll(id).cbOutQue);
    // The drain comes before the count is reported: 10 bytes at 3 per poll show as 7, 4, 1, then
    // 0.
    EXPECT_EQ(counts, (std::vector<uint16_t>{7, 4, 1, 0, 0}));

    device->SetDrainPerPoll(0);
    // Pending bytes take up room without counting as written. With 200 of 256 used, a write of 100
    // gets 56 in, and Written at the end holds none of the 200.
    device->SetPending(200);
    EXPECT_EQ(Poll(id).cbOutQue, 200);
    EXPECT_EQ(WriteComm(id, std::string(100, 'x').data(), 100), 56) << "only the room is taken";
    EXPECT_EQ(Poll(id).cbOutQue, 256);
    EXPECT_EQ(WriteComm(id, "y", 1), 0);
    device->DrainAll();
    EXPECT_EQ(Poll(id).cbOutQue, 0);

    device->SetTransmitCapacity(20);
    EXPECT_EQ(WriteComm(id, std::string(30, 'z').data(), 30), 20);
    // Above 32767, so the count must travel as an unsigned 16-bit value.
    device->ReportOutQue(40000);
    EXPECT_EQ(Poll(id).cbOutQue, 40000);
    device->ReportOutQue(-1);
    EXPECT_EQ(Poll(id).cbOutQue, 20);
    EXPECT_EQ(device->Written(), "01234567890123456789" + std::string(56, 'x') + std::string(20, 'z'));
}

TEST_F(ScriptedTest, ScriptedWritesFailOrTakePartInTurn) {
    int16_t id = Open();
    device->ScriptWrites({-4, 0, 3});
    EXPECT_EQ(WriteComm(id, "abcdef", 6), -4);
    EXPECT_EQ(WriteComm(id, "abcdef", 6), 0);
    EXPECT_EQ(WriteComm(id, "abcdef", 6), 3);
    EXPECT_EQ(WriteComm(id, "def", 3), 3);
    EXPECT_EQ(device->Written(), "abcdef");
    // Writes records what was offered on each call, failed ones included, while Written holds only
    // the bytes taken. That is why "abcdef" appears three times here and once there.
    EXPECT_EQ(device->Writes(), (std::vector<std::string>{"abcdef", "abcdef", "abcdef", "def"}));
    EXPECT_EQ(device->WriteCalls(), 4u);
}

TEST_F(ScriptedTest, ForcedResultsAreWhatTheDriverAnswers) {
    device->ForceOpen(IE_HARDWARE);
    EXPECT_EQ(OpenComm("TEST1", 2048, 256), IE_HARDWARE);
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
    EXPECT_FALSE(device->IsOpen());
    // A refused open is not counted and leaves no port behind.
    EXPECT_EQ(device->Opens(), 0);
    device->ForceOpen(0);

    int16_t id = OpenComm("test1", 1000, 100);
    ASSERT_GE(id, 0);
    EXPECT_EQ(device->Opens(), 1);
    EXPECT_EQ(device->ReceiveQueueSize(), 1000);
    EXPECT_EQ(device->TransmitQueueSize(), 100);

    DCB dcb{};
    dcb.Id = static_cast<uint8_t>(id);
    dcb.BaudRate = 4800;
    EXPECT_EQ(SetCommState(&dcb), 0);
    device->ForceSetState(IE_BAUDRATE);
    dcb.BaudRate = 1;
    EXPECT_EQ(SetCommState(&dcb), IE_BAUDRATE);
    // The refused settings are recorded too, so a test can see what was tried.
    ASSERT_EQ(device->States().size(), 2u);
    EXPECT_EQ(device->States()[1].BaudRate, 1u);

    device->Arrive("abc");
    device->ForceFlush(-3);
    EXPECT_EQ(FlushComm(id, 1), -3);
    EXPECT_EQ(Poll(id).cbInQue, 0) << "a forced result still flushes";
    EXPECT_EQ(device->Flushes(), std::vector<int16_t>{1});

    device->ForceClose(-7);
    EXPECT_EQ(CloseComm(id), -7);
    EXPECT_FALSE(device->IsOpen()) << "a forced result still closes";
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
    // The port is already gone, so the second close is refused before it reaches the device and
    // Closes stays at 1.
    EXPECT_EQ(CloseComm(id), -1);
    EXPECT_EQ(device->Closes(), 1);
}

TEST_F(ScriptedTest, RegistrationIsByNameWithoutCase) {
    auto other = std::make_shared<ScriptedDevice>();
    // The name differs only in case, so this replaces the registration instead of adding a second
    // one.
    kv::comm::RegisterScripted("test1", other);  // replaces the fixture's device
    int16_t id = OpenComm("Test1", 2048, 256);
    ASSERT_GE(id, 0);
    EXPECT_TRUE(other->IsOpen());
    EXPECT_FALSE(device->IsOpen());
    CloseComm(id);
    kv::comm::RegisterScripted("TEST1", nullptr);
    EXPECT_EQ(OpenComm("TEST1", 2048, 256), IE_BADID);
}

}  // namespace
