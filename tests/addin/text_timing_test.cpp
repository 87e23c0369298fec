// The waits of SendCom, ReadCom and ReadComLine on the test clock: a wait ends at the first
// measurement strictly longer than the timeout, in 32-bit arithmetic that wraps, whenever it starts
// (tick 0 too), and every pass with progress starts the next wait afresh.
//
// The fixture's clock moves one millisecond per reading. A call's first pass polls the port at the
// present tick and starts its wait at the next; every pass after that polls and measures, one tick
// each. So a wait is measured at 1, 3, 5, ... milliseconds: with an even timeout T the measurement
// that ends it is exactly T + 1, and the last poll before it is at T.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;
using kv::test::RecordedBox;

class TextTimingTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
        // Keep the boxes, and the last tick read before each was shown.
        host.SetBoxPresenter([this](uint16_t owner, const std::string& caption, const std::string& text,
                                    uint16_t style) {
            boxes.push_back({owner, caption, text, style});
            boxTicks.push_back(clock->Peek() - clock->Step());
        });
    }
    void Timeout(double ms) { Call("ComTimeOut", {Value::Number(ms)}); }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
    std::vector<uint32_t> boxTicks;
};

struct WaitCase {
    const char* name;
    uint32_t clockAt;  // where the clock stands when the call begins
    double timeout;  // as ComTimeOut takes it: 0.5 sets a timeout of zero
};

const WaitCase WaitCases[] = {
    {"ordinary", 1000, 100},
    {"zero timeout", 1000, 0.5},
    {"across the wrap", 0xFFFFFFF0u, 100},
    {"starting at tick 0", 0xFFFFFFFFu, 100},  // the wait's first tick is 0
    {"zero timeout at tick 0", 0xFFFFFFFFu, 0.5},
};

TEST_F(TextTimingTest, SendComWaitForRoomEndsOneTickPastTheTimeout) {
    device->SetPending(256);
    device->SetDrainPerPoll(0);
    for (const WaitCase& c : WaitCases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        boxTicks.clear();
        Timeout(c.timeout);
        clock->Set(c.clockAt);
        uint32_t start = c.clockAt + 1;
        EXPECT_TRUE(Call("SendCom", {Value::Integer(id), Value::Text("x")}).IsError(xlerrValue));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], (RecordedBox{host.Window(), "SendCom Error!", "Timeout Writing to device!", 0}));
        EXPECT_EQ(boxTicks[0] - start, static_cast<uint32_t>(c.timeout) + 1);
    }
    EXPECT_EQ(device->WriteCalls(), 0u);
}

// A byte that comes while the wait is no longer than the timeout is received; one that comes a tick
// after the wait has passed it stays queued for the next reader.
TEST_F(TextTimingTest, ReadWaitsEndOneTickPastTheTimeout) {
    struct Arrival {
        uint32_t after;  // ticks after the wait began
        bool received;
    };
    const Arrival arrivals[] = {{100, true}, {101, false}};
    for (const char* function : {"ReadCom", "ReadComLine"}) {
        for (const WaitCase& c : WaitCases) {
            if (c.timeout != 100) continue;
            for (const Arrival& a : arrivals) {
                SCOPED_TRACE(std::string(function) + ", " + c.name + ", byte " + std::to_string(a.after) +
                             " ticks after the wait began");
                Call("FlushInQue", {Value::Integer(id)});
                Timeout(c.timeout);
                clock->Set(c.clockAt);
                uint32_t start = c.clockAt + 1;
                device->Arrive(start + a.after, "Z\r");
                Value v = Call(function, {Value::Integer(id), Value::Integer(2)});
                std::string text = std::string(function) == "ReadCom" ? "Z\\x0d" : "Z";
                EXPECT_EQ(v, Value::Text(a.received ? text : ""));
                if (!a.received) {
                    EXPECT_EQ(device->Unread(), "Z\r");
                }
            }
        }
    }
    EXPECT_TRUE(boxes.empty());
}

// A wait of exactly the timeout does not end the call, with an odd timeout too.
TEST_F(TextTimingTest, WaitOfExactlyTheTimeoutGoesOn) {
    for (const char* function : {"ReadCom", "ReadComLine"}) {
        SCOPED_TRACE(function);
        Call("FlushInQue", {Value::Integer(id)});
        Timeout(101);
        uint32_t start = clock->Peek() + 1;
        device->Arrive(start + 101, "Z\r");
        Value v = Call(function, {Value::Integer(id), Value::Integer(2)});
        ASSERT_EQ(v.kind, Value::Kind::Str);
        EXPECT_EQ(v.str.substr(0, 1), "Z");
    }
}

// The timeout bounds each single silence, not the call: bytes that keep coming with gaps shorter
// than it are all received, although the call lasts much longer.
TEST_F(TextTimingTest, EachSilenceIsMeasuredAfresh) {
    Timeout(100);
    uint32_t t0 = clock->Peek();
    device->Arrive(t0 + 90, "a");
    device->Arrive(t0 + 180, "b");
    device->Arrive(t0 + 270, "c");
    EXPECT_EQ(Call("ReadCom", {Value::Integer(id), Value::Integer(3)}), Value::Text("abc"));
    EXPECT_GT(clock->Peek() - t0, 270u);

    t0 = clock->Peek();
    device->Arrive(t0 + 90, "O");
    device->Arrive(t0 + 180, "K");
    device->Arrive(t0 + 270, "\r");
    EXPECT_EQ(Call("ReadComLine", {Value::Integer(id), Value::Integer(10)}), Value::Text("OK"));
    EXPECT_GT(clock->Peek() - t0, 270u);

    // SendCom: a write that takes part of the text starts the next wait afresh. Each run of writes
    // that take nothing lasts about 80 ticks, two runs far more than the timeout.
    std::deque<int16_t> writes(40, 0);
    writes.push_back(1);
    writes.insert(writes.end(), 40, 0);
    device->ScriptWrites(writes);
    t0 = clock->Peek();
    EXPECT_EQ(Call("SendCom", {Value::Integer(id), Value::Text("AB")}), Value::Integer(2));
    EXPECT_GT(clock->Peek() - t0, 150u);
    EXPECT_EQ(device->Written(), "AB");
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
