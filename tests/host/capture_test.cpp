// Captures as a streaming instrument needs them: the line splitter that xlsheet's capture and the Calc
// recorder share, and the capture's reading of a port that sends 20 lines a second for ten minutes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/capture.h"
#include "host/lines.h"
#include "platform/comm.h"
#include "platform/user.h"
#include "tests/support/scripted.h"

namespace {

using kv::host::LineSplitter;
using kv::host::TimedLine;

std::vector<std::string> Split(const std::vector<std::string>& chunks, std::size_t limit = 4096,
                               std::string* partial = nullptr) {
    LineSplitter splitter(limit);
    std::vector<std::string> lines;
    uint32_t tick = 0;
    for (const std::string& chunk : chunks) {
        splitter.Feed(chunk.data(), chunk.size(), ++tick);
        for (TimedLine line; splitter.Next(&line);) lines.push_back(line.text + (line.cut ? "<cut>" : ""));
    }
    if (partial != nullptr) *partial = splitter.Partial();
    return lines;
}

TEST(LineSplitter, EachLineEndEndsOneLineWhereverTheChunksBreak) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string partial;
    };
    const std::vector<Case> cases = {
        {"CR LF is one line end", {"12.5 g\r\n13.0 g\r\n"}, {"12.5 g", "13.0 g"}, ""},
        {"CR LF broken between chunks", {"12.5 g\r", "\n13.0 g\r", "\n"}, {"12.5 g", "13.0 g"}, ""},
        {"a line in many chunks", {"1", "2.", "5 g", "\r\n1"}, {"12.5 g"}, "1"},
        {"LF alone and CR alone", {"a\nb\rc\r\n"}, {"a", "b", "c"}, ""},
        {"two line ends are an empty line", {"a\r\n\r\nb\n\n"}, {"a", "", "b", ""}, ""},
        {"LF CR is two line ends", {"a\n\rb\r\n"}, {"a", "", "b"}, ""},
        {"bytes of every value but the ends pass", {std::string("\x00\x11\x13\xff", 4) + "\r\n"},
         {std::string("\x00\x11\x13\xff", 4)}, ""},
    };
    for (const Case& c : cases) {
        std::string partial;
        EXPECT_EQ(Split(c.chunks, 4096, &partial), c.lines) << c.what;
        EXPECT_EQ(partial, c.partial) << c.what;
    }
}

TEST(LineSplitter, ALineThatNeverEndsIsCutAtTheLimit) {
    // Cut at 4 bytes; a line end right after a cut ends that cut line, not one more empty line.
    EXPECT_EQ(Split({"abcdefghij\r\n"}, 4), (std::vector<std::string>{"abcd<cut>", "efgh<cut>", "ij"}));
    EXPECT_EQ(Split({"abcd", "\r\n", "x\r\n"}, 4), (std::vector<std::string>{"abcd<cut>", "x"}));
}

TEST(LineSplitter, EachLineHasTheTickOfItsEndAndTheCInterfaceGivesTheSame) {
    KvLineSplitter* lines = kv_lines_new(0);
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(kv_lines_feed(lines, "21.", 3, 100), 0u);
    EXPECT_EQ(kv_lines_feed(lines, "5\r", 2, 150), 1u);
    EXPECT_EQ(kv_lines_feed(lines, "\n22", 3, 170), 1u);  // the LF belongs to the line end before
    char text[16];
    uint32_t tick = 0;
    int cut = -1;
    EXPECT_EQ(kv_lines_next(lines, text, sizeof text, &tick, &cut), 4);
    EXPECT_EQ(std::string(text, 4), "21.5");
    EXPECT_EQ(tick, 150u);
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(kv_lines_next(lines, text, sizeof text, &tick, &cut), -1);
    EXPECT_EQ(kv_lines_flush(lines, 200), 1u);  // the end of a capture: the partial line, marked cut
    EXPECT_EQ(kv_lines_next(lines, text, sizeof text, &tick, &cut), 2);
    EXPECT_EQ(std::string(text, 2), "22");
    EXPECT_EQ(tick, 200u);
    EXPECT_EQ(cut, 1);
    kv_lines_free(lines);
}

// A clock whose waits move it on: a capture's wait between polls costs no real time, and the scripted
// scale's lines arrive by this clock.
class WaitingClock : public kv::ManualClock {
public:
    using ManualClock::ManualClock;
    void Idle(uint32_t microseconds) override { Advance(std::max<uint32_t>(1, microseconds / 1000)); }
    void Waited(uint32_t microseconds) override { Idle(microseconds); }
};

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<WaitingClock>(0xFFFF0000u, 0);  // the ticks wrap during the capture
        kv::SetClock(clock);
        scale = std::make_shared<kv::comm::ScriptedDevice>();
        kv::comm::RegisterScripted("SCALE", scale);
    }
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::RegisterScripted("SCALE", nullptr);
        kv::SetClock(nullptr);
    }
    std::shared_ptr<WaitingClock> clock;
    std::shared_ptr<kv::comm::ScriptedDevice> scale;
};

TEST_F(CaptureTest, AScaleSending20LinesASecondForTenMinutesLosesNothingAndItsQueueStaysSmall) {
    // Every 50 ms a line "+0012.345 g" and its CR LF; each line's bytes arrive over 6 ms, the CR LF
    // in a chunk of their own, as a serial line at 19200 baud brings them.
    constexpr int kLines = 20 * 60 * 10;
    const uint32_t start = clock->Peek();
    std::vector<std::string> sent;
    for (int i = 0; i < kLines; ++i) {
        char text[24];
        std::snprintf(text, sizeof text, "+%04d.%03d g", i / 1000, i % 1000);
        sent.push_back(text);
    }
    // The scale's script is given a second ahead of the clock, as the line would bring it.
    std::size_t scripted = 0;
    auto script = [&]() {
        for (; scripted < sent.size() && 50u * scripted < clock->Peek() - start + 1000u; ++scripted) {
            uint32_t at = start + 10 + 50u * static_cast<uint32_t>(scripted);
            scale->Arrive(at, sent[scripted].substr(0, 6));
            scale->Arrive(at + 3, sent[scripted].substr(6));
            scale->Arrive(at + 6, "\r\n");
        }
    };
    int16_t id = OpenComm("SCALE", 2048, 256);
    ASSERT_GE(id, 0);
    kv::host::Capture capture({id});
    std::vector<kv::host::Capture::Line> lines;
    while (lines.size() < sent.size() && clock->Peek() - start < 700000u) {
        script();
        if (!capture.Poll(&lines)) kv::CurrentClock().Idle(1000);
    }
    ASSERT_EQ(lines.size(), sent.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].text, sent[i]) << i;
        // The time a line arrived: its CR came 16 ms after the start, and each line 50 ms after the last.
        ASSERT_NEAR(static_cast<double>(lines[i].ms), 16.0 + 50.0 * static_cast<double>(i), 1.0) << i;
        ASSERT_FALSE(lines[i].cut);
    }
    // Read as the bytes come: the driver's queue never holds more than a line's worth, far from the
    // 1024 bytes at which our XOFF would hold the scale.
    EXPECT_LE(capture.MaxQueued(), 13u);
    EXPECT_TRUE(capture.AnyOpen());
}

TEST_F(CaptureTest, APortThatStreamsFlatOutHoldsUpNeitherASlowPortsLinesNorThePass) {
    // FAST gives bytes as fast as they are read: 4 MiB of 64-byte lines wait on its line from the
    // start. SCALE sends a line every 100 ms. Every tick reading moves the clock a millisecond, so a
    // pass that reads more takes longer. Each slow line comes in the pass during which it arrived,
    // or the next one when it arrived after that pass had read its port.
    auto fast = std::make_shared<kv::comm::ScriptedDevice>();
    kv::comm::RegisterScripted("FAST", fast);
    auto fastLine = [](std::size_t i) {
        char text[64];
        std::snprintf(text, sizeof text, "%061zu!", i);
        return std::string(text);
    };
    constexpr std::size_t kFastLines = 65536;
    std::string stream;
    for (std::size_t i = 0; i < kFastLines; ++i) stream += fastLine(i) + "\r\n";
    fast->Arrive(stream);
    clock->SetStep(1);
    const uint32_t start = clock->Peek();
    constexpr int kSlowLines = 10;
    auto due = [](int i) { return 100u + 100u * static_cast<uint32_t>(i); };
    for (int i = 0; i < kSlowLines; ++i) scale->Arrive(start + due(i), "S" + std::to_string(i) + "\r\n");
    int16_t quick = OpenComm("FAST", 2048, 256);
    int16_t slow = OpenComm("SCALE", 2048, 256);
    ASSERT_GE(quick, 0);
    ASSERT_GE(slow, 0);

    kv::host::Capture capture({quick, slow});
    std::vector<kv::host::Capture::Line> lines;
    std::size_t fastTaken = 0;
    // For each slow line, when the pass before the one that gave it began: the line had not arrived
    // yet then, or it would have come in that pass.
    std::vector<uint32_t> slowTaken;
    uint32_t passBegan = 0;
    uint32_t lastPassBegan = 0;
    while (slowTaken.size() < kSlowLines && clock->Peek() - start < 200000u) {
        lines.clear();
        lastPassBegan = passBegan;
        passBegan = clock->Peek() - start;
        if (!capture.Poll(&lines)) kv::CurrentClock().Idle(1000);
        std::size_t bytes = 0;
        for (const kv::host::Capture::Line& line : lines) {
            bytes += line.text.size() + 2;
            if (line.port == 1) {
                ASSERT_EQ(line.text, "S" + std::to_string(slowTaken.size()));
                slowTaken.push_back(lastPassBegan);
            } else {
                ASSERT_EQ(line.text, fastLine(fastTaken)) << fastTaken;
                ++fastTaken;
            }
        }
        // One pass is a bounded piece of work, and its lines are few, whatever the fast port sends.
        ASSERT_LE(bytes, 2 * kv::host::Capture::kPassBudget + 64);
    }
    ASSERT_EQ(slowTaken.size(), static_cast<std::size_t>(kSlowLines));
    for (int i = 0; i < kSlowLines; ++i) EXPECT_LT(slowTaken[i], due(i)) << "slow line " << i;
    // The fast port was read all along, in its order.
    EXPECT_GT(fastTaken, 1000u);
    kv::comm::RegisterScripted("FAST", nullptr);
}

TEST_F(CaptureTest, APortClosedUnderTheCaptureEndsItWithItsPartialLine) {
    int16_t id = OpenComm("SCALE", 2048, 256);
    ASSERT_GE(id, 0);
    scale->Arrive("1.0\r\n2.");
    kv::host::Capture capture({id});
    std::vector<kv::host::Capture::Line> lines;
    EXPECT_TRUE(capture.Poll(&lines));
    CloseComm(id);
    EXPECT_FALSE(capture.Poll(&lines));
    EXPECT_FALSE(capture.AnyOpen());
    EXPECT_EQ(capture.End(0), kv::host::Capture::PortEnd::Closed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "1.0");
    EXPECT_EQ(lines[1].text, "2.");
    EXPECT_TRUE(lines[1].cut);
}

}  // namespace
