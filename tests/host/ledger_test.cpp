// The host's ledger: texts handed out and never handed back, handed back twice or never handed out,
// and result blocks left allocated, each named in the report.
#include <algorithm>

#include "host/host.h"
#include "platform/memory.h"
#include "tests/host/records.h"

namespace {

using kv::host::Host;
using kv::host::Value;
using kv::test::Record;

// True if one line contains the part. An empty list gives false, so a "not mentioned" check also
// passes on an empty report.
bool Mentions(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Asks for a text through xlCoerce, so the returned record points at a text on the host's ledger.
// Copying the record copies the pointer alone; the text is still one entry and wants one FreeText.
XLOPER CoercedText(const std::string& text) {
    XLOPER out;
    EXPECT_EQ(kv::test::CoerceInto(&out, Record(Value::Text(text)), xltypeStr), xlretSuccess);
    return out;
}

TEST(LedgerTest, ATextNeverHandedBackIsReportedWithItsContent) {
    Host host;
    XLOPER first = CoercedText("COM1:9600");
    XLOPER second = CoercedText("second\r");
    EXPECT_EQ(host.TextsOutstanding(), 2u);
    auto report = host.Report();
    // ASSERT, because the checks below index both entries.
    ASSERT_EQ(report.size(), 2u);
    EXPECT_NE(report[0].find("COM1:9600"), std::string::npos) << report[0];
    EXPECT_NE(report[0].find("xlCoerce"), std::string::npos) << "it says who handed it out";
    // The pattern is the four visible characters \x0D, not a carriage return.
    EXPECT_NE(report[1].find("second\\x0D"), std::string::npos) << "control bytes are shown: " << report[1];

    kv::test::FreeText(&first);
    EXPECT_EQ(host.TextsOutstanding(), 1u);
    EXPECT_FALSE(Mentions(host.Report(), "COM1:9600"));
    kv::test::FreeText(&second);
    EXPECT_EQ(host.Report(), std::vector<std::string>{});
}

TEST(LedgerTest, ATextHandedBackTwiceIsABadFree) {
    Host host;
    // Turned on before the first call, since the end of the test reads the log.
    host.RecordCalls(true);
    XLOPER text = CoercedText("twice");
    EXPECT_EQ(kv::test::FreeText(&text), xlretSuccess);
    EXPECT_EQ(host.BadFrees(), 0u);
    kv::test::FreeText(&text);  // the host must not even read the text it no longer holds
    EXPECT_EQ(host.TextsOutstanding(), 0u);
    EXPECT_EQ(host.BadFrees(), 1u);
    auto report = host.Report();
    // No text is outstanding by now, so the single line is the bad free.
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].find("xlFree"), std::string::npos) << report[0];
    // The call log shows what was handed back, without reading the freed text.
    ASSERT_FALSE(host.Calls().empty());
    // A fixed placeholder is logged. Seeing "twice" here would mean the host had followed a
    // pointer it had already released.
    EXPECT_EQ(host.Calls().back().args, std::vector<Value>{Value::Text("text:not-handed-out")});
}

TEST(LedgerTest, ATextTheHostNeverHandedOutIsABadFreeAndLeftAlone) {
    Host host;
    // This text lives in the record's own array, so the ledger has no entry for its address.
    Record own(Value::Text("mine"));
    kv::test::FreeText(own.ptr());
    EXPECT_EQ(host.BadFrees(), 1u);
    // Byte 0 is the length, 4, and the characters follow it, so this fails if the host changed
    // either.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(own.text + 1), own.text[0]), "mine");
}

TEST(LedgerTest, FreeingARecordWithoutTextDoesNothing) {
    Host host;
    for (Value v :
         {Value::Integer(3), Value::Number(2), Value::Error(xlerrValue), Value::Nil(), Value::Missing()}) {
        Record r(v);
        EXPECT_EQ(kv::test::FreeText(r.ptr()), xlretSuccess);
    }
    // A coerced integer or number holds nothing to hand back.
    XLOPER n;
    ASSERT_EQ(kv::test::CoerceInto(&n, Record(Value::Text("12")), xltypeInt), xlretSuccess);
    kv::test::FreeText(&n);
    EXPECT_EQ(host.BadFrees(), 0u);
    EXPECT_EQ(host.Report(), std::vector<std::string>{});
}

TEST(LedgerTest, SeveralRecordsInOneFreeEachComeBack) {
    Host host;
    XLOPER a = CoercedText("a");
    XLOPER b = CoercedText("b");
    Record number(Value::Number(1));
    // The number in the middle must neither count as a bad free nor keep the host from reaching b.
    EXPECT_EQ(XlCallList(xlFree, nullptr, 3, &a, number.ptr(), &b), xlretSuccess);
    EXPECT_EQ(host.TextsOutstanding(), 0u);
    EXPECT_EQ(host.BadFrees(), 0u);
}

TEST(LedgerTest, ResultBlocksNeverFreedAreReported) {
    Host host;
    // The count comes from the memory layer, not from this Host, so a block left by an earlier
    // test would upset the totals below.
    ASSERT_EQ(kv::memory::BlocksOutstanding(), 0u);
    HGLOBAL one = GlobalAlloc(GMEM_MOVEABLE, 8);
    HGLOBAL two = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_EQ(host.Report(), std::vector<std::string>{"2 result blocks never freed"});
    GlobalFree(one);
    EXPECT_EQ(host.Report(), std::vector<std::string>{"1 result block never freed"});
    GlobalFree(two);
    EXPECT_EQ(host.Report(), std::vector<std::string>{});
}

}  // namespace
