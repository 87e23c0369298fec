// The Calc bridge's captures, as the recorder calls them: every line a port sends, once, in order,
// CR LF as one line end; the part after the last line end at the capture's end; a port the sheet
// closed ends the capture; no capture of a port that is not open. Each test runs in a process of its
// own (ctest), so each starts with the add-in not yet loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "calc/bridge.h"
#include "tests/calc/values.h"

namespace {

using kv::test::Num;
using kv::test::Str;

KvValue Call(const char* function, std::vector<KvValue> args) {
    KvValue result{};
    EXPECT_EQ(kv_calc_call(function, args.data(), static_cast<int32_t>(args.size()), &result), 0) << function;
    return result;
}

struct Taken {
    std::string text;
    double ms;
    bool cut;
};

// Polls until `count` lines wait (the loopback brings bytes back at its line rate), then takes them.
std::vector<Taken> Lines(int32_t handle, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kv_calc_capture_poll(handle) < static_cast<int32_t>(count) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<Taken> lines;
    KvValue line{};
    double ms = -1;
    int32_t cut = -1;
    while (kv_calc_capture_next(handle, &line, &ms, &cut) == 1) {
        EXPECT_EQ(line.kind, KV_STR);
        lines.push_back({std::string(line.text, line.len), ms, cut == 1});
    }
    return lines;
}

class BridgeCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv_calc_set_addin(KORVANE_XLL);
        KvValue open = Call("OpenMode", {Str("LOOP1:9600,n,8,1")});
        ASSERT_EQ(open.kind, KV_INT);
        id = open.num;
    }
    double id = -1;
};

TEST_F(BridgeCaptureTest, EveryLineOnceInOrderWithCrLfAsOneEnd) {
    int32_t capture = kv_calc_capture_open(static_cast<int32_t>(id));
    ASSERT_GE(capture, 0);
    Call("SendCom", {Num(id), Str("21.5\\r\\n21.6\\r\\n\\r\\n21")});
    std::vector<Taken> lines = Lines(capture, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "21.5");
    EXPECT_EQ(lines[1].text, "21.6");
    EXPECT_EQ(lines[2].text, "") << "two line ends in a row are an empty line the device sent";
    EXPECT_FALSE(lines[0].cut);
    EXPECT_LE(lines[0].ms, lines[1].ms);
    // What followed the last line end waits for more, and at the capture's end is a line of its own.
    Call("SendCom", {Num(id), Str(".7\\r")});
    lines = Lines(capture, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "21.7");
    Call("SendCom", {Num(id), Str("\\n22")});  // the LF belongs to the CR before it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Lines(capture, 0).empty());
    kv_calc_capture_finish(capture);
    lines = Lines(capture, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "22");
    EXPECT_TRUE(lines[0].cut);
    int32_t most = -1, now = -1;
    EXPECT_EQ(kv_calc_capture_queued(capture, &most, &now), 1);
    EXPECT_EQ(now, 0) << "the capture read the whole queue";
    EXPECT_GT(most, 0);
    kv_calc_capture_close(capture);
    EXPECT_EQ(kv_calc_capture_poll(capture), -1) << "a closed handle";
    EXPECT_EQ(kv_calc_close(), 1);
}

TEST_F(BridgeCaptureTest, APortTheSheetClosesEndsTheCaptureAfterItsLastLines) {
    int32_t capture = kv_calc_capture_open(static_cast<int32_t>(id));
    ASSERT_GE(capture, 0);
    Call("SendCom", {Num(id), Str("a\\r\\n")});
    ASSERT_EQ(Lines(capture, 1).size(), 1u);
    EXPECT_EQ(Call("CloseCom", {Num(id)}).num, 0);
    EXPECT_EQ(kv_calc_capture_poll(capture), -1);
    kv_calc_capture_close(capture);
    EXPECT_EQ(kv_calc_close(), 1);
}

TEST_F(BridgeCaptureTest, NoCaptureOfAPortThatIsNotOpen) {
    EXPECT_EQ(kv_calc_capture_open(static_cast<int32_t>(id) + 1), -1);
    EXPECT_EQ(kv_calc_capture_open(-1), -1);
    EXPECT_EQ(kv_calc_close(), 1);
    EXPECT_EQ(kv_calc_capture_open(static_cast<int32_t>(id)), -1) << "after the office's end";
}

// A box shown during a call runs the office's event loop on the same thread, and the recorder's
// timer may take its lines from inside it: every capture entry answers there too, none waits for the
// call that the box holds up.
int32_t reentered = -1;
int reentries = 0;

void TakeLinesInsideTheBox(const char*, const char*, uint16_t) {
    ++reentries;
    KvValue line{};
    double ms = 0;
    int32_t cut = 0;
    int32_t most = 0, now = 0;
    kv_calc_capture_poll(reentered);
    kv_calc_capture_next(reentered, &line, &ms, &cut);
    kv_calc_capture_queued(reentered, &most, &now);
    kv_calc_capture_finish(reentered);
    int32_t other = kv_calc_capture_open(0);
    kv_calc_capture_close(other);
}

TEST_F(BridgeCaptureTest, ABoxDuringACallCanTakeTheLinesWithoutWaitingForTheCall) {
    reentered = kv_calc_capture_open(static_cast<int32_t>(id));
    ASSERT_GE(reentered, 0);
    Call("SendCom", {Num(id), Str("21.5\r\n")});
    ASSERT_EQ(Lines(reentered, 1).size(), 1u);
    kv_calc_set_box_handler(TakeLinesInsideTheBox);
    Call("SendCom", {Num(id + 7), Str("x")});  // "Error writing to device 7!": a box, inside the call
    EXPECT_GE(reentries, 1);
    kv_calc_set_box_handler(nullptr);
    kv_calc_capture_close(reentered);
    EXPECT_EQ(kv_calc_close(), 1);
}

}  // namespace
