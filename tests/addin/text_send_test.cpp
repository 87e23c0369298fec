// SendCom through the host against a scripted port: the decoded text in one write once the transmit
// queue has room for it plus one, the timeout of a wait for room, and short or failing writes.
#include <deque>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;
using kv::test::RecordedBox;
using namespace std::string_literals;

class TextSendTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
    }
    Value Send(const Value& str) { return Call("SendCom", {Value::Integer(id), str}); }
    RecordedBox Box(const std::string& text) { return {host.Window(), "SendCom Error!", text, 0}; }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
};

TEST_F(TextSendTest, SendsTheDecodedTextInOneWrite) {
    struct Case {
        Value str;
        std::string bytes;
    };
    const Case cases[] = {
        {Value::Text("AT\\r"), "AT\r"},
        {Value::Number(123), "123"},  // the host's text for the number
        {Value::Text("\\x00\\x41\\xff"), "\0A\xff"s},
        {Value::Text("end\\"), "end\\"},  // a backslash that ends the text goes as itself
        {Value::Text(std::string(200, 'm')), std::string(200, 'm')},
        {Value::Text(std::string(255, 'k')), std::string(255, 'k')},
    };
    std::string all;
    std::size_t writes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(kv::host::Display(c.str));
        EXPECT_EQ(Send(c.str), Value::Integer(static_cast<int16_t>(c.bytes.size())));
        ASSERT_EQ(device->Writes().size(), ++writes);
        EXPECT_EQ(device->Writes().back(), c.bytes);
        all += c.bytes;
    }
    EXPECT_EQ(device->Written(), all);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextSendTest, EmptyTextIsAWriteOfNothing) {
    EXPECT_EQ(Send(Value::Text("")), Value::Integer(0));
    EXPECT_EQ(device->Writes(), std::vector<std::string>{""});
}

TEST_F(TextSendTest, RefusesWithoutAMessageAndSendsNothing) {
    const std::vector<std::vector<kv::host::Arg>> refused = {
        {Value::Integer(-1), Value::Text("AT")},
        {Value::Integer(-32768), Value::Text("AT")},
        {Value::Text("port"), Value::Text("AT")},       // no ComID to be had
        {Value::Integer(id), Value::Error(xlerrNA)},   // no text to be had
    };
    for (const auto& args : refused) {
        EXPECT_TRUE(Call("SendCom", args).IsError(xlerrValue));
    }
    EXPECT_EQ(device->WriteCalls(), 0u);
    EXPECT_EQ(device->PollCalls(), 0u);
    EXPECT_TRUE(boxes.empty());
}

// The text is written only when the queue has room for it plus one byte.
TEST_F(TextSendTest, WritesOnlyWithRoomForTheTextPlusOne) {
    struct Case {
        int outQueue;
        std::size_t length;
        bool written;
    };
    const Case cases[] = {
        {245, 10, true}, {246, 10, false}, {0, 255, true}, {1, 255, false}, {255, 0, true},
    };
    Call("ComTimeOut", {Value::Number(20)});
    for (const Case& c : cases) {
        SCOPED_TRACE("cbOutQue " + std::to_string(c.outQueue) + ", " + std::to_string(c.length) + " bytes");
        boxes.clear();
        std::size_t before = device->WriteCalls();
        device->ReportOutQue(c.outQueue);
        Value v = Send(Value::Text(std::string(c.length, 'w')));
        if (c.written) {
            EXPECT_EQ(v, Value::Integer(static_cast<int16_t>(c.length)));
            EXPECT_EQ(device->WriteCalls(), before + 1);
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_TRUE(v.IsError(xlerrValue));
            EXPECT_EQ(device->WriteCalls(), before) << "nothing goes to the driver before room is there";
            EXPECT_EQ(boxes, std::vector<RecordedBox>{Box("Timeout Writing to device!")});
        }
    }
}

TEST_F(TextSendTest, WaitsForTheQueueToDrain) {
    device->SetPending(250);
    device->SetDrainPerPoll(1);
    std::size_t polls = device->PollCalls();
    EXPECT_EQ(Send(Value::Text("0123456789")), Value::Integer(10));
    EXPECT_EQ(device->Writes(), std::vector<std::string>{"0123456789"});
    EXPECT_GE(device->PollCalls() - polls, 5u) << "wrote before 5 bytes had drained";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextSendTest, QueueThatStaysFullTimesOutOnce) {
    device->SetPending(250);
    device->SetDrainPerPoll(0);
    uint32_t start = clock->Peek();
    EXPECT_TRUE(Send(Value::Text("0123456789")).IsError(xlerrValue));
    EXPECT_GT(clock->Peek() - start, 2000u) << "gave up before the wait passed the timeout";
    EXPECT_EQ(boxes, std::vector<RecordedBox>{Box("Timeout Writing to device!")});
    EXPECT_EQ(device->WriteCalls(), 0u);
}

TEST_F(TextSendTest, ZeroTimeoutFailsAsSoonAsTheClockMoves) {
    Call("ComTimeOut", {Value::Number(0.4)});
    device->SetPending(256);
    device->SetDrainPerPoll(0);
    uint32_t start = clock->Peek();
    EXPECT_TRUE(Send(Value::Text("x")).IsError(xlerrValue));
    EXPECT_LT(clock->Peek() - start, 10u);
    EXPECT_EQ(boxes, std::vector<RecordedBox>{Box("Timeout Writing to device!")});
}

// A short write is followed by the bytes the driver has not taken, never by the whole text again.
TEST_F(TextSendTest, ShortWriteSendsOnlyTheRest) {
    device->ScriptWrites({3, 1});
    EXPECT_EQ(Send(Value::Text("HELLO\\r")), Value::Integer(6));
    EXPECT_EQ(device->Writes(), (std::vector<std::string>{"HELLO\r", "LO\r", "O\r"}));
    EXPECT_EQ(device->Written(), "HELLO\r");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextSendTest, WritesThatTakeNothingAreWaitedOut) {
    Call("ComTimeOut", {Value::Number(100)});
    device->ScriptWrites({0, 0, 0});
    EXPECT_EQ(Send(Value::Text("AT")), Value::Integer(2));
    EXPECT_EQ(device->Written(), "AT");
    EXPECT_EQ(device->WriteCalls(), 4u);
    EXPECT_TRUE(boxes.empty());

    // A driver that never takes a byte ends the call by the timeout, not in an endless loop.
    device->ScriptWrites(std::deque<int16_t>(5000, 0));
    uint32_t start = clock->Peek();
    EXPECT_TRUE(Send(Value::Text("AT")).IsError(xlerrValue));
    EXPECT_GT(clock->Peek() - start, 100u);
    EXPECT_EQ(boxes, std::vector<RecordedBox>{Box("Timeout Writing to device!")});
    EXPECT_EQ(device->Written(), "AT");
}

TEST_F(TextSendTest, DriverErrorEndsTheCallWithAMessage) {
    device->ScriptWrites({-1});
    EXPECT_TRUE(Send(Value::Text("AT")).IsError(xlerrValue));
    EXPECT_EQ(device->WriteCalls(), 1u);
    EXPECT_EQ(boxes, std::vector<RecordedBox>{Box("Error writing to device " + std::to_string(id) + "!")});

    // After part of the text went out, the error still ends the call at once.
    boxes.clear();
    device->ScriptWrites({2, -5});
    EXPECT_TRUE(Send(Value::Text("ATZ\\r")).IsError(xlerrValue));
    EXPECT_EQ(device->Writes().back(), "Z\r");
    EXPECT_EQ(device->Written(), "AT");
    EXPECT_EQ(boxes, std::vector<RecordedBox>{Box("Error writing to device " + std::to_string(id) + "!")});
}

}  // namespace
