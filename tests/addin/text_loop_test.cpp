// A whole round trip on the built-in loopback: what SendCom puts on the line comes back, at the line
// rate as the test clock moves, and ReadComLine and ReadCom show it.
#include <string>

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

}  // namespace
