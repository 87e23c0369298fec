// How the host writes and reads values: the general number format, numbers read from texts, cell
// names, error texts and the display form.
#include "host/values.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "host/host.h"

namespace {

using kv::host::Value;

// Digits are rounded to fifteen before the form is chosen: 999999999999999.9 becomes 1E+15,
// although the number itself is below that limit. 0.1 + 0.2 is slightly over 0.3 as a double, and
// the rounding hides it. The exponent form starts at 1E+15 and, among small numbers, somewhere
// below 0.0001; its exponent has at least two digits.
TEST(FormatGeneralTest, FifteenSignificantDigitsNoTrailingZeros) {
    struct {
        double number;
        const char* text;
    } cases[] = {
        {123, "123"},
        {0.5, "0.5"},
        {-1.5, "-1.5"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
        {-0.0, "0"},
        {0, "0"},
        {100000000000000, "100000000000000"},
        {1e15, "1E+15"},
        {123456789012345678.0, "1.23456789012346E+17"},
        {1e20, "1E+20"},
        {-2.5e-7, "-2.5E-07"},
        {0.0001, "0.0001"},
        {0.00001, "1E-05"},
        {999999999999999.9, "1E+15"},
        {1.7976931348623157e308, "1.79769313486232E+308"},
        {32767, "32767"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::host::FormatGeneral(c.number), c.text) << "for " << c.text;
    }
    // Neither value has digits to print, so both take the error text.
    EXPECT_EQ(kv::host::FormatGeneral(std::numeric_limits<double>::quiet_NaN()), "#NUM!");
    EXPECT_EQ(kv::host::FormatGeneral(-std::numeric_limits<double>::infinity()), "#NUM!");
}

TEST(ParseNumberTest, TheWholeTextOrNothing) {
    // Digits may be absent on one side of the point but not on both, and an exponent needs at
    // least one digit. Blanks, hexadecimal and the names of infinity and NaN are refused. 1e400 is
    // well formed but too large for a double, so it gives nothing instead of infinity.
    struct {
        const char* text;
        std::optional<double> number;
    } cases[] = {
        {"750", 750},
        {"-3", -3},
        {"+3", 3},
        {"1.5", 1.5},
        {".5", 0.5},
        {"5.", 5},
        {"1E3", 1000},
        {"1e-2", 0.01},
        {"-1.25E+2", -125},
        {"007", 7},
        {"", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5.2", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"12abc", std::nullopt},
        {"1e400", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::host::ParseNumber(c.text), c.number) << "for \"" << c.text << "\"";
    }
    // The explicit length keeps the NUL in the view; built from a plain C string it would be just
    // "1" and would parse.
    EXPECT_EQ(kv::host::ParseNumber(std::string_view("1\0", 2)), std::nullopt) << "a NUL is no end";
}

TEST(CellRefTest, NamesToRowAndColumn) {
    // Rows and columns count from 0. Letters are base 26 without a zero: AA is 1 * 26 + 1 = 27, so
    // column 26, and XFD is 24 * 676 + 6 * 26 + 4 = 16384, so column 16383. XFE and row 65537 are
    // the first ones outside.
    struct {
        const char* name;
        bool valid;
        uint16_t row, col;
    } cases[] = {
        {"A1", true, 0, 0},     {"$B$2", true, 1, 1},
        {"b7", true, 6, 1},     {"$C5", true, 4, 2},
        {"D$9", true, 8, 3},    {"Z1", true, 0, 25},
        {"AA1", true, 0, 26},   {"XFD65536", true, 65535, 16383},
        {"XFE1", false, 0, 0},  {"A65537", false, 0, 0},
        {"A0", false, 0, 0},    {"A01", false, 0, 0},
        {"AAAA1", false, 0, 0}, {"1A", false, 0, 0},
        {"A", false, 0, 0},     {"", false, 0, 0},
        {"$$A1", false, 0, 0},  {" A1", false, 0, 0},
        {"A1 ", false, 0, 0},   {"A-1", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ref = kv::host::ParseCellRef(c.name);
        ASSERT_EQ(ref.has_value(), c.valid);
        if (ref) {
            EXPECT_EQ(ref->row, c.row);
            EXPECT_EQ(ref->col, c.col);
        }
    }
}

TEST(CellRefTest, EveryColumnNameReadsBack) {
    // The row is fixed at 41, shown as 42, so column 27 must be written as AB42 and read back.
    // ASSERT stops at the first bad name instead of reporting thousands.
    for (uint16_t col = 0; col < 16384; ++col) {
        std::string name = kv::host::CellName({41, col});
        auto ref = kv::host::ParseCellRef(name);
        ASSERT_TRUE(ref) << name;
        ASSERT_EQ(ref->col, col) << name;
        ASSERT_EQ(ref->row, 41) << name;
    }
    // Fixed names as well, because a round trip alone would also pass if writer and reader shared
    // one mistake.
    EXPECT_EQ(kv::host::CellName({0, 0}), "A1");
    EXPECT_EQ(kv::host::CellName({65535, 16383}), "XFD65536");
}

TEST(ValueTest, ErrorTextsAndDisplay) {
    struct {
        int16_t code;
        const char* text;
    } errors[] = {{xlerrNull, "#NULL!"}, {xlerrDiv0, "#DIV/0!"}, {xlerrValue, "#VALUE!"}, {xlerrRef, "#REF!"},
                  {xlerrName, "#NAME?"}, {xlerrNum, "#NUM!"},    {xlerrNA, "#N/A"}};
    for (const auto& e : errors) EXPECT_EQ(kv::host::ErrorText(e.code), e.text);
    EXPECT_EQ(kv::host::ErrorText(99), "#ERR99!") << "an unknown code is shown, not passed off as known";

    // Texts are shown in quotes with inner quotes doubled, so a"b becomes "a""b". That keeps the
    // text TRUE apart from the boolean, and an empty text apart from an empty value.
    struct {
        Value value;
        const char* shown;
    } cases[] = {
        {Value::Number(0.5), "0.5"},           {Value::Integer(-3), "-3"},
        {Value::Text("OK"), "\"OK\""},         {Value::Text("a\"b"), "\"a\"\"b\""},
        {Value::Boolean(true), "TRUE"},        {Value::Boolean(false), "FALSE"},
        {Value::Error(xlerrValue), "#VALUE!"}, {Value::Nil(), ""},
        {Value::Number(1e20), "1E+20"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::host::Display(c.value), c.shown);
}

TEST(ValueTest, EqualityLooksAtTheKindAndItsOwnField) {
    EXPECT_EQ(Value::Number(2), Value::Number(2));
    EXPECT_NE(Value::Number(2), Value::Integer(2));
    EXPECT_NE(Value::Nil(), Value::Missing());
    EXPECT_NE(Value::Text(""), Value::Nil());
    EXPECT_NE(Value::Error(xlerrValue), Value::Error(xlerrNA));
    Value a = Value::Integer(5);
    a.num = 9;  // not an integer's field
    EXPECT_EQ(a, Value::Integer(5));
    EXPECT_TRUE(Value::Error(xlerrName).IsError(xlerrName));
    // The number is the same as the error code, but the kind is an integer, so it is no error.
    EXPECT_FALSE(Value::Integer(xlerrName).IsError(xlerrName));
    std::ostringstream os;
    os << Value::Text("hi") << ' ' << Value::Number(0.25);
    // The kind is printed before the value, so a failed comparison of Number(2) with Integer(2)
    // shows where they differ.
    EXPECT_EQ(os.str(), "Str \"hi\" Num 0.25");
}

}  // namespace
