// Binary data through the worksheet functions on a pseudo-terminal: a mode text that says xon=off
// carries every byte value both ways, 0x11 and 0x13 as data; one that does not choose gets XON/XOFF
// both ways, so those two are flow control.
#include <unistd.h>

#include "tests/support/fixture.h"
#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using kv::host::Value;

struct BinaryCase {
    const char* settings;
    bool binary;  // every byte is data both ways
};

void PrintTo(const BinaryCase& c, std::ostream* os) { *os << '"' << c.settings << '"'; }

class BinaryTest : public AddinTest, public ::testing::WithParamInterface<BinaryCase> {
protected:
    void SetUp() override {
        if (access("/dev/ptmx", F_OK) != 0) GTEST_SKIP() << "no /dev/ptmx: pseudo-terminals are not available";
        ASSERT_TRUE(pty.Ok());
        AddinTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Call("ComTimeOut", {Value::Number(100)}), Value::Number(2000));
        id = Open(pty.Path() + ":" + GetParam().settings);
    }
    void TearDown() override {
        if (id >= 0) {
            EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
        }
        pty.Join();
        AddinTest::TearDown();
    }

    Pty pty;
    int16_t id = -1;
};

TEST_P(BinaryTest, EveryByteValueBothWays) {
    const BinaryCase& c = GetParam();
    std::string bytes;
    for (int round = 0; round < 4; ++round) bytes += AllBytes();

    // Out: our output is never filtered, only held.
    std::string outgoing = TempPath("out.bin");
    WriteFile(outgoing, bytes);
    EXPECT_EQ(Call("SendFromFile", {Value::Integer(id), Value::Text(outgoing)}), Value::Number(1024));
    EXPECT_TRUE(pty.Receive(1024) == bytes) << "sent bytes changed";

    // In: with XON/XOFF the two flow characters are taken from the data, and the last one, an XOFF
    // (0x13 comes after 0x11), holds our output.
    std::string expected = bytes;
    if (!c.binary) std::erase_if(expected, [](char b) { return b == 0x11 || b == 0x13; });
    pty.SendInBackground(bytes);
    std::string incoming = TempPath("in.bin");
    Value got = Call("ReadToFile", {Value::Integer(id), Value::Text(incoming), Value::Number(1024)});
    EXPECT_EQ(got, Value::Number(static_cast<double>(expected.size())));
    EXPECT_TRUE(ReadFile(incoming) == expected) << "received bytes lost or changed";

    EXPECT_EQ(Call("SendCom", {Value::Integer(id), Value::Text("next")}), Value::Integer(4));
    EXPECT_EQ(pty.ReceiveFor(kQuiet), c.binary ? "next" : "") << "the request after the reply";
    EXPECT_EQ(boxes, std::vector<RecordedBox>{});
}

INSTANTIATE_TEST_SUITE_P(
    ModeTexts, BinaryTest,
    ::testing::Values(BinaryCase{"baud=115200 parity=N data=8 stop=1 xon=off", true},
                      BinaryCase{"baud=19200 parity=E data=8 stop=1 xon=off", true},
                      BinaryCase{"115200,n,8,1,xon=off", true},  // the classic text with the keyword added
                      BinaryCase{"115200,n,8,1", false},
                      BinaryCase{"115200,n,8,1,p", false},  // RTS/CTS, and XON/XOFF all the same
                      BinaryCase{"baud=115200 parity=N data=8 stop=1 xon=on", false},
                      BinaryCase{"baud=115200 parity=N data=8 stop=1", false}));

}  // namespace
}  // namespace kv::test
