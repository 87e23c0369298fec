// A whole round trip on the built-in loopback: what SendCom puts on the line comes back, at the line
// rate as the test clock moves, and ReadComLine and ReadCom show it, whole up to 255 characters.
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;

class TextLoopTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        id = Open("LOOP1:9600,n,8,1");
    }
    Value Send(const std::string& text) { return Call("SendCom", {Value::Integer(id), Value::Text(text)}); }
    Value Line(int16_t n) { return Call("ReadComLine", {Value::Integer(id), Value::Integer(n)}); }
    Value Read(int16_t n) { return Call("ReadCom", {Value::Integer(id), Value::Integer(n)}); }

    int16_t id = -1;
};

TEST_F(TextLoopTest, SentTextComesBackAsLinesAndBytes) {
    EXPECT_EQ(Send("AT+GMI\\r\\n"), Value::Integer(8));
    EXPECT_EQ(Line(100), Value::Text("AT+GMI"));
    EXPECT_EQ(Line(100), Value::Text(""));  // the line feed after the carriage return

    EXPECT_EQ(Send("\\x00\\xff\\\\ok\\x7f"), Value::Integer(6));
    EXPECT_EQ(Read(6), Value::Text("\\x00\\xff\\ok\\x7f"));
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(0));
    EXPECT_TRUE(boxes.empty());
}

// Lines cut at their limit on the line itself: the byte after a full line is the next line's first,
// the terminator after a full line ends it, and the line feed after it ends the next one at once.
TEST_F(TextLoopTest, LinesCutAtTheirLimitComeBackInOrder) {
    EXPECT_EQ(Send("ABCDEFGHIJ\\r\\nKL"), Value::Integer(14));
    clock->Advance(1000);  // the whole echo is back
    EXPECT_EQ(Line(5), Value::Text("ABCDE"));
    EXPECT_EQ(Line(5), Value::Text("FGHIJ"));
    EXPECT_EQ(Line(5), Value::Text(""));
    EXPECT_EQ(Line(0), Value::Text(""));
    EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(2)) << "ReadComLine(A1, 0) took a byte";
    EXPECT_EQ(Read(2), Value::Text("KL"));
    EXPECT_TRUE(boxes.empty());
}

// A text that fills the transmit queue goes out whole, in several calls, and every byte comes back.
TEST_F(TextLoopTest, LongTextsComeBackWhole) {
    std::string sent;
    for (int i = 0; i < 4; ++i) {
        std::string text(200, static_cast<char>('a' + i));
        EXPECT_EQ(Send(text), Value::Integer(200));
        sent += text;
    }
    std::string received;
    for (int reads = 0; reads < 40 && received.size() < sent.size(); ++reads) {
        Value v = Read(256);
        ASSERT_EQ(v.kind, Value::Kind::Str);
        received += v.str;
    }
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(boxes.empty());
}

// As a user tries it: LOOP1 at 115200, the echo fully arrived before each read. A result that fits in
// 255 characters is exactly what the read gives, and what does not fit stays queued.
TEST_F(TextLoopTest, ResultsThatFitAreWholeAndNothingIsLost) {
    const struct {
        const char* name;
        std::vector<std::string> sent;  // SendCom texts
        const char* function;
        int16_t n;
        std::vector<std::string> results;  // of calls one after the other
        double left;                       // cbInQue afterwards
    } cases[] = {
        {"200 waiting, ReadCom 100", {std::string(200, 'y')}, "ReadCom", 100, {std::string(100, 'y')}, 100},
        {"255 waiting, ReadCom 255", {std::string(200, 'y'), std::string(55, 'y')}, "ReadCom", 255,
         {std::string(255, 'y')}, 0},
        {"255 and CR, ReadComLine 256 twice", {std::string(200, 'y'), std::string(55, 'y') + "\\r"}, "ReadComLine",
         256, {std::string(255, 'y'), ""}, 0},
        {"251, 0x01 and CR, ReadComLine 256", {std::string(200, 'y'), std::string(51, 'y') + "\\x01\\r"},
         "ReadComLine", 256, {std::string(251, 'y') + "\\x01"}, 0},
    };
    Call("CloseCom", {Value::Integer(id)});
    id = Open("LOOP1:115200,n,8,1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call("FlushInQue", {Value::Integer(id)});
        std::size_t bytes = 0;
        for (const std::string& text : c.sent) {
            Value taken = Send(text);
            ASSERT_EQ(taken.kind, Value::Kind::Int);
            bytes += static_cast<std::size_t>(taken.integer);
        }
        clock->Advance(1000);
        ASSERT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(static_cast<double>(bytes)));
        for (const std::string& result : c.results) {
            EXPECT_EQ(Call(c.function, {Value::Integer(id), Value::Integer(c.n)}), Value::Text(result));
        }
        EXPECT_EQ(Call("cbInQue", {Value::Integer(id)}), Value::Number(c.left));
    }
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
