// The escape notation: what a sheet's text becomes on the wire, and what received bytes look like in
// a cell.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "text/escapes.h"

namespace {

// Decodes `text` as a counted string; `beyond` is put in memory right after the text, where the
// decoder must never look.
std::string Decode(const std::string& text, const std::string& beyond = "") {
    std::vector<unsigned char> counted(1 + text.size() + beyond.size() + 1, 0);
    counted[0] = static_cast<unsigned char>(text.size());
    std::memcpy(counted.data() + 1, text.data(), text.size());
    std::memcpy(counted.data() + 1 + text.size(), beyond.data(), beyond.size());
    unsigned char out[256];
    std::memset(out, 0xAA, sizeof out);
    uint16_t n = DecodeEscapes(counted.data(), out);
    EXPECT_LE(n, text.size()) << "more bytes than characters";
    EXPECT_EQ(out[n], 0xAA) << "wrote past the bytes it reported";
    return std::string(reinterpret_cast<char*>(out), n);
}

struct DecodeCase {
    const char* name;
    std::string text;
    std::string bytes;
    std::string beyond = "";
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeEscapesTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEscapesTest, GivesTheBytes) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(Decode(c.text, c.beyond), c.bytes) << c.name;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeEscapesTest,
    ::testing::Values(
        DecodeCase{"CommandWithCarriageReturn", "AT\\r", "AT\r"},
        DecodeCase{"EveryLetter", "\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
        DecodeCase{"UpperCaseLetters", "\\A\\B\\F\\N\\R\\T\\V", "\a\b\f\n\r\t\v"},
        DecodeCase{"UpperCaseX", "\\X41", "A"},
        DecodeCase{"TwoDigitsMixedCase", "\\xfF\\xE9", "\xff\xe9"},
        DecodeCase{"ThirdDigitIsOrdinary", "\\x414", "A4"},
        DecodeCase{"OneDigitThenLetter", "\\x4g", "\x04g"},
        DecodeCase{"OneDigitAtEnd", "ab\\x7", "ab\x07"},
        DecodeCase{"NoDigitYieldsNothing", "\\xg", "g"},
        DecodeCase{"NothingAfterX", "ab\\x", "ab"},
        DecodeCase{"BackslashAfterXStartsAnEscape", "\\x\\n", "\n"},
        DecodeCase{"ZeroByteCounts", "\\x00z", "\0z"s},
        DecodeCase{"ZeroByteOneDigit", "\\x0", "\0"s},
        DecodeCase{"BackslashZeroIsTheDigit", "\\0", "0"},
        DecodeCase{"TwoBackslashes", "\\\\", "\\"},
        DecodeCase{"OtherLetterKeepsItsCase", "\\Q\\q", "Qq"},
        DecodeCase{"QuotedQuote", "\\\"", "\""},
        DecodeCase{"TrailingBackslashIsSent", "abc\\", "abc\\"},
        DecodeCase{"LoneBackslash", "\\", "\\"},
        DecodeCase{"Empty", "", ""},
        DecodeCase{"NoBackslash", "Hello, world 123", "Hello, world 123"},
        DecodeCase{"HighBytesPassThrough", "\xe9\x80", "\xe9\x80"},
        // The character after a backslash or a digit is only ever taken from within the text.
        DecodeCase{"DigitNotTakenBeyondText", "\\x4", "\x04", "1"},
        DecodeCase{"NoDigitBeyondText", "\\x", "", "41"},
        DecodeCase{"LetterNotTakenBeyondText", "\\", "\\", "n"},
        DecodeCase{"LongestText", std::string(255, 'k'), std::string(255, 'k')}),
    [](const auto& param) { return std::string(param.param.name); });

// Appends `byte` to a text that already holds `before`, checking the room the caller promises.
std::string Visible(const std::string& before, unsigned char byte, uint16_t* length = nullptr) {
    char text[64];
    std::memset(text, '#', sizeof text);
    std::memcpy(text, before.c_str(), before.size() + 1);
    uint16_t n = AppendVisible(text, static_cast<uint16_t>(before.size()), byte);
    if (length) *length = n;
    EXPECT_EQ(std::strlen(text), n) << "the text is not zero-terminated at its new length";
    EXPECT_LE(n, before.size() + 4);
    EXPECT_EQ(text[before.size() + 5], '#') << "wrote past the room of one escape";
    return std::string(text, n);
}

struct VisibleCase {
    unsigned char byte;
    const char* shown;
};

TEST(AppendVisibleTest, ShowsEachClassOfByte) {
    const VisibleCase cases[] = {
        {0, "\\x00"},   {9, "\\x09"},   {10, "\\x0a"},  {13, "\\x0d"},  {31, "\\x1f"},
        {32, " "},      {'A', "A"},     {92, "\\"},     {126, "~"},     {127, "\\x7f"},
        {128, "\\x80"}, {233, "\\xe9"}, {255, "\\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Visible("", c.byte), c.shown) << "byte " << int{c.byte};
        EXPECT_EQ(Visible("AT", c.byte), std::string("AT") + c.shown) << "byte " << int{c.byte};
    }
}

TEST(AppendVisibleTest, ReturnsTheNewLength) {
    uint16_t length = 0;
    Visible("OK", 'x', &length);
    EXPECT_EQ(length, 3);
    Visible("OK", 0x0d, &length);
    EXPECT_EQ(length, 6);
}

// What a receiver shows decodes back to the bytes it received, as long as none was a backslash.
TEST(EscapesRoundTripTest, EveryByteButBackslashComesBack) {
    std::string received;
    for (int b = 0; b < 256; ++b) {
        if (b != '\\') received += static_cast<char>(b);
    }
    // A counted text holds 255 characters: show and decode the bytes a few at a time.
    for (std::size_t at = 0; at < received.size(); at += 60) {
        std::string chunk = received.substr(at, 60);
        char text[256];
        text[0] = '\0';
        uint16_t length = 0;
        for (char c : chunk) length = AppendVisible(text, length, static_cast<unsigned char>(c));
        ASSERT_LE(length, 255);
        EXPECT_EQ(Decode(std::string(text, length)), chunk) << "bytes from " << at;
    }
}

TEST(EscapesRoundTripTest, ReceivedBackslashIsAmbiguous) {
    // A received backslash shows as itself, so a backslash then n reads back as one line feed.
    char text[16] = "";
    uint16_t length = AppendVisible(text, 0, '\\');
    length = AppendVisible(text, length, 'n');
    EXPECT_EQ(Decode(std::string(text, length)), "\n");
}

}  // namespace
