// The two shared settings through the host: SetEOLChar's reading of a terminator text, and
// ComTimeOut's report of the timeout before each change.
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::Arg;
using kv::host::Value;

class TextSettingsTest : public kv::test::AddinTest {};

// Each case starts from the terminator ';' (59), so "unchanged" is visible.
struct TerminatorCase {
    std::string text;
    int16_t terminator;
};

TEST_F(TextSettingsTest, SetEOLCharReadsTheFirstCharacterOrItsEscape) {
    const TerminatorCase cases[] = {
        {"\\r", 13},   {"\\R", 13},    {"\\x0d", 13},  {"\\x0D", 13}, {"\\xd", 13},
        {"\\n", 10},   {"\\a", 7},     {"\\B", 8},     {"\\f", 12},   {"\\T", 9},
        {"\\v", 11},   {"\\x0d1", 0},  {"\\x41z", 4},  {"\\x4g", 4},  {"\\x4", 4},
        {"\\x", 59},   {"\\xg", 59},   {"\\X", 59},    {"\\q", 113},  {"\\Q", 81},
        {"\\\\", 92},  {"\\", 92},     {"abc", 97},    {"\\xe9", -23}, {"\\xff", -1},
        {"\\x7F", 127}, {"\xe9", -23}, {"\\\xe9", -23}, {"\\0", 48},  {"", 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("SetEOLChar(\"" + c.text + "\")");
        ASSERT_EQ(Call("SetEOLChar", {Value::Text(";")}), Value::Integer(59));
        EXPECT_EQ(Call("SetEOLChar", {Value::Text(c.text)}), Value::Integer(c.terminator));
        // The empty text names no character, so it reports the terminator now in force.
        EXPECT_EQ(Call("SetEOLChar", {Value::Text("")}), Value::Integer(c.terminator));
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextSettingsTest, SetEOLCharRefusesWhatDoesNotArriveAsText) {
    host.SetCell("A1", Value::Text("\\r"));
    const std::vector<Arg> refused = {
        Value::Number(13), Value::Integer(13), Value::Boolean(true), Value::Error(xlerrNA),
        Value::Missing(),  Arg::Ref("A1"),
    };
    ASSERT_EQ(Call("SetEOLChar", {Value::Text(";")}), Value::Integer(59));
    for (const Arg& arg : refused) {
        SCOPED_TRACE(arg.ref.empty() ? kv::host::Display(arg.value) : "reference " + arg.ref);
        EXPECT_TRUE(Call("SetEOLChar", {arg}).IsError(xlerrValue));
        EXPECT_EQ(Call("SetEOLChar", {Value::Text("")}), Value::Integer(59)) << "the terminator changed";
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TextSettingsTest, SetEOLCharAtLoadIsLineFeed) {
    EXPECT_EQ(Call("SetEOLChar", {Value::Text("")}), Value::Integer(10));
}

// Each call returns the timeout in force before it; the next call shows what it set.
TEST_F(TextSettingsTest, ComTimeOutReportsTheTimeoutBeforeEachCall) {
    host.SetCell("B1", Value::Number(751));
    struct Step {
        Arg milliSec;
        double before;
    };
    const double two32 = std::ldexp(1.0, 32);
    const double two63 = std::ldexp(1.0, 63);
    const double below63 = std::nextafter(two63, 0.0);  // 2^63 - 1024: its low 32 bits are 2^32 - 1024
    const Step history[] = {
        {Value::Number(0), 2000},          // at load, and 0 only reports
        {Value::Number(500), 2000},
        {Value::Number(0), 500},
        {Value::Number(-3), 500},          // zero or less changes nothing
        {Value::Number(1.9), 500},         // truncated toward zero
        {Value::Number(0.4), 1},
        {Value::Number(250.9), 0},         // 0.4 set a timeout of zero
        {Value::Number(two32), 250},       // low 32 bits of 2^32: zero
        {Value::Number(two32 + 1), 0},
        {Value::Text("750"), 1},           // the host converts a text of digits
        {Arg::Ref("B1"), 750},             // and a cell that holds a number
        {Value::Text("soon"), 751},        // no number to be had: nothing changes
        {Value::Number(two63), 751},       // no 64-bit whole form: nothing changes
        {Value::Number(1e300), 751},
        {Value::Number(below63), 751},
        {Value::Number(4294967295.0), two32 - 1024},  // the timeout before, read as unsigned
        {Value::Number(0), 4294967295.0},
    };
    for (const Step& step : history) {
        SCOPED_TRACE(step.milliSec.ref.empty() ? kv::host::Display(step.milliSec.value) : step.milliSec.ref);
        EXPECT_EQ(Call("ComTimeOut", {step.milliSec}), Value::Number(step.before));
    }
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
