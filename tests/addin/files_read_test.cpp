// ReadToFile through the host against a scripted port: the target from N, silence, reads in pieces,
// failing reads and writes, the checks before the loop, overwriting without truncating; and a file
// sent through a loopback line and received back into another.
#include <sys/resource.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <sstream>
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

// Each test starts with an open port on a scripted device, arranges bytes to arrive on it, and
// calls ReadToFile with the ComID kept here.
class ReadToFileTest : public kv::test::AddinTest {
protected:
    void SetUp() override {
        AddinTest::SetUp();
        device = Device("TEST1");
        id = Open("TEST1:9600,n,8,1");
    }
    Value Receive(const std::string& path, double n) {
        return Call("ReadToFile", {Value::Integer(id), Value::Text(path), Value::Number(n)});
    }
    // Open in SetUp has already handed the library the host window, so each box expected here has
    // that owner. The last field is 0, where OpenMode's boxes carry 0x30.
    RecordedBox Box(const std::string& text) { return {host.Window(), "ReadToFile", text, 0}; }

    std::shared_ptr<kv::comm::ScriptedDevice> device;
    int16_t id = -1;
};

// Three bursts of five bytes, 100 ms apart: N decides how many are taken before the call ends.
struct TargetCase {
    double n;
    double received;
    const char* stored;
    const char* left;  // still in the receive queue once every burst has arrived
};

// Test names and failure messages show N.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << "N " << c.n; }
// gtest takes only letters, digits and underscores, so the cast drops the fraction: 10.9 at index
// 3 becomes N3_10. Converting a double too large for the integer type is undefined, so 1e300
// prints as 0, and the index keeps N8_0 apart from N0_0.
std::string TargetName(const ::testing::TestParamInfo<TargetCase>& info) {
    std::ostringstream name;
    name << "N" << info.index << "_" << (info.param.n < 1e18 ? static_cast<unsigned long long>(info.param.n) : 0ULL);
    return name.str();
}

class ReadToFileTargetTest : public ReadToFileTest, public ::testing::WithParamInterface<TargetCase> {};

// The total is compared with the target after a whole read. For N 6 the first burst gives 5, which
// is short, the second brings the total to 10, and the call ends before the third burst is due at
// 200 ms.
TEST_P(ReadToFileTargetTest, TakesBurstsUntilTheTargetOrSilence) {
    const TargetCase& c = GetParam();
    uint32_t t0 = clock->Peek();
    device->Arrive(t0, "aaaaa");
    device->Arrive(t0 + 100, "bbbbb");
    device->Arrive(t0 + 200, "ccccc");
    std::string path = TempPath("in.bin");
    EXPECT_EQ(Receive(path, c.n), Value::Number(c.received));
    EXPECT_EQ(ReadFile(path), c.stored);
    clock->Advance(1000);
    EXPECT_EQ(device->Unread(), c.left);
    EXPECT_TRUE(boxes.empty());
}

// The fraction is dropped: 10.9 is met by two bursts, 11 needs the third. The later rows catch a
// target squeezed into 32 bits: 4294967306 would wrap to 10 and stop with 10 bytes, 4294967296
// would wrap to 0 and stop after 5.
INSTANTIATE_TEST_SUITE_P(
    Counts, ReadToFileTargetTest,
    ::testing::Values(TargetCase{0.5, 5, "aaaaa", "bbbbbccccc"},  // target 0: the first pass ends it
                      TargetCase{5, 5, "aaaaa", "bbbbbccccc"},
                      TargetCase{6, 10, "aaaaabbbbb", "ccccc"},  // a whole read: past the target
                      TargetCase{10.9, 10, "aaaaabbbbb", "ccccc"},
                      TargetCase{11, 15, "aaaaabbbbbccccc", ""},
                      TargetCase{4294967295.0, 15, "aaaaabbbbbccccc", ""},  // ends on silence
                      TargetCase{4294967296.0, 15, "aaaaabbbbbccccc", ""},  // no 32-bit target
                      TargetCase{4294967306.0, 15, "aaaaabbbbbccccc", ""},
                      TargetCase{1e300, 15, "aaaaabbbbbccccc", ""}),
    TargetName);

// 0.5 is above zero and so gets past the count check, yet its target is 0. The file is opened
// before the loop, so it exists even though no byte came.
TEST_F(ReadToFileTest, HalfAByteWithNothingWaitingCreatesTheFile) {
    std::string path = TempPath("in.bin");
    EXPECT_EQ(Receive(path, 0.5), Value::Number(0));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(ReadToFileTest, SilenceEndsTheCallWithWhatCame) {
    std::string fresh = TempPath("fresh.bin");
    std::string existing = TempPath("existing.bin");
    WriteFile(existing, ByteRun(100));
    int before = OpenDescriptors();
    for (const std::string& path : {fresh, existing}) {
        uint32_t start = clock->Peek();
        EXPECT_EQ(Receive(path, 10), Value::Number(0));
        // 2000 ms is the timeout these tests run with; the wait has to go past it, not just reach
        // it.
        EXPECT_GT(clock->Peek() - start, 2000u) << "gave up before the silence passed the timeout";
    }
    EXPECT_EQ(OpenDescriptors(), before) << "a file was left open";
    EXPECT_EQ(ReadFile(fresh), "");
    EXPECT_EQ(ReadFile(existing), ByteRun(100));
    EXPECT_TRUE(boxes.empty());
}

// The silence is the same length wherever the tick count stands, also when it begins at tick 0 or
// runs across the wrap of the 32-bit count.
TEST_F(ReadToFileTest, SilenceIsTheSameLengthAtEveryTick) {
    std::string path = TempPath("in.bin");
    clock->Set(100000);
    EXPECT_EQ(Receive(path, 10), Value::Number(0));
    uint32_t usual = clock->Peek() - 100000;
    // Covers 24 starts, 0xFFFFFFF0 up to 0xFFFFFFFF and then 0 to 7. The condition has to be !=
    // because the counter itself wraps: with < the loop would end before its first round.
    for (uint32_t base = 0xFFFFFFF0u; base != 8; ++base) {
        SCOPED_TRACE(base);
        clock->Set(base);
        EXPECT_EQ(Receive(path, 10), Value::Number(0));
        EXPECT_EQ(clock->Peek() - base, usual);
    }
}

TEST_F(ReadToFileTest, OverwritesFromTheFirstByteWithoutTruncating) {
    std::string path = TempPath("existing.bin");
    WriteFile(path, std::string(100, 'x'));
    device->Arrive(ByteRun(10));
    int before = OpenDescriptors();
    EXPECT_EQ(Receive(path, 10), Value::Number(10));
    EXPECT_EQ(OpenDescriptors(), before) << "the file was left open";
    EXPECT_EQ(ReadFile(path), ByteRun(10) + std::string(90, 'x'));
}

TEST_F(ReadToFileTest, ControlBytesAreStoredUnchanged) {
    // Text mode or C string handling would alter these: 0x00 ends a C string, 0x0D 0x0A can become
    // one newline and 0x1A can count as end of file. The explicit length keeps the leading zero
    // from making the string empty.
    const std::string bytes("\x00\x0A\x0D\x1A\x0D\x0A\x1A\x00", 8);
    device->Arrive(bytes);
    std::string path = TempPath("in.bin");
    EXPECT_EQ(Receive(path, 8), Value::Number(8));
    EXPECT_EQ(ReadFile(path), bytes);
}

TEST_F(ReadToFileTest, MoreThan512WaitingAreReadInPieces) {
    std::string bytes = ByteRun(1300);
    device->Arrive(bytes);
    std::string path = TempPath("in.bin");
    EXPECT_EQ(Receive(path, 1300), Value::Number(1300));
    // A read asks for what waits, at most 512 at a time: 1300 is 512 + 512 + 276.
    EXPECT_EQ(device->ReadRequests(), (std::vector<int16_t>{512, 512, 276}));
    EXPECT_EQ(ReadFile(path), bytes);
}

// Received bytes restart the wait. Each gap is 1500 ms, under the 2000 ms timeout, though the last
// burst comes 3000 ms after the start.
TEST_F(ReadToFileTest, GapsShorterThanTheTimeoutDoNotEndTheCall) {
    uint32_t t0 = clock->Peek();
    device->Arrive(t0, ByteRun(100, 1));
    device->Arrive(t0 + 1500, ByteRun(100, 2));
    device->Arrive(t0 + 3000, ByteRun(100, 3));
    std::string path = TempPath("in.bin");
    EXPECT_EQ(Receive(path, 300), Value::Number(300));
    EXPECT_EQ(ReadFile(path), ByteRun(100, 1) + ByteRun(100, 2) + ByteRun(100, 3));
}

// The 2600 ms gap outlasts the timeout, so the call returns the 100 bytes it has, short of the 200
// asked for, as an ordinary result.
TEST_F(ReadToFileTest, GapLongerThanTheTimeoutEndsTheCall) {
    uint32_t t0 = clock->Peek();
    device->Arrive(t0, ByteRun(100, 1));
    device->Arrive(t0 + 2600, ByteRun(100, 2));
    std::string path = TempPath("in.bin");
    EXPECT_EQ(Receive(path, 200), Value::Number(100));
    EXPECT_EQ(ReadFile(path), ByteRun(100, 1));
    clock->Advance(3000);
    EXPECT_EQ(device->Unread(), ByteRun(100, 2));
}

TEST_F(ReadToFileTest, FailedReadsAreNoProgress) {
    device->Arrive("hello");
    // Three reads place nothing; then the script is used up and the fourth delivers the five
    // bytes. Adding the negative results to the total would spoil the count.
    device->ScriptReads({-1, 0, -3});
    std::string path = TempPath("in.bin");
    EXPECT_EQ(Receive(path, 5), Value::Number(5));
    EXPECT_EQ(ReadFile(path), "hello");
    EXPECT_EQ(device->ReadCalls(), 4u);
}

TEST_F(ReadToFileTest, ReadsThatNeverPlaceBytesEndByTheTimeout) {
    struct Case {
        const char* what;
        void (*script)(kv::comm::ScriptedDevice&);
    };
    // Both devices go on showing waiting bytes, so the wait may restart only when a read places
    // some. If waiting bytes alone restarted it, the first case would loop for ever.
    const Case cases[] = {
        {"claims bytes it cannot give", [](kv::comm::ScriptedDevice& d) { d.ReportInQue(5); }},
        {"every read fails",
         [](kv::comm::ScriptedDevice& d) {
             d.Arrive("hello");
             // More failures than the loop can use up before the timeout; should the script run
             // out, hello would be delivered and the result would be 5.
             d.ScriptReads(std::deque<int16_t>(100000, -1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto failing = Device("TEST2");
        int16_t port = Open("TEST2:9600,n,8,1");
        c.script(*failing);
        std::string path = TempPath("in.bin");
        uint32_t start = clock->Peek();
        Value v = Call("ReadToFile", {Value::Integer(port), Value::Text(path), Value::Number(5)});
        EXPECT_EQ(v, Value::Number(0)) << kv::host::Display(v);
        EXPECT_GT(clock->Peek() - start, 2000u);
        EXPECT_EQ(ReadFile(path), "");
        Call("CloseCom", {Value::Integer(port)});
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ReadToFileTest, FileThatTakesNoBytesEndsTheCall) {
    device->Arrive("hello");
    // On Linux /dev/full opens for writing, but each write to it fails with ENOSPC. The result is
    // then an error, not a count of bytes read from the port.
    EXPECT_TRUE(Receive("/dev/full", 5).IsError(xlerrValue));
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("Cannot write file: /dev/full")}));
}

// A file that may grow to 100 bytes and no further: the disk fills in the middle of a read.
TEST_F(ReadToFileTest, BytesStoredBeforeTheDiskFilledStay) {
    std::string bytes = ByteRun(300);
    device->Arrive(bytes);
    std::string path = TempPath("in.bin");
    int before = OpenDescriptors();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 100;
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. Ignored, the
    // write fails with EFBIG instead, so this has to come before the limit is set.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked after the limit is lifted, since the limit holds for the
    // whole process and would also hit test output going to a file.
    Value v = Receive(path, 300);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
    EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("Cannot write file: " + path)}));
    EXPECT_EQ(ReadFile(path), bytes.substr(0, 100));
    EXPECT_EQ(OpenDescriptors(), before) << "the file was left open";
}

// The sign is judged on N itself, before the fraction goes: -0.5 is refused although it shows as
// 0, while 0.5 is accepted. The text shows the value cut towards zero, -5.9 as -5.
TEST_F(ReadToFileTest, CountNotAboveZeroIsRefusedWithItsWholeValue) {
    struct Case {
        double n;
        const char* text;
    };
    const Case cases[] = {
        {0, "Cannot send 0 bytes!"},
        {-0.5, "Cannot send 0 bytes!"},
        {-5, "Cannot send -5 bytes!"},
        {-5.9, "Cannot send -5 bytes!"},
        {-40000, "Cannot send -40000 bytes!"},
        {-2147483648.0, "Cannot send -2147483648 bytes!"},
        {-1e12, "Cannot send -2147483648 bytes!"},  // held to what 32 bits can show
    };
    std::string path = TempPath("in.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        boxes.clear();
        EXPECT_TRUE(Receive(path, c.n).IsError(xlerrValue));
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box(c.text)}));
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "a refused call created the file";
    EXPECT_EQ(device->ReadCalls(), 0u);
}

TEST_F(ReadToFileTest, ChecksBeforeTheLoopInTheirOrder) {
    std::string path = TempPath("in.bin");
    std::string unreachable = TempPath("no-such-directory/in.bin");
    struct Case {
        Value comId;
        Value file;
        Value n;
        std::vector<RecordedBox> boxes;
    };
    // Rows with two faults show the order: arguments are converted, then come the ComID, the count
    // and the opening of the file. The first row has a bad ComID and count 0, and the ComID alone
    // is reported.
    const std::vector<Case> cases = {
        {Value::Integer(-1), Value::Text(path), Value::Number(0), {Box("Device -1 is not open!")}},
        {Value::Integer(-1), Value::Text(unreachable), Value::Number(5), {Box("Device -1 is not open!")}},
        {Value::Integer(id), Value::Text(unreachable), Value::Number(-5), {Box("Cannot send -5 bytes!")}},
        {Value::Integer(id), Value::Text(unreachable), Value::Number(5),
         {Box("Cannot open file: " + unreachable)}},
        // Nothing converts: no box at all, whatever else is wrong.
        {Value::Integer(-1), Value::Error(xlerrNA), Value::Number(0), {}},
        {Value::Text("port"), Value::Text(path), Value::Number(0), {}},
        {Value::Integer(-1), Value::Text(path), Value::Text("many"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kv::host::Display(c.comId) + ", " + kv::host::Display(c.file) + ", " +
                     kv::host::Display(c.n));
        boxes.clear();
        Value v = Call("ReadToFile", {c.comId, c.file, c.n});
        EXPECT_TRUE(v.IsError(xlerrValue)) << kv::host::Display(v);
        EXPECT_EQ(boxes, c.boxes);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(device->ReadCalls(), 0u);
}

// A name with a zero byte inside names no file: the part before it (a file that may well exist) is
// neither written nor created.
TEST_F(ReadToFileTest, ANameWithAZeroByteInsideCannotBeOpened) {
    std::string kept = TempPath("x");
    WriteFile(kept, "old");
    // The zero is appended as a std::string of length 1, because a zero inside a plain literal
    // would end the text there.
    const std::string names[] = {kept + std::string(1, '\0') + ".keep", TempPath("y") + std::string(1, '\0')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        device->Arrive("new");
        boxes.clear();
        EXPECT_TRUE(Receive(name, 3).IsError(xlerrValue));
        std::string shown = name.substr(0, name.find('\0'));
        EXPECT_EQ(boxes, (std::vector<RecordedBox>{Box("Cannot open file: " + shown)}));
        // The refused call leaves its bytes in the receive queue; emptying it keeps the rounds
        // from adding up.
        Call("FlushInQue", {Value::Integer(id)});
    }
    EXPECT_EQ(ReadFile(kept), "old");
    EXPECT_FALSE(std::filesystem::exists(TempPath("y")));
    EXPECT_EQ(device->ReadCalls(), 0u);
}

TEST_F(ReadToFileTest, FileNameOf255CharactersIsUsedWhole) {
    // Pads the path, directory included, to 255 characters, the longest text the host gives. A
    // longer directory would wrap the unsigned subtraction, and std::string would throw.
    std::string directory = std::filesystem::path(TempPath("x")).parent_path().string() + "/";
    std::string path = directory + std::string(255 - directory.size(), 'n');
    ASSERT_EQ(path.size(), 255u);
    device->Arrive("\x0D\x0A\x1A");
    EXPECT_EQ(Receive(path, 3), Value::Number(3));
    EXPECT_EQ(ReadFile(path), "\x0D\x0A\x1A");
}

// A file out through the loopback line and back into another, byte for byte. The whole file is
// queued before it is read back: the sheet calculates one cell at a time.
TEST_F(ReadToFileTest, FileSentThroughLoopbackComesBackWhole) {
    std::string content;
    for (int round = 0; round < 4; ++round) {
        // 37 is odd, so each round holds every byte value once: round 0 begins 0, 37, 74 and round
        // 1 begins 1, 38, 75. The shift makes swapped or repeated blocks of 256 visible.
        for (int i = 0; i < 256; ++i) content.push_back(static_cast<char>((i * 37 + round) % 256));
    }
    std::string outgoing = TempPath("out.bin");
    std::string incoming = TempPath("back.bin");
    WriteFile(outgoing, content);
    int16_t loop = Open("LOOP1:9600,n,8,1");
    // The 1024 bytes fit at once in the 2048-byte receive queue that OpenMode asks for, so nothing
    // is lost before ReadToFile runs.
    EXPECT_EQ(Call("SendFromFile", {Value::Integer(loop), Value::Text(outgoing)}), Value::Number(1024));
    EXPECT_EQ(Call("ReadToFile", {Value::Integer(loop), Value::Text(incoming), Value::Number(1024)}),
              Value::Number(1024));
    EXPECT_EQ(ReadFile(incoming), content);
    EXPECT_TRUE(boxes.empty());
    Call("CloseCom", {Value::Integer(loop)});
}

}  // namespace
