// The driver's device table: ComIDs, name resolution, the answers for names and ports that are not
// there, the idle policy of a polling caller, and closing at exit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/backend.h"
#include "tests/support/scripted.h"
#include "platform/user.h"

namespace {

using kv::comm::ScriptedDevice;

// A test clock that remembers how long each wait was asked to be: the idle waits (a loopback's line)
// and the waits a driver made on its own (Waited).
class RecordingClock : public kv::ManualClock {
public:
    using kv::ManualClock::ManualClock;
    void Idle(uint32_t microseconds) override { idles.push_back(microseconds); }
    void Waited(uint32_t microseconds) override { waits.push_back(microseconds); }
    std::vector<uint32_t> idles;
    std::vector<uint32_t> waits;
};

class CommTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<RecordingClock>(1000, 0);
        kv::SetClock(clock);
    }
    void TearDown() override {
        kv::comm::CloseAll();
        for (const auto& name : names_) kv::comm::RegisterScripted(name, nullptr);
        kv::comm::MapDevice("MODEM", "");
        kv::comm::MapDevice("COM1", "");
        kv::SetClock(nullptr);
    }
    std::shared_ptr<ScriptedDevice> Device(const std::string& name) {
        auto device = std::make_shared<ScriptedDevice>();
        kv::comm::RegisterScripted(name, device);
        names_.push_back(name);
        return device;
    }
    static int16_t Open(const char* name) { return OpenComm(name, 2048, 256); }

    std::shared_ptr<RecordingClock> clock;

private:
    std::vector<std::string> names_;
};

TEST_F(CommTableTest, ComIDIsTheLowestFreeNumberBelow256) {
    std::vector<std::shared_ptr<ScriptedDevice>> devices;
    for (int i = 0; i < 257; ++i) devices.push_back(Device("PORT" + std::to_string(i)));
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(Open(("PORT" + std::to_string(i)).c_str()), i);
    }
    EXPECT_LT(Open("PORT256"), 0) << "a ComID past 255 cannot be found by SetCommState";
    EXPECT_FALSE(devices[256]->IsOpen());

    ASSERT_EQ(CloseComm(100), 0);
    ASSERT_EQ(CloseComm(7), 0);
    EXPECT_EQ(Open("PORT256"), 7);
    EXPECT_EQ(Open("PORT7"), 100);
    EXPECT_EQ(kv::comm::OpenPorts().size(), 256u);

    // SetCommState finds each port by the DCB's Id alone.
    DCB dcb{};
    dcb.Id = 255;
    dcb.BaudRate = 1200;
    EXPECT_EQ(SetCommState(&dcb), 0);
    ASSERT_EQ(devices[255]->States().size(), 1u);
    EXPECT_EQ(devices[255]->States()[0].BaudRate, 1200u);
    EXPECT_TRUE(devices[254]->States().empty());

    kv::comm::CloseAll();
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
    for (const auto& device : devices) EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(Open("PORT9"), 0);
}

TEST_F(CommTableTest, EachCallReachesThePortItsComIDNames) {
    auto first = Device("FIRST");
    auto second = Device("SECOND");
    int16_t a = Open("FIRST");
    int16_t b = Open("SECOND");
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    second->Arrive("xyz");
    EXPECT_EQ(WriteComm(a, "to first", 8), 8);
    EXPECT_EQ(WriteComm(b, "2nd", 3), 3);
    COMSTAT stat{};
    GetCommError(b, &stat);
    EXPECT_EQ(stat.cbInQue, 3);
    char buffer[8] = {};
    EXPECT_EQ(ReadComm(a, buffer, 8), 0);
    EXPECT_EQ(ReadComm(b, buffer, 8), 3);
    EXPECT_EQ(FlushComm(a, 1), 0);
    EXPECT_EQ(first->Written(), "to first");
    EXPECT_EQ(second->Written(), "2nd");
    EXPECT_EQ(first->Flushes(), std::vector<int16_t>{1});
    EXPECT_TRUE(second->Flushes().empty());
    EXPECT_EQ(first->ReadRequests(), std::vector<int16_t>{8});
    EXPECT_EQ(first->PollCalls(), 0u);
}

// Each port counts what its callers took from it and gave it, apart from the other ports: a write
// counts what was taken (not what was offered), a refused call counts nothing, and a port opened
// again starts from nothing. A look at the figures leaves the error word to the caller's next
// GetCommError.
TEST_F(CommTableTest, EachPortCountsTheBytesReadAndWrittenThroughIt) {
    auto first = Device("FIRST");
    auto second = Device("SECOND");
    int16_t a = Open("FIRST");
    int16_t b = Open("SECOND");
    first->ScriptWrites({3, -1});
    second->Arrive("xyz1234");
    EXPECT_EQ(WriteComm(a, "abcdef", 6), 3);
    EXPECT_LT(WriteComm(a, "def", 3), 0);
    char buffer[8] = {};
    EXPECT_EQ(ReadComm(b, buffer, 2), 2);
    EXPECT_EQ(ReadComm(b, buffer, 3), 3);
    EXPECT_EQ(WriteComm(b, "q", 1), 1);
    kv::comm::PortFigures figures;
    ASSERT_TRUE(kv::comm::PortFiguresOf(a, &figures));
    EXPECT_EQ(figures.read, 0u);
    EXPECT_EQ(figures.written, 3u);
    EXPECT_EQ(figures.receiveQueue, 2048);
    ASSERT_TRUE(kv::comm::PortFiguresOf(b, &figures));
    EXPECT_EQ(figures.read, 5u);
    EXPECT_EQ(figures.written, 1u);
    EXPECT_EQ(figures.inQue, 2);

    second->ForcePollError(CE_RXPARITY);
    ASSERT_TRUE(kv::comm::PortFiguresOf(b, &figures));
    EXPECT_EQ(GetCommError(b, nullptr) & CE_RXPARITY, CE_RXPARITY);

    EXPECT_EQ(CloseComm(b), 0);
    figures.read = 7;
    EXPECT_FALSE(kv::comm::PortFiguresOf(b, &figures));
    EXPECT_EQ(figures.read, 7u);  // left alone
    EXPECT_FALSE(kv::comm::PortFiguresOf(-1, &figures));
    EXPECT_EQ(Open("SECOND"), b);
    ASSERT_TRUE(kv::comm::PortFiguresOf(b, &figures));
    EXPECT_EQ(figures.read + figures.written, 0u);
}

TEST_F(CommTableTest, OpeningADeviceThatIsOpenGivesIEOpen) {
    Device("TEST1");
    kv::comm::MapDevice("Modem", "loop2");
    struct Case {
        const char* first;
        const char* again;
    };
    const Case cases[] = {
        {"TEST1", "TEST1"}, {"TEST1", "test1"}, {"LOOP1", "loop1"}, {"LOOP2", "MODEM"}, {"modem", "Loop2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.again);
        int16_t id = Open(c.first);
        ASSERT_GE(id, 0);
        EXPECT_EQ(Open(c.again), IE_OPEN);
        EXPECT_EQ(kv::comm::OpenPorts(), std::vector<int16_t>{id});
        EXPECT_EQ(CloseComm(id), 0);
        int16_t reopened = Open(c.again);
        EXPECT_EQ(reopened, id) << "closing makes the device free again";
        CloseComm(reopened);
    }
}

TEST_F(CommTableTest, NameThatNoBackendServesGivesIEBadID) {
    Device("TEST1");
    const char* const names[] = {"", "NOSUCH", "TEST", "TEST12", "LOOP0", "LOOP10", "LOOP", "COM10",
                                 "COM0", " LOOP1", "LOOP1 ", "TEST1:"};
    for (const char* name : names) {
        EXPECT_EQ(Open(name), IE_BADID) << "\"" << name << "\"";
    }
    EXPECT_EQ(OpenComm(nullptr, 2048, 256), IE_BADID);
    EXPECT_TRUE(kv::comm::OpenPorts().empty());
}

TEST_F(CommTableTest, CloseCommAnswersZeroOnceAndMinusOneForPortsNotOpen) {
    auto device = Device("TEST1");
    int16_t id = Open("TEST1");
    ASSERT_EQ(id, 0);
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(device->Closes(), 1);
    const int16_t notOpen[] = {0, 1, 5, 255, 256, 300, 32767, -1, -32768};
    for (int16_t other : notOpen) EXPECT_EQ(CloseComm(other), -1) << other;
    EXPECT_EQ(device->Closes(), 1);
}

TEST_F(CommTableTest, CallsOnAComIDThatNamesNoPortAnswerMinusOneAndZeroTheCounts) {
    auto device = Device("TEST1");
    device->Arrive("data");
    int16_t open = Open("TEST1");
    ASSERT_EQ(open, 0);
    int16_t closed = Open("LOOP3");
    ASSERT_EQ(closed, 1);
    ASSERT_EQ(CloseComm(closed), 0);

    const int16_t ids[] = {closed, 2, 200, 255, 256, 1000, 32767, -1, -256, -32768};
    for (int16_t id : ids) {
        SCOPED_TRACE(id);
        COMSTAT stat;
        std::memset(&stat, 0xAB, sizeof stat);
        EXPECT_EQ(GetCommError(id, &stat), -1);
        EXPECT_EQ(stat.status, 0);
        EXPECT_EQ(stat.cbInQue, 0);
        EXPECT_EQ(stat.cbOutQue, 0);
        EXPECT_EQ(GetCommError(id, nullptr), -1);

        char buffer[4] = {'k', 'e', 'e', 'p'};
        EXPECT_EQ(ReadComm(id, buffer, 4), -1);
        EXPECT_EQ(std::string(buffer, 4), "keep");
        EXPECT_EQ(WriteComm(id, "abc", 3), -1);
        EXPECT_EQ(FlushComm(id, 0), -1);
        EXPECT_EQ(FlushComm(id, 1), -1);
    }
    // SetCommState names its port by the 8-bit Id.
    const uint8_t dcbIds[] = {1, 2, 255};
    for (uint8_t id : dcbIds) {
        DCB dcb{};
        dcb.Id = id;
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        EXPECT_EQ(SetCommState(&dcb), -1) << int{id};
    }
    EXPECT_EQ(SetCommState(nullptr), -1);
    EXPECT_EQ(device->Written(), "");
    EXPECT_TRUE(device->Flushes().empty());
    EXPECT_TRUE(device->States().empty());
    EXPECT_EQ(device->Unread(), "data") << "a call on another ComID touched the open port";
}

TEST_F(CommTableTest, BadCountsAndBuffersAreRefusedBeforeTheDevice) {
    auto device = Device("TEST1");
    device->Arrive("data");
    int16_t id = Open("TEST1");
    char buffer[4] = {};
    EXPECT_EQ(ReadComm(id, buffer, -1), -1);
    EXPECT_EQ(ReadComm(id, nullptr, 4), -1);
    EXPECT_EQ(WriteComm(id, "abc", -3), -1);
    EXPECT_EQ(WriteComm(id, nullptr, 3), -1);
    EXPECT_EQ(device->ReadCalls(), 0u);
    EXPECT_EQ(device->WriteCalls(), 0u);
    EXPECT_EQ(ReadComm(id, buffer, 0), 0);
    EXPECT_EQ(WriteComm(id, "abc", 0), 0);
    EXPECT_EQ(device->Unread(), "data");
    EXPECT_EQ(device->Written(), "");
}

TEST_F(CommTableTest, NamesResolveTestDevicesFirstThenMappingsThenBuiltIns) {
    struct Case {
        const char* name;
        const char* device;
    };
    const Case builtIn[] = {
        {"COM1", "/dev/ttyS0"}, {"com9", "/dev/ttyS8"}, {"Com4", "/dev/ttyS3"},  {"loop1", "LOOP1"},
        {"LoOp9", "LOOP9"},     {"COM10", "COM10"},     {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"modem", "modem"},
    };
    for (const Case& c : builtIn) EXPECT_EQ(kv::comm::ResolveDevice(c.name), c.device) << c.name;

    kv::comm::MapDevice("Modem", "/dev/serial/by-id/usb-modem");
    kv::comm::MapDevice("COM1", "loop7");
    kv::comm::MapDevice("BAD:NAME", "LOOP1");  // can never be asked for: a device part has no ':'
    EXPECT_EQ(kv::comm::ResolveDevice("MODEM"), "/dev/serial/by-id/usb-modem");
    EXPECT_EQ(kv::comm::ResolveDevice("modem"), "/dev/serial/by-id/usb-modem");
    EXPECT_EQ(kv::comm::ResolveDevice("com1"), "LOOP7") << "a mapping's target is a name like any other";
    EXPECT_EQ(kv::comm::ResolveDevice("BAD:NAME"), "BAD:NAME");
    EXPECT_EQ(kv::comm::ResolveDevice("BAD"), "BAD");
    int16_t id = Open("COM1");
    ASSERT_GE(id, 0);
    EXPECT_EQ(Open("LOOP7"), IE_OPEN) << "COM1 opened the loopback line it is mapped to";
    CloseComm(id);

    // A test device shadows every other meaning of its name.
    auto device = Device("com1");
    EXPECT_EQ(kv::comm::ResolveDevice("COM1"), "COM1");
    id = Open("Com1");
    ASSERT_GE(id, 0);
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(Open("LOOP7"), id + 1) << "the loopback line was not opened";
    kv::comm::CloseAll();

    // Removing a mapping or a test device brings the built-in meaning back.
    kv::comm::MapDevice("MODEM", "");
    kv::comm::RegisterScripted("COM1", nullptr);
    EXPECT_EQ(kv::comm::ResolveDevice("modem"), "modem");
    EXPECT_EQ(kv::comm::ResolveDevice("com1"), "LOOP7");
    kv::comm::MapDevice("COM1", "");
    EXPECT_EQ(kv::comm::ResolveDevice("com1"), "/dev/ttyS0");
}

TEST_F(CommTableTest, MappedNamesOpenTheirDevice) {
    auto device = Device("TEST1");
    kv::comm::MapDevice("modem", "test1");
    int16_t id = Open("MODEM");
    ASSERT_EQ(id, 0);
    EXPECT_TRUE(device->IsOpen());
    EXPECT_EQ(Open("TEST1"), IE_OPEN);
    EXPECT_EQ(CloseComm(id), 0);

    kv::comm::MapDevice("MODEM", "");
    EXPECT_EQ(Open("MODEM"), IE_BADID);
}

// A loop waiting for the port: poll, then read the tick count, as every transfer of the add-in does.
uint16_t TimedPoll(int16_t id, COMSTAT& stat) {
    uint16_t error = static_cast<uint16_t>(GetCommError(id, &stat));
    GetTickCount();
    return error;
}

// A poll never waits, however it is called: a sheet of lone cbInQue cells and a loop timed by the
// tick count alike. A caller that has to wait says so (WaitForCommChange).
TEST_F(CommTableTest, APollNeverWaits) {
    int16_t id = Open("LOOP1");
    ASSERT_GE(id, 0);
    COMSTAT stat{};
    for (int i = 0; i < 100; ++i) GetCommError(id, &stat);
    for (int i = 0; i < 100; ++i) TimedPoll(id, stat);
    EXPECT_TRUE(clock->idles.empty()) << clock->idles.size() << " polls waited";
    EXPECT_TRUE(clock->waits.empty());
}

// On a test clock a wait stands for one tick at most: the loopback waits for its next frame or a
// millisecond, whichever is sooner; a ComID not open tells the clock a millisecond passed.
TEST_F(CommTableTest, OnATestClockAWaitStandsForOneTickAtMost) {
    int16_t id = Open("LOOP1");
    ASSERT_GE(id, 0);
    EXPECT_EQ(WaitForCommChange(id, 2000), 0) << "a silent line has nothing to show";
    EXPECT_EQ(clock->idles, std::vector<uint32_t>{1000u});
    clock->idles.clear();
    EXPECT_EQ(WaitForCommChange(255, 2000), -1);
    EXPECT_EQ(clock->waits, std::vector<uint32_t>{1000u});
    EXPECT_TRUE(clock->idles.empty());
    EXPECT_EQ(WaitForCommChange(id, 0), 0);
    EXPECT_EQ(clock->idles, std::vector<uint32_t>{0u}) << "a wait of no time asks for none";
}

// A clock whose idle wait lasts until the test lets it end, to hold a caller inside its wait.
class GatedClock : public kv::ManualClock {
public:
    void Idle(uint32_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void AwaitWaiter() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Whether `call` returns within the test's patience (a caller held up for good never does).
bool Returns(const std::function<void()>& call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([call, done] {
        call();
        done->set_value();
    }).detach();
    return returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Whether a child forked now ends once it has closed every port it inherited (what exit() does; the
// child then leaves by _exit, as the leak checker cannot stop threads it inherited by name only).
bool ForkedChildEnds() {
    pid_t child = fork();
    if (child == 0) {
        kv::comm::CloseAll();
        _exit(0);
    }
    if (child < 0) return false;
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 2000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) poll(nullptr, 0, 10);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One caller waiting for its port (a loop waiting for data): every other call on the same port
// answers meanwhile, and a child forked meanwhile ends.
TEST(CommTableWaitTest, ACallerWaitingInItsPollHoldsUpNoOtherCall) {
    auto clock = std::make_shared<GatedClock>();
    kv::SetClock(clock);
    int16_t id = OpenComm("LOOP1", 2048, 256);
    ASSERT_GE(id, 0);
    std::thread poller([id] {
        for (int i = 0; i < 3; ++i) WaitForCommChange(id, 1000);
    });
    clock->AwaitWaiter();
    COMSTAT stat{};
    char byte = 0;
    EXPECT_TRUE(Returns([&] { GetCommError(id, &stat); })) << "a poll waited for another caller's wait";
    EXPECT_TRUE(Returns([&] { WriteComm(id, "a", 1); })) << "a write waited for another caller's wait";
    EXPECT_TRUE(Returns([&] { ReadComm(id, &byte, 1); })) << "a read waited for another caller's wait";
    EXPECT_TRUE(ForkedChildEnds()) << "the child hung in exit()";
    clock->Open();
    poller.join();
    EXPECT_EQ(CloseComm(id), 0);
    kv::SetClock(nullptr);
}

// A device of this test's own, registered as a backend: it tells on its Close by a line on stderr.
class TellingPort : public kv::comm::Port {
public:
    int16_t Apply(const DCB&) override { return 0; }
    uint16_t Poll(COMSTAT& stat) override {
        stat = COMSTAT{};
        return 0;
    }
    int16_t Read(uint8_t*, int16_t) override { return 0; }
    int16_t Unget(uint8_t) override { return 0; }
    int16_t Write(const uint8_t*, int16_t count) override { return count; }
    int16_t Flush(int16_t) override { return 0; }
    int16_t Close() override {
        std::fputs("closed at exit\n", stderr);
        return 0;
    }
    bool Wait(uint32_t) override { return false; }
};

class TellingBackend : public kv::comm::Backend {
public:
    bool Serves(const std::string& device) const override { return device == "TELLING"; }
    int16_t Open(const std::string&, uint16_t, uint16_t, std::unique_ptr<kv::comm::Port>& port) override {
        port = std::make_unique<TellingPort>();
        return 0;
    }
};

TEST(CommTableExitTest, PortsLeftOpenAreClosedAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kv::comm::RegisterBackend(std::make_shared<TellingBackend>());
            kv::comm::RegisterBackend(nullptr);  // a backend not built is skipped
            if (OpenComm("TELLING", 2048, 256) < 0) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "closed at exit");
}

}  // namespace
