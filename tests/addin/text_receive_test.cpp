// ReadCom and ReadComLine through the host against a scripted port: what ends a read, what stays
// queued for the next reader, the 255 characters a result can hold (and the bytes put back at its
// edge), and drivers that fail or place nothing.
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "tests/support/fixture.h"

namespace {

using kv::host::Value;
using kv::test::RecordedBox;
using namespace std::string_literals;

class TextReceiveTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
    }
    Value Read(int16_t n) { return Call("ReadCom", {Value::Integer(id), Value::Integer(n)}); }
    Value Line(int16_t n) { return Call("ReadComLine", {Value::Integer(id), Value::Integer(n)}); }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
};

// Both functions refuse without a message, before anything is read.
TEST_F(TextReceiveTest, RefusesWithoutAMessageAndReadsNothing) {
    device->Arrive("abc");
    const std::vector<std::vector<kv::host::Arg>> refused = {
        {Value::Integer(-1), Value::Integer(5)},
        {Value::Text("port"), Value::Integer(5)},
        {Value::Integer(id), Value::Integer(-1)},
        {Value::Integer(id), Value::Integer(-32768)},
        {Value::Integer(id), Value::Text("many")},
        {Value::Integer(id), Value::Number(70000)},  // no 16-bit integer
    };
    for (const char* function : {"ReadCom", "ReadComLine"}) {
        for (const auto& args : refused) {
            SCOPED_TRACE(std::string(function) + " with " + kv::host::Display(args[0].value) + ", " +
                         kv::host::Display(args[1].value));
            EXPECT_TRUE(Call(function, args).IsError(xlerrValue));
        }
    }
    EXPECT_EQ(device->ReadCalls(), 0u);
    EXPECT_EQ(device->PollCalls(), 0u);
    EXPECT_EQ(device->Unread(), "abc");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextReceiveTest, ReadComShowsEachByte) {
    device->Arrive("AT\r\n");
    EXPECT_EQ(Read(4), Value::Text("AT\\x0d\\x0a"));
    device->Arrive("\x80\\\0~"s);
    EXPECT_EQ(Read(4), Value::Text("\\x80\\\\x00~"));
    EXPECT_TRUE(device->Unread().empty());
}

TEST_F(TextReceiveTest, ReadComOfNothingTakesNothingAtOnce) {
    device->Arrive("abc");
    uint32_t start = clock->Peek();
    EXPECT_EQ(Read(0), Value::Text(""));
    EXPECT_LT(clock->Peek() - start, 10u);
    EXPECT_EQ(device->Unread(), "abc");
    EXPECT_EQ(device->ReadCalls(), 0u);
}

TEST_F(TextReceiveTest, ReadComReturnsWhatCameWhenTheLineFallsSilent) {
    uint32_t start = clock->Peek();
    EXPECT_EQ(Read(5), Value::Text(""));
    EXPECT_GT(clock->Peek() - start, 2000u);

    device->Arrive("abc");
    start = clock->Peek();
    EXPECT_EQ(Read(5), Value::Text("abc"));
    EXPECT_GT(clock->Peek() - start, 2000u);
    EXPECT_TRUE(boxes.empty());
}

// Each read asks for up to the limit, not for what is still missing, so a call can overshoot N.
TEST_F(TextReceiveTest, ReadComReadsOvershootN) {
    struct Case {
        int16_t n;
        std::deque<int16_t> reads;  // what the driver places of each request
        std::string result;
        std::vector<int16_t> requests;
    };
    const Case cases[] = {
        {5, {3}, "abcdefgh", {5, 5}},
        {5, {5}, "abcde", {5}},
        {5, {4, 4}, "abcdefgh", {5, 5}},
        {1, {}, "a", {1}},
        {13, {}, "abcdefghijklm", {13}},
        {20, {}, "abcdefghijklm", {13}},  // then silence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("N " + std::to_string(c.n));
        Call("FlushInQue", {Value::Integer(id)});
        device->Arrive("abcdefghijklm");
        device->ScriptReads(c.reads);
        std::size_t before = device->ReadRequests().size();
        EXPECT_EQ(Read(c.n), Value::Text(c.result));
        std::vector<int16_t> requests = device->ReadRequests();
        requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
        EXPECT_EQ(requests, c.requests);
        EXPECT_EQ(c.result + device->Unread(), "abcdefghijklm") << "a byte was lost";
    }
}

// What each call gives and what stays queued, ReadCom and ReadComLine alike. Both read as they would
// without the 255-character bound of a result; only a byte whose form would carry the text past 255
// goes back to the front of the queue, with the bytes read after it, and ends the call at once.
// `waits`: the call ends by the silence, not at once.
struct ReceiveStep {
    const char* function;
    int16_t n;
    std::string result;
    bool waits;
};
struct ReceiveCase {
    const char* name;
    std::string waiting;
    std::vector<ReceiveStep> steps;
    std::string left;  // still queued after the steps, in order
};

std::string Escaped(const std::string& bytes) {
    std::string text;
    char form[5];
    for (unsigned char b : bytes) {
        if (b >= 32 && b <= 126) {
            text += static_cast<char>(b);
        } else {
            std::snprintf(form, sizeof form, "\\x%02x", b);
            text += form;
        }
    }
    return text;
}

// Bytes that all show as escapes, each of another value, so that their order shows.
std::string Invisible(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>(0x80 + i % 0x7f);
    return bytes;
}

TEST_F(TextReceiveTest, ReceiveCases) {
    const std::string v200(200, 'v'), v250(250, 'v'), v251(251, 'v'), v252(252, 'v'), v253(253, 'v');
    const std::string v255(255, 'v');
    const std::string mixed = std::string(60, 'v') + Invisible(200);  // 60 + 48 escapes = 252 characters
    const ReceiveCase cases[] = {
        // The rows of the report that found the bound too eager.
        {"200 waiting, ReadCom 100", v200, {{"ReadCom", 100, std::string(100, 'v'), false}}, std::string(100, 'v')},
        {"255 waiting, ReadCom 255", v255, {{"ReadCom", 255, v255, false}}, ""},
        {"255 and CR, ReadComLine 256 twice", v255 + "\r",
         {{"ReadComLine", 256, v255, false}, {"ReadComLine", 256, "", true}}, ""},
        {"251, 0x01 and CR, ReadComLine 256", v251 + "\x01\r", {{"ReadComLine", 256, v251 + "\\x01", false}}, ""},
        // ReadCom with escapes at the edge of 255 characters: below, at and just past it.
        {"ReadCom just below", v250 + "\x01", {{"ReadCom", 256, v250 + "\\x01", true}}, ""},
        {"ReadCom at 255 with an escape last", v251 + "\x01\x02", {{"ReadCom", 256, v251 + "\\x01", false}}, "\x02"},
        {"ReadCom at 255 with a byte after an escape", v250 + "\x01zy", {{"ReadCom", 256, v250 + "\\x01z", false}},
         "y"},
        {"ReadCom an escape past 255", v252 + "\x01z", {{"ReadCom", 256, v252, false}}, "\x01z"},
        {"ReadCom escapes past 255, then the rest", mixed,
         {{"ReadCom", 300, Escaped(mixed.substr(0, 108)), false},
          {"ReadCom", 300, Escaped(mixed.substr(108, 63)), false},
          {"ReadCom", 300, Escaped(mixed.substr(171, 63)), false},
          {"ReadCom", 300, Escaped(mixed.substr(234)), true}},
         ""},
        {"ReadCom the limit before the text is full", v200 + "\x01", {{"ReadCom", 150, std::string(150, 'v'), false}},
         std::string(50, 'v') + "\x01"},
        // ReadComLine likewise.
        {"ReadComLine just below", v250 + "\x01\r", {{"ReadComLine", 256, v250 + "\\x01", false}}, ""},
        {"ReadComLine an escape past 255", v253 + "\x01\r",
         {{"ReadComLine", 256, v253, false}, {"ReadComLine", 256, "\\x01", false}}, ""},
        {"ReadComLine a byte past 255", v255 + "w\r", {{"ReadComLine", 256, v255, false}}, "w\r"},
        {"ReadComLine at a limit of 255 leaves the next byte queued", v255 + "wx", {{"ReadComLine", 255, v255, false}},
         "wx"},
        {"ReadComLine an escape past 255 below the limit", v253 + "\x01x", {{"ReadComLine", 254, v253, false}},
         "\x01x"},
        {"ReadComLine escapes past 255", Invisible(70) + "\r",
         {{"ReadComLine", 256, Escaped(Invisible(63)), false},
          {"ReadComLine", 256, Escaped(Invisible(70).substr(63)), false}},
         ""},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Call("FlushInQue", {Value::Integer(id)});
        device->Arrive(c.waiting);
        for (const ReceiveStep& step : c.steps) {
            SCOPED_TRACE(std::string(step.function) + " " + std::to_string(step.n));
            uint32_t start = clock->Peek();
            Value v = Call(step.function, {Value::Integer(id), Value::Integer(step.n)});
            ASSERT_EQ(v.kind, Value::Kind::Str);
            EXPECT_LE(v.str.size(), 255u);
            EXPECT_EQ(v, Value::Text(step.result));
            EXPECT_EQ(clock->Peek() - start > 2000u, step.waits);
        }
        EXPECT_EQ(device->Unread(), c.left) << "lost or reordered";
        EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(static_cast<double>(c.left.size())));
    }
    EXPECT_TRUE(boxes.empty());
}

// Bytes put back count as waiting and come before everything queued; a flush empties them too.
TEST_F(TextReceiveTest, BytesPutBackComeFirstAndFlushWithTheRest) {
    device->Arrive(std::string(252, 'v') + "\x01" "abc");
    EXPECT_EQ(Read(256), Value::Text(std::string(252, 'v')));
    EXPECT_EQ(device->UngetCalls(), 4u) << "the bytes not shown, one by one";
    EXPECT_EQ(device->Unread(), "\x01" "abc");
    device->Arrive("def");
    EXPECT_EQ(Read(7), Value::Text("\\x01abcdef"));

    device->Arrive(std::string(255, 'v') + "xyz");
    EXPECT_EQ(Read(256), Value::Text(std::string(255, 'v')));
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(3));
    EXPECT_EQ(Call("FlushInQue", {Value::Integer(id)}), Value::Number(0));
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(0));
    EXPECT_EQ(device->Unread(), "");
}

// A read that fails or places nothing is no progress: the bytes of later reads come through whole,
// nothing that no read placed enters the text, and a driver that never gives a byte ends by the timeout.
TEST_F(TextReceiveTest, ReadComWaitsOutReadsThatGiveNothing) {
    Call("ComTimeOut", {Value::Number(100)});
    device->Arrive("AB");
    device->ScriptReads({-1, 0, -7, 1});
    EXPECT_EQ(Read(2), Value::Text("AB"));
    EXPECT_TRUE(boxes.empty());

    device->Arrive("CD");
    device->ScriptReads(std::deque<int16_t>(5000, -1));
    uint32_t start = clock->Peek();
    EXPECT_EQ(Read(2), Value::Text(""));
    EXPECT_GT(clock->Peek() - start, 100u);
    EXPECT_EQ(device->Unread(), "CD");

    // A driver that claims bytes it never has.
    Call("FlushInQue", {Value::Integer(id)});
    device->ScriptReads({});
    device->ReportInQue(40);
    start = clock->Peek();
    EXPECT_EQ(Read(5), Value::Text(""));
    EXPECT_GT(clock->Peek() - start, 100u);
    EXPECT_TRUE(boxes.empty());
}

// Without a result block a call gives #VALUE! before it takes any byte, so what waits is read next
// time; the record, which still holds its last text (whose block XLAUTOFREE took back), is not handed
// out again.
TEST_F(TextReceiveTest, NoResultBlockGivesValueErrorAndLosesNoByte) {
    device->Arrive("abcabc");
    EXPECT_EQ(Read(3), Value::Text("abc"));
    kv::memory::FailAllocation(1);
    EXPECT_TRUE(Read(3).IsError(xlerrValue));
    EXPECT_EQ(device->Unread(), "abc");
    EXPECT_EQ(Read(3), Value::Text("abc"));
    device->Arrive("OK\rOK\r");
    EXPECT_EQ(Line(10), Value::Text("OK"));
    kv::memory::FailAllocation(1);
    EXPECT_TRUE(Line(10).IsError(xlerrValue));
    EXPECT_EQ(device->Unread(), "OK\r");
    EXPECT_EQ(Line(10), Value::Text("OK"));
    EXPECT_EQ(kv::memory::BlocksOutstanding(), 0u);
    EXPECT_TRUE(boxes.empty());
}

// ReadComLine ends at a terminator, which it takes from the queue; the bytes after it stay queued.
TEST_F(TextReceiveTest, ReadComLineEndsAtATerminator) {
    struct Case {
        const char* name;
        std::string waiting;
        int16_t n;
        std::string line;
        std::string left;
    };
    const Case cases[] = {
        {"carriage return", "OK\r\n", 100, "OK", "\n"},
        {"line feed", "OK\nmore", 100, "OK", "more"},
        {"terminator first", "\rOK", 100, "", "OK"},
        {"escapes inside", "a\tb\r", 100, "a\\x09b", ""},
        {"200 characters", std::string(200, 'z') + "\rx", 256, std::string(200, 'z'), "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call("FlushInQue", {Value::Integer(id)});
        device->Arrive(c.waiting);
        std::size_t before = device->ReadRequests().size();
        EXPECT_EQ(Line(c.n), Value::Text(c.line));
        EXPECT_EQ(device->Unread(), c.left);
        // One read per byte: nothing beyond the terminator leaves the queue.
        std::vector<int16_t> requests = device->ReadRequests();
        requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
        EXPECT_EQ(requests, std::vector<int16_t>(c.waiting.size() - c.left.size(), 1));
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextReceiveTest, LineFeedAfterCarriageReturnEndsTheNextLineAtOnce) {
    device->Arrive("OK\r\nNEXT\r\n");
    EXPECT_EQ(Line(100), Value::Text("OK"));
    EXPECT_EQ(device->Unread(), "\nNEXT\r\n");
    uint32_t start = clock->Peek();
    EXPECT_EQ(Line(100), Value::Text(""));
    EXPECT_LT(clock->Peek() - start, 10u);
    EXPECT_EQ(Line(100), Value::Text("NEXT"));
    EXPECT_EQ(device->Unread(), "\n");
}

TEST_F(TextReceiveTest, ReadComLineTakesEolCharAsATerminator) {
    ASSERT_EQ(Call("SetEOLChar", {Value::Text(";")}), Value::Integer(59));
    device->Arrive("a;b");
    EXPECT_EQ(Line(100), Value::Text("a"));
    EXPECT_EQ(device->Unread(), "b");
    // Carriage return and line feed still end a line.
    device->Arrive("\nc\r");
    EXPECT_EQ(Line(100), Value::Text("b"));
    EXPECT_EQ(Line(100), Value::Text("c"));
}

// The limit is tested before a byte is added, against the characters of the text. A line at the limit
// waits for one more byte: a terminator ends the line and is taken, any other byte goes back to the
// front of the queue, so the next call starts with it.
TEST_F(TextReceiveTest, ReadComLineLimit) {
    struct Case {
        const char* name;
        std::string waiting;
        int16_t n;
        std::string line;
        std::string left;
    };
    const Case cases[] = {
        {"keeps the byte after the limit", "ABCDE", 3, "ABC", "DE"},
        {"an escape passes the limit", "\x01" "AB", 2, "\\x01", "AB"},
        {"limit of zero keeps its byte", "XY", 0, "", "XY"},
        {"full line takes its terminator", "ABC\rD", 3, "ABC", "D"},
        {"full line takes its line feed", "ABC\nD", 3, "ABC", "D"},
        {"line past the limit takes its terminator", "\x01\rB", 2, "\\x01", "B"},
        {"full line takes only one terminator", "ABC\r\nD", 3, "ABC", "\nD"},
        {"limit of zero takes a terminator", "\rX", 0, "", "X"},
        // 255 characters, and the 256th byte goes back: it could not be shown.
        {"above 256 is 256", std::string(300, 'q'), 300, std::string(255, 'q'), std::string(45, 'q')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call("FlushInQue", {Value::Integer(id)});
        device->Arrive(c.waiting);
        EXPECT_EQ(Line(c.n), Value::Text(c.line));
        EXPECT_EQ(device->Unread(), c.left);
    }
    EXPECT_TRUE(boxes.empty());
}

// A line of limit 0 is full before its first byte: it waits for one, and leaves it queued.
TEST_F(TextReceiveTest, ReadComLineOfZeroWaitsForOneByteAndLeavesItQueued) {
    uint32_t start = clock->Peek();
    device->Arrive(start + 500, "XY");
    EXPECT_EQ(Line(0), Value::Text(""));
    EXPECT_GE(clock->Peek(), start + 500);
    EXPECT_EQ(device->Unread(), "XY");
    EXPECT_EQ(Line(10), Value::Text("XY"));
}

// Lines cut at their limit, one after the other: every byte comes out once, in the order it came.
TEST_F(TextReceiveTest, LinesCutAtTheirLimitLoseNoByte) {
    device->Arrive("ABCDEFGHIJ\r\nKLM");
    EXPECT_EQ(Line(5), Value::Text("ABCDE"));
    EXPECT_EQ(device->Unread(), "FGHIJ\r\nKLM");
    EXPECT_EQ(Line(5), Value::Text("FGHIJ"));
    EXPECT_EQ(device->Unread(), "\nKLM") << "the terminator after a full line ends it";
    EXPECT_EQ(Line(5), Value::Text(""));
    EXPECT_EQ(Line(2), Value::Text("KL"));
    EXPECT_EQ(Line(0), Value::Text(""));
    EXPECT_EQ(Line(5), Value::Text("M"));
    EXPECT_TRUE(boxes.empty());
}

// A line whose limit is reached exactly where the room ends still takes its terminator.
TEST_F(TextReceiveTest, ReadComLineAtTheLimitNearTheEndTakesTheTerminator) {
    device->Arrive(std::string(252, 'v') + "\rnext");
    EXPECT_EQ(Line(252), Value::Text(std::string(252, 'v')));
    EXPECT_EQ(device->Unread(), "next");
}

TEST_F(TextReceiveTest, ReadComLineReadErrorEndsTheLineWithAMessage) {
    device->Arrive("ABCD\r");
    device->ScriptReads({1, 1, -1});
    EXPECT_EQ(Line(100), Value::Text("AB"));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{
                         {host.Window(), "ReadComLine Error!", "Commumications Error", 0}}));
    EXPECT_EQ(device->Unread(), "CD\r");
}

// A read that places no byte adds nothing to the line and is waited out like silence.
TEST_F(TextReceiveTest, ReadComLineWaitsOutReadsThatPlaceNothing) {
    Call("ComTimeOut", {Value::Number(100)});
    device->Arrive("OK\r");
    device->ScriptReads({0, 1, 0, 0, 1});
    EXPECT_EQ(Line(100), Value::Text("OK"));
    EXPECT_EQ(device->Unread(), "");

    device->ReportInQue(3);  // claims bytes it never gives
    uint32_t start = clock->Peek();
    EXPECT_EQ(Line(100), Value::Text(""));
    EXPECT_GT(clock->Peek() - start, 100u);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextReceiveTest, ReadComLineOfSilenceIsEmpty) {
    uint32_t start = clock->Peek();
    EXPECT_EQ(Line(100), Value::Text(""));
    EXPECT_GT(clock->Peek() - start, 2000u);
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
