// The driver's reason in the office's window: the bridge hands it to the box handler's caller with
// the first box after the driver told it, and only with that one; standard error and the box file
// still tell it after the boxes of the call. An add-in that cannot be opened is told in a box of the
// host's own. Each test runs in a process of its own (ctest), so each starts with nothing loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calc/bridge.h"

namespace {

struct Shown {
    std::string caption, text, reason;
    uint16_t style;
};
std::vector<Shown> g_shown;

void Record(const char* caption, const char* text, uint16_t style) {
    g_shown.push_back({caption, text, kv_calc_box_reason(), style});
}

int32_t OpenMode(const std::string& mode) {
    KvValue arg{}, result{};
    arg.kind = KV_STR;
    arg.len = static_cast<uint32_t>(mode.size());
    std::memcpy(arg.text, mode.data(), mode.size());
    kv_calc_call("OpenMode", &arg, 1, &result);
    return result.kind;
}

TEST(BridgeReason, TheReasonGoesWithTheFirstBoxAfterItAndStillFollowsOnStandardError) {
    kv_calc_set_addin(KORVANE_XLL);
    kv_calc_set_box_handler(Record);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenMode("/dev/nosuchtty:9600,n,8,1"), KV_ERR);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_shown.size(), 2u);
    EXPECT_EQ(g_shown[0].caption, "OpenComm");
    EXPECT_EQ(g_shown[0].reason, "/dev/nosuchtty: does not exist");
    EXPECT_EQ(g_shown[1].caption, "Reason for Error");
    EXPECT_EQ(g_shown[1].reason, "");
    EXPECT_STREQ(kv_calc_box_reason(), "");  // outside a box: none
    std::size_t box = err.find("+--[ Reason for Error ]");
    const std::string line = "korvane: /dev/nosuchtty: does not exist";
    std::size_t note = err.find(line);
    ASSERT_NE(note, std::string::npos) << err;
    EXPECT_LT(box, note) << err;
    EXPECT_EQ(err.find("does not exist", note + line.size()), std::string::npos) << "told twice:\n" << err;
    // The next call's boxes carry no reason of this one.
    g_shown.clear();
    EXPECT_EQ(OpenMode("NOSUCH:9600,n,8,1"), KV_ERR);
    ASSERT_FALSE(g_shown.empty());
    EXPECT_EQ(g_shown[0].reason.find("/dev/nosuchtty"), std::string::npos) << g_shown[0].reason;
    EXPECT_EQ(kv_calc_close(), 1);
}

TEST(BridgeReason, AnAddInThatCannotBeOpenedIsToldInABoxOfTheHost) {
    kv_calc_set_addin("/nonexistent/korvane.xll");
    kv_calc_set_box_handler(Record);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenMode("LOOP1:9600,n,8,1"), KV_ERR);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].caption, "Korvane");
    EXPECT_NE(g_shown[0].text.find("cannot load the add-in /nonexistent/korvane.xll"), std::string::npos)
        << g_shown[0].text;
    EXPECT_EQ(g_shown[0].style & 0x70, 0x10);
    EXPECT_NE(err.find("korvane: cannot load the add-in"), std::string::npos) << err;
}

}  // namespace
