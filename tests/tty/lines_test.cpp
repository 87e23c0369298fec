// ReadComLine over a pseudo-terminal, lines cut at their limit: the byte after a full line stays in
// the receive queue for the next call, a terminator right after a full line ends it, and every byte the
// far end sent comes out once, in its order.
#include <unistd.h>

#include "tests/support/fixture.h"
#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using kv::host::Value;

class LinesTest : public AddinTest {
protected:
    void SetUp() override {
        if (access("/dev/ptmx", F_OK) != 0) GTEST_SKIP() << "no /dev/ptmx: pseudo-terminals are not available";
        ASSERT_TRUE(pty.Ok());
        AddinTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Call("ComTimeOut", {Value::Number(100)}), Value::Number(2000));
        id = Open(pty.Path() + ":9600,n,8,1");
    }
    void TearDown() override {
        if (id >= 0) {
            EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
        }
        AddinTest::TearDown();
    }
    Value Line(int16_t n) { return Call("ReadComLine", {Value::Integer(id), Value::Integer(n)}); }

    Pty pty;
    int16_t id = -1;
};

TEST_F(LinesTest, LinesCutAtTheirLimitKeepEveryByteInOrder) {
    const std::string sent = "ABCDEFGHIJ\r\nKLMNOPQRST\r\n0123456789abcdef\n";
    pty.Send(sent);
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == sent.size(); }));

    struct Step {
        int16_t n;
        const char* line;
        std::size_t left;  // bytes still queued after the call
    };
    const Step steps[] = {
        {5, "ABCDE", 36},  {5, "FGHIJ", 30},  // the CR after a full line ends it and is taken
        {5, "", 29},                          // the LF after it ends the next line at once
        {0, "", 29},                          // waits for a byte and leaves it queued
        {3, "KLM", 26},    {3, "NOP", 23},   {3, "QRS", 20},  {20, "T", 18}, {20, "", 17},
        {4, "0123", 13},   {4, "4567", 9},   {4, "89ab", 5},  {4, "cdef", 0}, {4, "", 0},  // then silence
    };
    std::string received;
    for (const Step& step : steps) {
        SCOPED_TRACE("after \"" + received + "\", ReadComLine " + std::to_string(step.n));
        Value got = Line(step.n);
        EXPECT_EQ(got, Value::Text(step.line));
        received += got.str;
        EXPECT_EQ(Status(id).in, step.left);
    }
    EXPECT_EQ(received, "ABCDEFGHIJKLMNOPQRST0123456789abcdef") << "a byte was lost or reordered";
    EXPECT_EQ(boxes, std::vector<RecordedBox>{});
}

}  // namespace
}  // namespace kv::test
