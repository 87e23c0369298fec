// The queue functions through the host: flushing and counting a scripted port's queues, and the box
// each shows for a ComID that cannot be a port.
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;

// Drives the four queue functions through the host against a scripted device, so that a test can
// set what the port holds or reports and compare the values that come back. The base set-up runs
// first, then the device is fetched and its port opened; the tests go through Queue, or through
// Call where the kind of the argument matters. The recorded boxes are the second result: one for
// each refused ComID, none in the other tests.
class QueueTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
    }
    Value Queue(const std::string& function, int16_t comId) {
        return Call(function, {Value::Integer(comId)});
    }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
};

const char* const QueueFunctions[] = {"FlushInQue", "FlushOutQue", "cbInQue", "cbOutQue"};

TEST_F(QueueTest, RefusesAComIDThatCannotBeAPortUnderItsOwnName) {
    struct Case {
        Value comId;
        const char* text;
    };
    const Case cases[] = {
        {Value::Integer(-1), "Device -1 is not open!"},
        {Value::Integer(-32768), "Device -32768 is not open!"},
        {Value::Number(-2.0), "Device -2 is not open!"},
        // No integer to be had: refused like a negative ComID.
        {Value::Text("port"), "Device -1 is not open!"},
        {Value::Error(xlerrNA), "Device -1 is not open!"},
    };
    for (const char* function : QueueFunctions) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(function) + " with " + kv::host::Display(c.comId));
            // The boxes pile up from call to call, so without this the count of one below would
            // fail from the second case on.
            boxes.clear();
            Value v = Call(function, {c.comId});
            EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0], (kv::test::RecordedBox{host.Window(), function, c.text, 0}));
        }
    }
    // Refusal comes before the driver: after all those calls the device has seen neither a flush
    // nor a poll.
    EXPECT_TRUE(device->Flushes().empty());
    EXPECT_EQ(device->PollCalls(), 0u);
}

TEST_F(QueueTest, FlushEmptiesTheNamedQueueAndReturnsTheDriverResult) {
    ASSERT_EQ(id, 0);  // the first port opened: 0 is a port like any other
    device->Arrive("abc");
    EXPECT_EQ(Queue("cbInQue", id), Value::Number(3));
    EXPECT_EQ(Queue("FlushInQue", id), Value::Number(0));
    EXPECT_EQ(Queue("cbInQue", id), Value::Number(0));
    EXPECT_TRUE(device->Unread().empty());

    // With no draining the 200 bytes stay pending, so the zero read after FlushOutQue can come
    // only from the flush.
    device->SetDrainPerPoll(0);
    device->SetPending(200);
    EXPECT_EQ(Queue("cbOutQue", id), Value::Number(200));
    EXPECT_EQ(Queue("FlushOutQue", id), Value::Number(0));
    EXPECT_EQ(Queue("cbOutQue", id), Value::Number(0));

    // The device records the queue number of each flush in call order: 1 from FlushInQue, then 0
    // from FlushOutQue.
    EXPECT_EQ(device->Flushes(), (std::vector<int16_t>{1, 0}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(QueueTest, NegativeFlushResultIsTheNumberReturned) {
    device->ForceFlush(-3);
    EXPECT_EQ(Queue("FlushInQue", id), Value::Number(-3));
    EXPECT_EQ(Queue("FlushOutQue", id), Value::Number(-3));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(QueueTest, CountsAreReadUnsigned) {
    struct Case {
        int reported;
        double expected;
    };
    // The values from 32768 up do not fit a signed 16-bit integer: 40000 would come back as -25536
    // and 65535 as -1.
    const Case cases[] = {{0, 0}, {2048, 2048}, {32768, 32768}, {40000, 40000}, {65535, 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        device->ReportInQue(c.reported);
        device->ReportOutQue(c.reported);
        EXPECT_EQ(Queue("cbInQue", id), Value::Number(c.expected));
        EXPECT_EQ(Queue("cbOutQue", id), Value::Number(c.expected));
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(QueueTest, CountOfAPortThatIsNotOpenIsZero) {
    // Seven is not negative, so it could be a port; with only port 0 open the count is zero and no
    // box appears, unlike for a negative ComID.
    EXPECT_EQ(Queue("cbInQue", 7), Value::Number(0));
    EXPECT_EQ(Queue("cbOutQue", 7), Value::Number(0));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(QueueTest, ComIDConvertsFromNumberOrText) {
    device->Arrive("hello");
    // The literal 0 and the text "0" both rely on SetUp's port being the first opened. Counting
    // takes nothing from the queue, so all three calls see the same 5 bytes.
    EXPECT_EQ(Call("cbInQue", {Value::Number(0)}), Value::Number(5));
    EXPECT_EQ(Call("cbInQue", {Value::Text("0")}), Value::Number(5));
    host.SetCell("A1", Value::Integer(id));
    EXPECT_EQ(Call("cbInQue", {kv::host::Arg::Ref("A1")}), Value::Number(5));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
