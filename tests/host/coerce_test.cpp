// xlCoerce as the add-in asks for it: every kind of source record to each wanted type, a failure
// leaving the result record as it was, and references read from the host's cells.
#include <cmath>
#include <limits>
#include <optional>

#include "host/host.h"
#include "tests/host/records.h"

namespace {

using kv::host::Host;
using kv::host::Value;
using kv::test::Record;

// One conversion to try. The wanted type is also the type the result record must have after a
// success, so a row states only the value it expects.
struct Case {
    const char* what;
    Value source;
    uint16_t wanted;
    std::optional<Value> expected;  // nullopt: the conversion fails
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Halves round away from zero, and the range is checked after rounding: 32767.4 becomes 32767 and
// fits, while 32767.5 becomes 32768 and fails; in the same way -32768.4 fits and -32768.5 does
// not. Texts must be a plain decimal number in full, so blanks, "inf", "nan" and "0x10" are
// refused, though strtod would take them. An empty text is refused too, unlike a missing argument
// or an empty cell, which give 0. The text with a zero byte is built with its length of 4, since a
// plain literal would end at that byte.
const Case kCases[] = {
    // numbers
    {"number to text", Value::Number(123), xltypeStr, Value::Text("123")},
    {"fraction to text", Value::Number(0.5), xltypeStr, Value::Text("0.5")},
    {"third to text, 15 digits", Value::Number(1.0 / 3), xltypeStr, Value::Text("0.333333333333333")},
    {"large to text", Value::Number(1e20), xltypeStr, Value::Text("1E+20")},
    {"minus zero to text", Value::Number(-0.0), xltypeStr, Value::Text("0")},
    {"negative to text", Value::Number(-2.25), xltypeStr, Value::Text("-2.25")},
    {"number to number", Value::Number(-7.75), xltypeNum, Value::Number(-7.75)},
    {"half rounds up", Value::Number(2.5), xltypeInt, Value::Integer(3)},
    {"minus half rounds down", Value::Number(-2.5), xltypeInt, Value::Integer(-3)},
    {"below half rounds down", Value::Number(0.49999), xltypeInt, Value::Integer(0)},
    {"top of range", Value::Number(32767.4), xltypeInt, Value::Integer(32767)},
    {"rounds past the top", Value::Number(32767.5), xltypeInt, std::nullopt},
    {"bottom of range", Value::Number(-32768.4), xltypeInt, Value::Integer(-32768)},
    {"rounds past the bottom", Value::Number(-32768.5), xltypeInt, std::nullopt},
    {"far out of range", Value::Number(1e10), xltypeInt, std::nullopt},
    {"nan to text", Value::Number(kNaN), xltypeStr, std::nullopt},
    {"nan to number", Value::Number(kNaN), xltypeNum, std::nullopt},
    {"nan to integer", Value::Number(kNaN), xltypeInt, std::nullopt},
    {"infinity to text", Value::Number(kInf), xltypeStr, std::nullopt},
    {"infinity to integer", Value::Number(-kInf), xltypeInt, std::nullopt},
    // texts
    {"text to number", Value::Text("12.5"), xltypeNum, Value::Number(12.5)},
    {"text to integer rounds", Value::Text("12.5"), xltypeInt, Value::Integer(13)},
    {"text with exponent", Value::Text("1E3"), xltypeNum, Value::Number(1000)},
    {"text with plus", Value::Text("+7"), xltypeInt, Value::Integer(7)},
    {"text out of integer range", Value::Text("40000"), xltypeInt, std::nullopt},
    {"leading blank refused", Value::Text(" 12"), xltypeNum, std::nullopt},
    {"trailing blank refused", Value::Text("12 "), xltypeNum, std::nullopt},
    {"empty text is no number", Value::Text(""), xltypeNum, std::nullopt},
    {"word is no number", Value::Text("COM1"), xltypeInt, std::nullopt},
    {"inf is no number", Value::Text("inf"), xltypeNum, std::nullopt},
    {"nan is no number", Value::Text("nan"), xltypeNum, std::nullopt},
    {"hex is no number", Value::Text("0x10"), xltypeNum, std::nullopt},
    {"beyond a double", Value::Text("1e400"), xltypeNum, std::nullopt},
    {"decimal comma refused", Value::Text("1,5"), xltypeNum, std::nullopt},
    {"text to text", Value::Text("COM1:9600,n,8,1"), xltypeStr, Value::Text("COM1:9600,n,8,1")},
    {"every byte kept", Value::Text(std::string("a\0\r\xff", 4)), xltypeStr,
     Value::Text(std::string("a\0\r\xff", 4))},
    {"longest text", Value::Text(std::string(255, 'x')), xltypeStr, Value::Text(std::string(255, 'x'))},
    // integers
    {"integer to number", Value::Integer(-42), xltypeNum, Value::Number(-42)},
    {"integer to text", Value::Integer(-32768), xltypeStr, Value::Text("-32768")},
    {"integer to integer", Value::Integer(32767), xltypeInt, Value::Integer(32767)},
    // booleans
    {"true to number", Value::Boolean(true), xltypeNum, Value::Number(1)},
    {"false to integer", Value::Boolean(false), xltypeInt, Value::Integer(0)},
    {"true to text", Value::Boolean(true), xltypeStr, Value::Text("TRUE")},
    {"false to text", Value::Boolean(false), xltypeStr, Value::Text("FALSE")},
    // errors never convert
    {"error to text", Value::Error(xlerrValue), xltypeStr, std::nullopt},
    {"error to number", Value::Error(xlerrNA), xltypeNum, std::nullopt},
    {"error to integer", Value::Error(xlerrDiv0), xltypeInt, std::nullopt},
    // a missing argument and an empty cell convert alike
    {"missing to number", Value::Missing(), xltypeNum, Value::Number(0)},
    {"missing to integer", Value::Missing(), xltypeInt, Value::Integer(0)},
    {"missing to text", Value::Missing(), xltypeStr, Value::Text("")},
    {"empty to number", Value::Nil(), xltypeNum, Value::Number(0)},
    {"empty to integer", Value::Nil(), xltypeInt, Value::Integer(0)},
    {"empty to text", Value::Nil(), xltypeStr, Value::Text("")},
};

// Checks one conversion: the value and type written, or, on failure, the failure code and not one
// byte of the result record changed. A text comes from the ledger and goes back to it.
void ExpectCoercion(Host& host, Record source, uint16_t wanted, const std::optional<Value>& expected) {
    XLOPER result = kv::test::Untouched();
    // A copy of the whole record, so that a failure can be checked byte by byte and not just by
    // its type field.
    const XLOPER before = result;
    int16_t code = kv::test::CoerceInto(&result, source, wanted);
    if (!expected) {
        EXPECT_EQ(code, xlretFailed);
        EXPECT_TRUE(kv::test::SameBytes(result, before)) << "a failed conversion wrote into the result";
        // A failed conversion to text must not leave a buffer behind that nobody would hand back.
        EXPECT_EQ(host.TextsOutstanding(), 0u);
        return;
    }
    // Stop here on failure, since the checks that follow read the result and may free its text.
    ASSERT_EQ(code, xlretSuccess);
    ASSERT_EQ(result.xltype, wanted);
    // The value has to be read before FreeText, because a text result points into a buffer the
    // host owns.
    EXPECT_EQ(kv::test::ValueOf(result), *expected);
    // Only a text holds host memory. Numbers and integers live in the record itself, so for them
    // the count stays at 0 throughout.
    if (wanted == xltypeStr) {
        EXPECT_EQ(host.TextsOutstanding(), 1u);
        EXPECT_EQ(kv::test::FreeText(&result), xlretSuccess);
    }
    EXPECT_EQ(host.TextsOutstanding(), 0u);
    // The host counts hand-backs it could not match to a text of its own; the one made above must
    // not be among them.
    EXPECT_EQ(host.BadFrees(), 0u);
}

TEST(CoerceTest, EverySourceToEveryWantedType) {
    // One host serves the whole table, so a text left over from one row also upsets the count in
    // the rows after it; the first row reported is the one to look at.
    Host host;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each row gets a new source record, so no conversion can depend on what an earlier one
        // left in it.
        ExpectCoercion(host, Record(c.source), c.wanted, c.expected);
    }
}

// A reference is read from the host's cells first and the cell's value converted; a cell nothing
// was written to converts as an empty cell does.
TEST(CoerceTest, ReferencesReadTheCellThenConvert) {
    Host host;
    // The three cells are named in different styles, plain, with dollar signs and in lower case,
    // and all must reach the cell that the row and column numbers below point at.
    host.SetCell("B2", Value::Text("7.5"));
    host.SetCell("$C$1", Value::Error(xlerrNA));
    host.SetCell("a3", Value::Boolean(true));
    // Rows and columns count from zero: "B2" is row 1, column 1; "$C$1" is row 0, column 2; "a3"
    // is row 2, column 0. Row 9, column 9 is never written. The first case takes two steps, from
    // the text "7.5" to the number 7.5 and then, rounded, to the integer 8.
    struct RefCase {
        const char* what;
        uint16_t row, col, wanted;
        std::optional<Value> expected;
    } cases[] = {
        {"text cell to integer", 1, 1, xltypeInt, Value::Integer(8)},
        {"text cell to text", 1, 1, xltypeStr, Value::Text("7.5")},
        {"error cell", 0, 2, xltypeNum, std::nullopt},
        {"boolean cell to text", 2, 0, xltypeStr, Value::Text("TRUE")},
        {"empty cell to number", 9, 9, xltypeNum, Value::Number(0)},
        {"empty cell to text", 9, 9, xltypeStr, Value::Text("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectCoercion(host, Record::Ref(c.row, c.col), c.wanted, c.expected);
    }
    // The cell as it is at the time of the call, not as it was.
    host.SetCell("B2", Value::Number(-3));
    ExpectCoercion(host, Record::Ref(1, 1), xltypeStr, Value::Text("-3"));
    // After clearing, the same reference that just gave "-3" converts as an empty cell, so no old
    // value is kept for it.
    host.ClearCells();
    ExpectCoercion(host, Record::Ref(1, 1), xltypeStr, Value::Text(""));
}

// The return codes differ by cause: a well-formed request for a type that cannot be a target
// fails, a bad record is an invalid operand, and a wrong number of arguments has a code of its
// own.
TEST(CoerceTest, MalformedRequestsWriteNothing) {
    Host host;
    XLOPER result = kv::test::Untouched();
    const XLOPER before = result;
    Record number(Value::Number(1));
    Record boolType = Record::Type(xltypeBool);
    EXPECT_EQ(XlCallList(xlCoerce, &result, 2, number.ptr(), boolType.ptr()), xlretFailed)
        << "no such target";
    // The value in this record is a valid type code, but it is held as a floating-point number, so
    // the record is refused for its kind and not for its value.
    Record numberType(Value::Number(xltypeStr));
    EXPECT_EQ(XlCallList(xlCoerce, &result, 2, number.ptr(), numberType.ptr()), xlretInvXloper)
        << "the wanted type comes in an integer record";
    Record strType = Record::Type(xltypeStr);
    // The wanted type is left out here, so the count is 1 and the host must not look for a second
    // argument.
    EXPECT_EQ(XlCallList(xlCoerce, &result, 1, number.ptr()), xlretInvCount);
    Record nullText;
    nullText.x.xltype = xltypeStr;
    // A text record starts with a length byte at this pointer, so the host has to refuse a null
    // pointer before it reads the length.
    nullText.x.val.str = nullptr;
    EXPECT_EQ(XlCallList(xlCoerce, &result, 2, nullText.ptr(), strType.ptr()), xlretInvXloper);
    Record unknown;
    unknown.x.xltype = 0x0040;
    EXPECT_EQ(XlCallList(xlCoerce, &result, 2, unknown.ptr(), strType.ptr()), xlretInvXloper);
    // One comparison at the end covers all five calls, because they share the same result record
    // and none may write to it.
    EXPECT_TRUE(kv::test::SameBytes(result, before));
    EXPECT_EQ(host.TextsOutstanding(), 0u);
}

// The texts the host hands out are its own buffers of exactly length + 1 bytes: each coercion gives
// a new one, even of the same text, and each must come back on its own.
TEST(CoerceTest, EachTextIsItsOwnHostBuffer) {
    Host host;
    Record source(Value::Text("abc"));
    // These records are left unset on purpose of no check: the conversions fill them, and the
    // assertions end the test before the pointers are read if one fails.
    XLOPER first, second;
    ASSERT_EQ(kv::test::CoerceInto(&first, source, xltypeStr), xlretSuccess);
    ASSERT_EQ(kv::test::CoerceInto(&second, source, xltypeStr), xlretSuccess);
    // Equal contents must not lead to a shared buffer: if both records held the same pointer, the
    // second FreeText would hand back a text already returned.
    EXPECT_NE(first.val.str, second.val.str);
    EXPECT_NE(first.val.str, source.text) << "the add-in's own buffer is not handed out";
    // The ledger counts buffers, not distinct texts, so two copies of "abc" are two entries, and
    // each FreeText takes away one.
    EXPECT_EQ(host.TextsOutstanding(), 2u);
    kv::test::FreeText(&first);
    kv::test::FreeText(&second);
    EXPECT_EQ(host.TextsOutstanding(), 0u);
}

}  // namespace
