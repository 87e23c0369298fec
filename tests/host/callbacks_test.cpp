// The call-backs a host answers without any add-in loaded: the call log, the main window and its
// boxes, alerts, registrations refused, names, unknown functions, and which host answers.
#include "host/host.h"
#include "platform/user.h"
#include "tests/host/records.h"

namespace {

using kv::host::Host;
using kv::host::HostCall;
using kv::host::Value;
using kv::test::Record;

// One call is made with a null result pointer and one with a real one, because the log also
// records whether the caller asked for a result.
TEST(CallbackTest, EveryCallIsLoggedWithItsArgumentsDecoded) {
    Host host;
    host.RecordCalls(true);
    // An empty presenter keeps the alert off stderr, where a host without a presenter prints it.
    host.SetAlertPresenter([](const kv::host::Alert&) {});
    Record text(Value::Text("Hello"));
    Record integer(Value::Integer(2));
    // Row and column count from zero, so row 2, column 1 is logged as "ref:B3".
    Record ref = Record::Ref(2, 1);
    Record missing(Value::Missing());
    Record odd;
    // A type the host has no value for is logged by its code, here as "type:0x0040", rather than
    // dropped, so the argument count in the log stays true.
    odd.x.xltype = 0x0040;
    XLOPER result = kv::test::Untouched();
    XlCallList(xlcAlert, nullptr, 2, text.ptr(), integer.ptr());
    // The function number is one the host does not know, yet the call is logged with its three
    // arguments.
    XlCallList(0x1234, &result, 3, ref.ptr(), missing.ptr(), odd.ptr());
    ASSERT_EQ(host.Calls().size(), 2u);
    // These references point into the host's log, so they are not to be used once ClearCalls has
    // emptied it.
    const HostCall& alert = host.Calls()[0];
    EXPECT_EQ(alert.function, xlcAlert);
    EXPECT_FALSE(alert.withResult);
    EXPECT_EQ(alert.args, (std::vector<Value>{Value::Text("Hello"), Value::Integer(2)}));
    const HostCall& other = host.Calls()[1];
    EXPECT_EQ(other.function, 0x1234);
    EXPECT_TRUE(other.withResult);
    EXPECT_EQ(other.args,
              (std::vector<Value>{Value::Text("ref:B3"), Value::Missing(), Value::Text("type:0x0040")}));
    host.ClearCalls();
    EXPECT_TRUE(host.Calls().empty());
}

TEST(CallbackTest, UnknownFunctionsAreRefusedAndWriteNothing) {
    Host host;
    XLOPER result = kv::test::Untouched();
    // The copy is taken before the calls so that the byte comparison afterwards shows any write
    // into the record, even one that leaves its type alone.
    const XLOPER before = result;
    for (int16_t f : {int16_t{0x4001}, int16_t{0}, int16_t{150}, int16_t{-1}}) {
        EXPECT_EQ(XlCallList(f, &result, 0), xlretInvXlfn) << f;
    }
    EXPECT_TRUE(kv::test::SameBytes(result, before));
}

TEST(CallbackTest, TheMainWindowOwnsItsBoxes) {
    Host host;
    std::vector<std::string> shown;
    host.SetBoxPresenter(
        [&](uint16_t owner, const std::string& caption, const std::string& text, uint16_t style) {
            // The four values are joined into one string, so a single comparison checks owner,
            // caption, text and style together.
            shown.push_back(std::to_string(owner) + "|" + caption + "|" + text + "|" + std::to_string(style));
        });
    XLOPER window = kv::test::Untouched();
    ASSERT_EQ(XlCallList(xlGetHwnd, &window, 0), xlretSuccess);
    ASSERT_EQ(window.xltype, xltypeInt);
    // The record holds the window as a signed 16-bit integer; the cast brings it back to the
    // unsigned form that Window() and the box presenter use.
    uint16_t hwnd = static_cast<uint16_t>(window.val.w);
    EXPECT_NE(hwnd, 0);
    EXPECT_EQ(hwnd, host.Window());
    // MessageBox takes the text before the caption, while the presenter receives the caption
    // first. MB_ICONEXCLAMATION is 0x30, hence the 48 in the expected string.
    MessageBox(hwnd, "Device not found", "OpenComm", MB_ICONEXCLAMATION);
    EXPECT_EQ(shown, std::vector<std::string>{std::to_string(hwnd) + "|OpenComm|Device not found|48"});

    // Without a presenter of its own the host prints the box, framed under its caption.
    host.SetBoxPresenter(nullptr);
    testing::internal::CaptureStderr();
    MessageBox(hwnd, "line one\nline two", "Reason for Error", 0);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Reason for Error"), std::string::npos) << printed;
    EXPECT_LT(printed.find("Reason for Error"), printed.find("line one")) << printed;
    EXPECT_NE(printed.find("line two"), std::string::npos) << printed;
}

TEST(CallbackTest, AlertsAreShownAndRecorded) {
    Host host;
    std::vector<kv::host::Alert> shown;
    host.SetAlertPresenter([&](const kv::host::Alert& a) { shown.push_back(a); });
    // The same text record serves all three alerts; only the type argument differs: an integer 2,
    // a number 3, and none at all, which gives 2.
    Record text(Value::Text("Thank you\nfor using"));
    Record two(Value::Integer(2));
    Record three(Value::Number(3));
    EXPECT_EQ(XlCallList(xlcAlert, nullptr, 2, text.ptr(), two.ptr()), xlretSuccess);
    EXPECT_EQ(XlCallList(xlcAlert, nullptr, 2, text.ptr(), three.ptr()), xlretSuccess);
    EXPECT_EQ(XlCallList(xlcAlert, nullptr, 1, text.ptr()), xlretSuccess);
    ASSERT_EQ(host.Alerts().size(), 3u);
    EXPECT_EQ(host.Alerts()[0].text, "Thank you\nfor using");
    EXPECT_EQ(host.Alerts()[0].type, 2);
    EXPECT_EQ(host.Alerts()[1].type, 3);
    EXPECT_EQ(host.Alerts()[2].type, 2) << "information unless told otherwise";
    EXPECT_EQ(shown.size(), 3u);
    // A message that is not a text shows nothing.
    Record number(Value::Number(1));
    EXPECT_NE(XlCallList(xlcAlert, nullptr, 2, number.ptr(), two.ptr()), xlretSuccess);
    // The refused call left the list at its three entries, so a failed alert is not recorded
    // either.
    EXPECT_EQ(host.Alerts().size(), 3u);

    // Removing the presenter brings back printing to stderr, which the capture below picks up.
    host.SetAlertPresenter(nullptr);
    testing::internal::CaptureStderr();
    XlCallList(xlcAlert, nullptr, 2, text.ptr(), two.ptr());
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("for using"), std::string::npos) << printed;
}

TEST(CallbackTest, WithoutAModuleThereIsNoNameAndNoRegistration) {
    Host host;
    XLOPER result = kv::test::Untouched();
    const XLOPER before = result;
    // The name asked for is that of the loaded add-in; with none loaded the call fails and leaves
    // the result record alone.
    EXPECT_EQ(XlCallList(xlGetName, &result, 0), xlretFailed);
    EXPECT_TRUE(kv::test::SameBytes(result, before));

    // The order is the one xlfRegister expects: module path, procedure, type text, function text,
    // argument text, macro type, category and shortcut. The checks further down follow these
    // positions one by one.
    Record texts[8] = {Record(Value::Text("/nowhere/korvane.xll")),
                       Record(Value::Text("OpenMode")),
                       Record(Value::Text("RR")),
                       Record(Value::Text("OpenMode")),
                       Record(Value::Text("ModeString")),
                       Record(Value::Text("1")),
                       Record(Value::Text("RS232 Communication")),
                       Record(Value::Text(""))};
    // The return code and the result say different things: the call itself succeeds, and the
    // refusal is told by the error value in the result record.
    EXPECT_EQ(XlCallList(xlfRegister, &result, 8, texts[0].ptr(), texts[1].ptr(), texts[2].ptr(),
                         texts[3].ptr(), texts[4].ptr(), texts[5].ptr(), texts[6].ptr(), texts[7].ptr()),
              xlretSuccess);
    EXPECT_EQ(kv::test::ValueOf(result), Value::Error(xlerrValue));
    // A refused registration is still listed, with every text it came with, but its id is 0 and
    // its name does not become callable.
    ASSERT_EQ(host.Registrations().size(), 1u);
    const auto& r = host.Registrations()[0];
    EXPECT_EQ(r.dll, "/nowhere/korvane.xll");
    EXPECT_EQ(r.procedure, "OpenMode");
    EXPECT_EQ(r.typeText, "RR");
    EXPECT_EQ(r.functionText, "OpenMode");
    EXPECT_EQ(r.argumentText, "ModeString");
    EXPECT_EQ(r.macroType, "1");
    EXPECT_EQ(r.category, "RS232 Communication");
    EXPECT_EQ(r.shortcut, "");
    EXPECT_EQ(r.id, 0) << "refused";
    EXPECT_FALSE(host.IsRegistered("OpenMode"));
    EXPECT_TRUE(host.Call("OpenMode", {Value::Text("LOOP1")}).IsError(xlerrName));
    EXPECT_EQ(host.TextsOutstanding(), 0u) << "an error result is no text to hand back";

    // Removing a name that is not there is harmless.
    EXPECT_EQ(XlCallList(xlfSetName, nullptr, 1, texts[3].ptr()), xlretSuccess);
}

TEST(CallbackTest, TheNewestHostAnswersWhileItLives) {
    // Declared outside the block because it is used again after both hosts are gone.
    XLOPER window;
    {
        Host outer;
        outer.RecordCalls(true);
        outer.SetAlertPresenter([](const kv::host::Alert&) {});
        Record text(Value::Text("to outer"));
        {
            Host inner;
            inner.RecordCalls(true);
            inner.SetAlertPresenter([](const kv::host::Alert&) {});
            XlCallList(xlcAlert, nullptr, 1, text.ptr());
            // Both logs are checked, so a call that reached the two hosts at once would fail here.
            EXPECT_EQ(inner.Calls().size(), 1u);
            EXPECT_TRUE(outer.Calls().empty());
        }
        XlCallList(xlcAlert, nullptr, 1, text.ptr());
        EXPECT_EQ(outer.Calls().size(), 1u) << "the older host answers again when the newer goes";
        // The window request succeeds while the outer host lives, so the same request failing
        // after the block can only be due to the host's end.
        ASSERT_EQ(XlCallList(xlGetHwnd, &window, 0), xlretSuccess);
    }
    EXPECT_EQ(XlCallList(xlGetHwnd, &window, 0), xlretFailed) << "no host, no answer";
}

}  // namespace
