// Message boxes go to the presenter of their owner window, else to the default presenter, else to
// stderr; none is lost and none deadlocks when a presenter shows another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/user.h"

namespace {

// One entry per call of a recording presenter, with `by` naming the presenter that got the box.
// The defaulted equality compares every field, so a test can check order, number and content of
// the boxes with one vector comparison.
struct Shown {
    std::string by;
    HWND owner;
    std::string caption;
    std::string text;
    uint16_t style;
    bool operator==(const Shown&) const = default;
};

class MessageBoxTest : public ::testing::Test {
protected:
    // Registrations are made through free functions and outlast the fixture, while the recorders
    // hold its `this`. Taking them out here keeps a later test's box from reaching a destroyed
    // `shown`.
    void TearDown() override {
        kv::RegisterWindow(0x1234, nullptr);
        kv::RegisterWindow(0x4321, nullptr);
        kv::SetDefaultPresenter(nullptr);
    }
    kv::Presenter Recorder(const std::string& by) {
        // `by` is captured by value because callers pass a temporary.
        return [this, by](const kv::Box& box) { shown.push_back({by, box.owner, box.caption, box.text, box.style}); };
    }
    std::vector<Shown> shown;
};

TEST_F(MessageBoxTest, EachBoxGoesToItsOwnersPresenterOrTheDefault) {
    kv::RegisterWindow(0x1234, Recorder("host"));
    kv::RegisterWindow(0x4321, Recorder("other"));
    kv::SetDefaultPresenter(Recorder("default"));

    EXPECT_EQ(MessageBox(0x1234, "Timeout Writing to device!", "SendCom Error!", MB_OK), IDOK);
    EXPECT_EQ(MessageBox(0x4321, "b", "B", MB_ICONEXCLAMATION), IDOK);
    EXPECT_EQ(MessageBox(0, "no owner", "C", MB_OK), IDOK);
    EXPECT_EQ(MessageBox(0x7777, "unknown owner", "D", MB_OK), IDOK);
    // A null presenter removes the registration, so the next box for 0x4321 falls through to the
    // default.
    kv::RegisterWindow(0x4321, nullptr);
    EXPECT_EQ(MessageBox(0x4321, "after removal", "E", MB_OK), IDOK);
    // Null text and caption reach the presenter as empty strings.
    EXPECT_EQ(MessageBox(0x1234, nullptr, nullptr, MB_OK), IDOK);

    const std::vector<Shown> expected = {
        {"host", 0x1234, "SendCom Error!", "Timeout Writing to device!", MB_OK},
        {"other", 0x4321, "B", "b", MB_ICONEXCLAMATION},
        {"default", 0, "C", "no owner", MB_OK},
        {"default", 0x7777, "D", "unknown owner", MB_OK},
        {"default", 0x4321, "E", "after removal", MB_OK},
        {"host", 0x1234, "", "", MB_OK},
    };
    EXPECT_EQ(shown, expected);
}

TEST_F(MessageBoxTest, WindowZeroCannotTakeTheDefaultsPlace) {
    kv::RegisterWindow(0, Recorder("zero"));
    kv::SetDefaultPresenter(Recorder("default"));
    MessageBox(0, "t", "c", MB_OK);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].by, "default");
}

TEST_F(MessageBoxTest, APresenterMayShowAnotherBox) {
    kv::SetDefaultPresenter(Recorder("default"));
    kv::RegisterWindow(0x1234, [this](const kv::Box& box) {
        shown.push_back({"host", box.owner, box.caption, box.text, box.style});
        // The outer box is recorded before this call, so it is shown[0] and the nested one
        // shown[1]. Owner 0 sends the nested box to the default presenter; owner 0x1234 would call
        // this lambda again without end.
        MessageBox(0, ("about " + box.caption).c_str(), "nested", MB_OK);
    });
    MessageBox(0x1234, "t", "outer", MB_OK);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, "about outer");
}

TEST_F(MessageBoxTest, WithNobodyToShowItTheBoxIsPrintedUnderItsCaption) {
    testing::internal::CaptureStderr();
    // This test registers no presenter, so the box goes to stderr and still answers IDOK. The line
    // break in the text starts a new row with its own bar.
    EXPECT_EQ(MessageBox(0, "Cannot open Communications to: X\nsecond line", "OpenComm", MB_ICONEXCLAMATION),
              IDOK);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "+-- OpenComm --\n| Cannot open Communications to: X\n| second line\n+--\n");
}

}  // namespace
