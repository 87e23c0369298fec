// SendFromFile through the host against a scripted port: chunking, room and its timeout, partial and
// failing writes, failing reads, the checks before the loop, and the file closed on every way out.

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Value;
using kv::test::ByteRun;
using kv::test::OpenDescriptors;
using kv::test::ReadFile;
using kv::test::RecordedBox;
using kv::test::WriteFile;

std::vector<std::size_t> Sizes(const std::vector<std::string>& writes) {
    std::vector<std::size_t> sizes;
    for (const auto& w : writes) sizes.push_back(w.size());
    return sizes;
}

// Each test opens a scripted port, sends a file through it and looks at two records of the device:
// Writes holds what each write offered, Written the bytes that were taken.
class SendFromFileTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
    }
    Value Send(const std::string& path) {
        return Call("SendFromFile", {Value::Integer(id), Value::Text(path)});
    }
    std::string FileOf(const std::string& bytes) {
        std::string path = TempPath("send.bin");
        WriteFile(path, bytes);
        return path;
    }
    // The caption is an argument because it tells where the call failed: SendFromFile for the
    // checks before the loop, SendFromFile Error! once the loop has begun.
    RecordedBox Box(const std::string& caption, const std::string& text) {
        return {host.Window(), caption, text, 0};
    }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
};

TEST_F(SendFromFileTest, SendsThreeHundredBytesInChunksOf128) {
    std::string content = ByteRun(300);
    EXPECT_EQ(Send(FileOf(content)), Value::Number(300));
    EXPECT_EQ(Sizes(device->Writes()), (std::vector<std::size_t>{128, 128, 44}));
    EXPECT_EQ(device->Written(), content);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SendFromFileTest, ControlBytesGoOutUnchanged) {
    const std::string content("\x00\x0A\x0D\x1A\x0D\x0A\x00\x1A", 8);
    EXPECT_EQ(Send(FileOf(content)), Value::Number(8));
    EXPECT_EQ(device->Written(), content);
}

TEST_F(SendFromFileTest, EmptyFileWithRoomSendsNothing) {
    int before = OpenDescriptors();
    EXPECT_EQ(Send(FileOf("")), Value::Number(0));
    EXPECT_EQ(device->WriteCalls(), 0u);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(boxes.empty());
}

// The loop waits for room for a whole chunk of 128 before it reads the file, so with 56 bytes free
// an empty file is not noticed and the call fails instead of returning 0.
TEST_F(SendFromFileTest, EmptyFileWithoutRoomTimesOut) {
    device->SetPending(200);  // 56 free: less than a chunk
    device->SetDrainPerPoll(0);
    uint32_t start = clock->Peek();
    EXPECT_TRUE(Send(FileOf("")).IsError(xlerrValue));
    EXPECT_GT(clock->Peek() - start, 2000u) << "gave up before the wait passed the timeout";
    EXPECT_EQ(device->WriteCalls(), 0u);
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("SendFromFile Error!", "Timeout Writing to device!")}));
}

// A wait for room is the same length wherever the tick count stands, also when it begins at tick 0
// or runs across the wrap of the 32-bit count.
TEST_F(SendFromFileTest, WaitIsTheSameLengthAtEveryTick) {
    device->SetPending(200);
    device->SetDrainPerPoll(0);
    std::string path = FileOf("");
    clock->Set(100000);
    EXPECT_TRUE(Send(path).IsError(xlerrValue));
    uint32_t usual = clock->Peek() - 100000;
    // Starts at 0xFFFFFFF0 to 0xFFFFFFFF, then 0 to 7. With < in place of != the loop would end at
    // once, since the first value is above 8.
    for (uint32_t base = 0xFFFFFFF0u; base != 8; ++base) {
        SCOPED_TRACE(base);
        clock->Set(base);
        EXPECT_TRUE(Send(path).IsError(xlerrValue));
        // The unsigned difference is right across the wrap as well: from 0xFFFFFFF0 to 0x10 it
        // gives 32.
        EXPECT_EQ(clock->Peek() - base, usual);
    }
}

TEST_F(SendFromFileTest, TimeoutClosesTheFileSoItOpensAgainAtOnce) {
    std::string content = ByteRun(300);
    std::string path = FileOf(content);
    device->SetDrainPerPoll(0);  // two chunks fill the queue, and it never drains
    int before = OpenDescriptors();
    EXPECT_TRUE(Send(path).IsError(xlerrValue));
    EXPECT_EQ(OpenDescriptors(), before) << "the file was left open";
    // The 256-byte queue takes 128 + 128, and the last 44 bytes wait in vain. What went out before
    // the timeout stays sent.
    EXPECT_EQ(device->Written(), content.substr(0, 256));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("SendFromFile Error!", "Timeout Writing to device!")}));

    device->DrainAll();
    device->SetDrainPerPoll(256);
    // A new call starts again at the first byte, so the device has taken the first 256 bytes
    // twice.
    EXPECT_EQ(Send(path), Value::Number(300));
    EXPECT_EQ(device->Written(), content.substr(0, 256) + content);
}

TEST_F(SendFromFileTest, TimeoutBoundsEachWaitNotTheWholeTransfer) {
    std::string content = ByteRun(4000);
    // At 2 bytes a poll, room for a chunk of 128 comes after at most 64 polls. 4000 bytes need 32
    // chunks, and a timer not restarted for each wait would run out among them.
    device->SetDrainPerPoll(2);  // a slow line: every wait for room is far shorter than 2000 ms
    uint32_t start = clock->Peek();
    EXPECT_EQ(Send(FileOf(content)), Value::Number(4000));
    EXPECT_GT(clock->Peek() - start, 2000u) << "the transfer as a whole should outlast the timeout";
    EXPECT_EQ(device->Written(), content);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SendFromFileTest, PartOfAChunkTakenSendsTheRestBeforeReadingOn) {
    std::string content = ByteRun(300);
    // The bytes taken add up to 50 + 0 + 10 + 68 + 128 + 44 = 300; once the script is used up the
    // device takes what it is offered.
    device->ScriptWrites({50, 0, 10});
    EXPECT_EQ(Send(FileOf(content)), Value::Number(300));
    EXPECT_EQ(device->Written(), content);
    // 128 offered, 50 taken; the 78 left, nothing taken; again, 10 taken; the last 68; then on.
    EXPECT_EQ(Sizes(device->Writes()), (std::vector<std::size_t>{128, 78, 78, 68, 128, 44}));
    // The second write must go on at offset 50 of the same chunk, neither repeating nor skipping
    // bytes.
    EXPECT_EQ(device->Writes()[1], content.substr(50, 78));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SendFromFileTest, DriverThatTakesNothingEndsByTheTimeout) {
    // Taking 0 bytes is no error, just no progress, so the timeout ends the call. The script is
    // long enough to outlast it; if it ran out, the device would begin to take bytes.
    device->ScriptWrites(std::deque<int16_t>(100000, 0));
    uint32_t start = clock->Peek();
    EXPECT_TRUE(Send(FileOf(ByteRun(300))).IsError(xlerrValue));
    EXPECT_GT(clock->Peek() - start, 2000u);
    EXPECT_TRUE(device->Written().empty());
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("SendFromFile Error!", "Timeout Writing to device!")}));
}

TEST_F(SendFromFileTest, NegativeWriteEndsTheCallWithTheFileClosed) {
    struct Case {
        std::deque<int16_t> writes;
        std::size_t sent;
    };
    // In the last case 60 bytes of the second chunk are taken, its remaining 68 are offered and
    // that write fails: 128 + 60 = 188 bytes are sent.
    const Case cases[] = {{{-1}, 0}, {{128, -5}, 128}, {{128, 60, -2}, 188}};
    std::string content = ByteRun(300);
    std::string path = FileOf(content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // The device keeps its record over the cases, so each one is compared with what was there
        // before plus its own share.
        std::string earlier = device->Written();
        device->ScriptWrites(c.writes);
        boxes.clear();
        int before = OpenDescriptors();
        Value v = Send(path);
        EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
        EXPECT_EQ(OpenDescriptors(), before) << "the file was left open";
        EXPECT_EQ(device->Written(), earlier + content.substr(0, c.sent));
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{
                             Box("SendFromFile Error!", "Error writing to device " + std::to_string(id) + "!")}));
    }
}

TEST_F(SendFromFileTest, FailingFileReadEndsTheCall) {
    // A regular file that opens for reading, but whose first read fails (EIO: nothing is mapped at 0).
    const std::string failing = "/proc/self/mem";
    int before = OpenDescriptors();
    Value v = Send(failing);
    // A failed read must not pass for the end of the file, or the call would return 0 as it does
    // for an empty one.
    EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
    EXPECT_EQ(OpenDescriptors(), before) << "the file was left open";
    EXPECT_EQ(device->WriteCalls(), 0u);
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("SendFromFile Error!", "Cannot read file: " + failing)}));
}

TEST_F(SendFromFileTest, ChecksBeforeTheLoopInTheirOrder) {
    std::string missing = TempPath("missing.bin");
    struct Case {
        Value comId;
        Value file;
        std::vector<RecordedBox> boxes;
    };
    // The arguments are converted first, then the ComID is checked, then the file is opened. The
    // first row has both a bad ComID and a missing file, and the ComID alone is reported; the
    // second stays silent because the file argument does not convert.
    const std::vector<Case> cases = {
        {Value::Integer(-1), Value::Text(missing), {Box("SendFromFile", "Device -1 is not open!")}},
        {Value::Integer(-300), Value::Error(xlerrNA), {}},  // the file is converted first
        {Value::Integer(id), Value::Text(missing), {Box("SendFromFile", "Cannot open file: " + missing)}},
        {Value::Text("port"), Value::Text(missing), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kv::host::Display(c.comId) + ", " + kv::host::Display(c.file));
        boxes.clear();
        Value v = Call("SendFromFile", {c.comId, c.file});
        EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
        EXPECT_EQ(boxes, c.boxes);
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a file to send was created";
    EXPECT_EQ(device->WriteCalls(), 0u);
}

// A name with a zero byte inside names no file, not even the one its part before the zero names.
TEST_F(SendFromFileTest, ANameWithAZeroByteInsideCannotBeOpened) {
    std::string present = TempPath("x");
    WriteFile(present, "secret");
    boxes.clear();
    // Opening the name as a C string would stop at the zero and send the file x, so the name must
    // be refused. The message shows the part before the zero.
    EXPECT_TRUE(Send(present + std::string(1, '\0') + ".keep").IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("SendFromFile", "Cannot open file: " + present)}));
    EXPECT_EQ(device->Written(), "");
}

TEST_F(SendFromFileTest, FileNameOf255CharactersIsUsedWhole) {
    std::string directory = std::filesystem::path(TempPath("x")).parent_path().string() + "/";
    std::string path = directory + std::string(255 - directory.size(), 'n');
    ASSERT_EQ(path.size(), 255u);
    std::string content = ByteRun(130);
    WriteFile(path, content);
    EXPECT_EQ(Send(path), Value::Number(130));
    EXPECT_EQ(device->Written(), content);

    // Differs from the existing file in the last character alone, so the message shows that the
    // 255th character is kept.
    std::string other = path.substr(0, 254) + "m";  // same length, not there
    boxes.clear();
    EXPECT_TRUE(Send(other).IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("SendFromFile", "Cannot open file: " + other)}));
}

}  // namespace
