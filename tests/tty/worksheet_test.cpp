// The worksheet functions over a pseudo-terminal: a far end that closes in the middle of a transfer
// ends each call (in the time its timeout allows, counted by the test clock) with what had come, or
// with its error, instead of waiting on a line that is gone; and lines cut at their limit lose no byte.
#include <unistd.h>

#include "tests/support/fixture.h"
#include "tests/tty/pty.h"

namespace kv::test {
namespace {

using kv::host::Value;

class WorksheetTest : public AddinTest {
protected:
    void SetUp() override {
        if (access("/dev/ptmx", F_OK) != 0) GTEST_SKIP() << "no /dev/ptmx: pseudo-terminals are not available";
        ASSERT_TRUE(pty.Ok());
        AddinTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Call("ComTimeOut", {Value::Number(100)}), Value::Number(2000));
        id = Open(pty.Path() + ":9600,n,8,1");
    }

    // The far end hangs up the first time the driver waits for it: the queue had all there was.
    void HangUpAtFirstWait(SyscallHook& hook) {
        hook.poll = [this](pollfd* fds, nfds_t count, int timeoutMs) {
            if (timeoutMs > 0 && pty.Master() >= 0) pty.CloseMaster();
            return SyscallHook::Real().poll(fds, count, timeoutMs);
        };
    }

    Pty pty;
    int16_t id = -1;
};

TEST_F(WorksheetTest, ReadToFileEndsWithWhatCameWhenTheFarEndHangsUp) {
    std::string sent = Pattern(1000);
    pty.Send(sent);
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 1000; }));
    SyscallHook hook;
    HangUpAtFirstWait(hook);
    std::string path = TempPath("received.bin");
    EXPECT_EQ(Call("ReadToFile", {Value::Integer(id), Value::Text(path), Value::Number(5000)}), Value::Number(1000));
    EXPECT_EQ(pty.Master(), -1) << "the far end never hung up: the test proved nothing";
    EXPECT_EQ(ReadFile(path), sent);
    EXPECT_EQ(boxes, std::vector<RecordedBox>{});
    EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
}

TEST_F(WorksheetTest, ReadComLineEndsWithThePartOfTheLineThatCame) {
    pty.Send("partial");
    ASSERT_TRUE(WaitFor([&] { return Status(id).in == 7; }));
    SyscallHook hook;
    HangUpAtFirstWait(hook);
    EXPECT_EQ(Call("ReadComLine", {Value::Integer(id), Value::Integer(100)}), Value::Text("partial"));
    EXPECT_EQ(pty.Master(), -1);
    EXPECT_EQ(boxes, std::vector<RecordedBox>{});
    EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
}

TEST_F(WorksheetTest, SendFromFileReportsTheLineGoneInsteadOfWaiting) {
    std::string path = TempPath("outgoing.bin");
    WriteFile(path, Pattern(20000));
    // The far end hangs up once a few chunks have gone out.
    std::size_t written = 0;
    SyscallHook hook;
    hook.write = [&](int fd, const void* bytes, size_t count) {
        if (written >= 1000 && pty.Master() >= 0) pty.CloseMaster();
        ssize_t result = SyscallHook::Real().write(fd, bytes, count);
        if (result > 0) written += static_cast<std::size_t>(result);
        return result;
    };
    EXPECT_TRUE(Call("SendFromFile", {Value::Integer(id), Value::Text(path)}).IsError(xlerrValue));
    EXPECT_EQ(pty.Master(), -1);
    EXPECT_LT(written, 20000u);
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{
                         {host.Window(), "SendFromFile Error!", "Error writing to device " + std::to_string(id) + "!", 0}}));
    EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
}

// ReadComLine with lines cut at their limit: the byte after a full line stays in the receive queue for
// the next call, a terminator right after a full line ends it, and every byte the far end sent comes
// out once, in its order.
TEST_F(WorksheetTest, ReadComLineCutAtItsLimitKeepsEveryByteInOrder) {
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
        Value got = Call("ReadComLine", {Value::Integer(id), Value::Integer(step.n)});
        EXPECT_EQ(got, Value::Text(step.line));
        received += got.str;
        EXPECT_EQ(Status(id).in, step.left);
    }
    EXPECT_EQ(received, "ABCDEFGHIJKLMNOPQRST0123456789abcdef") << "a byte was lost or reordered";
    EXPECT_EQ(boxes, std::vector<RecordedBox>{});
    EXPECT_EQ(Call("CloseCom", {Value::Integer(id)}), Value::Integer(0));
}

}  // namespace
}  // namespace kv::test
