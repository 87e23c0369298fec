// wsprintf and its bounded forms: the conversions the add-in's messages use, 16-bit and 32-bit
// widths, padding, and that no buffer is ever written past.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/user.h"

namespace {

// Formats into a roomy buffer and checks that the count returned is the text's length.
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = wvsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buffer)) << "count returned for " << format;
    return buffer;
}

struct Case {
    const char* what;
    std::string got;
    const char* expected;
};

TEST(Wsprintf, Conversions) {
    const char* nullText = nullptr;
    const Case cases[] = {
        // Without 'l' the integer conversions are 16-bit.
        {"%d of 65535", Format("%d", 65535), "-1"},
        {"%d of 32768", Format("%d", 32768), "-32768"},
        {"%d of 0x12345 keeps the low word", Format("%d", 0x12345), "9029"},
        {"%d negative", Format("%d", -5), "-5"},
        {"%i", Format("%i", 42), "42"},
        {"%u of -1", Format("%u", -1), "65535"},
        {"%u of 65536", Format("%u", 65536), "0"},
        {"%x", Format("%x", 255), "ff"},
        {"%X", Format("%X", 0xBEEF), "BEEF"},
        {"%x of -1", Format("%x", -1), "ffff"},
        {"%02x pads", Format("%02x", 5), "05"},
        {"%02x never cuts", Format("%02x", 0xABC), "abc"},
        {"%02X", Format("%02X", 0x0A), "0A"},
        // With 'l' they are 32-bit, whether the caller passes a long or a 32-bit int.
        {"%ld of a long", Format("%ld", -40000L), "-40000"},
        {"%ld of an int32_t", Format("%ld", int32_t{-40000}), "-40000"},
        {"%ld of INT32_MIN", Format("%ld", INT32_MIN), "-2147483648"},
        {"%li", Format("%li", 100000L), "100000"},
        {"%lu", Format("%lu", uint32_t{4294967295u}), "4294967295"},
        {"%lx", Format("%lx", uint32_t{0xDEADBEEFu}), "deadbeef"},
        {"%08lX", Format("%08lX", uint32_t{0xBEEFu}), "0000BEEF"},
        // Width and flags.
        {"%5d", Format("%5d", 42), "   42"},
        {"%-5d", Format("%-5d|", 42), "42   |"},
        {"%05d negative: sign before the zeros", Format("%05d", -42), "-0042"},
        {"'-' wins over '0'", Format("%-05d|", 7), "7    |"},
        {"%3s", Format("%3s", "a"), "  a"},
        {"%-3s", Format("%-3s|", "a"), "a  |"},
        {"'0' does not pad a text with zeros", Format("%03s", "a"), "  a"},
        {"%c", Format("%c", 'A'), "A"},
        {"%3c", Format("%3c", 'B'), "  B"},
        // Texts.
        {"%s", Format("%s=%d", "x", 3), "x=3"},
        {"%s of null", Format("[%s]", nullText), "[(null)]"},
        {"empty %s", Format("(%s)", ""), "()"},
        {"%%", Format("100%%"), "100%"},
        // What it does not know is copied and takes no argument.
        {"unknown conversion", Format("%q %d", 5), "%q 5"},
        {"'%' at the end", Format("abc%"), "abc%"},
        {"width at the end", Format("abc%5"), "abc%5"},
        // Messages the add-in formats.
        {"open message", Format("Cannot open Communications to: %s", "LOOP1"),
         "Cannot open Communications to: LOOP1"},
        {"byte-size reason ends in a line break",
         Format("The specified byte size is invalid (%s)\n", "I don't know what this means!"),
         "The specified byte size is invalid (I don't know what this means!)\n"},
        {"two texts", Format("Cannot Build Initialization String: %s \n for: %s", "X:1", "X"),
         "Cannot Build Initialization String: X:1 \n for: X"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Every buffer size from 0 up past the full text: the text is cut, never overrun, always ended by a
// NUL, and the count is what was written.
TEST(Wsprintf, NeverWritesPastTheBuffer) {
    using Formatter = int (*)(char*, std::size_t);
    const struct {
        std::string full;
        Formatter format;
    } texts[] = {
        {"abcdef", [](char* b, std::size_t n) { return wsnprintf(b, n, "abcdef"); }},
        {"device/mode", [](char* b, std::size_t n) { return wsnprintf(b, n, "%s/%s", "device", "mode"); }},
        {"   -1234|", [](char* b, std::size_t n) { return wsnprintf(b, n, "%8d|", -1234); }},
        {"beef  |", [](char* b, std::size_t n) { return wsnprintf(b, n, "%-6x|", 0xBEEF); }},
        {"-0042", [](char* b, std::size_t n) { return wsnprintf(b, n, "%05d", -42); }},
    };
    for (const auto& t : texts) {
        for (std::size_t size = 0; size <= t.full.size() + 2; ++size) {
            SCOPED_TRACE("\"" + t.full + "\" into " + std::to_string(size) + " bytes");
            std::vector<char> area(size + 8, '~');
            int n = t.format(area.data(), size);
            std::size_t fits = size == 0 ? 0 : std::min(t.full.size(), size - 1);
            EXPECT_EQ(n, static_cast<int>(fits));
            if (size > 0) {
                EXPECT_EQ(std::string(area.data(), fits), t.full.substr(0, fits));
                EXPECT_EQ(area[fits], '\0');
            }
            EXPECT_EQ(std::string(area.data() + size, 8), std::string(8, '~')) << "written past the end";
        }
    }
}

TEST(Wsprintf, AHugeWidthFillsOnlyTheBuffer) {
    char area[16];
    std::memset(area, '~', sizeof area);
    EXPECT_EQ(wsnprintf(area, 8, "%99999999d", 1), 7);
    EXPECT_EQ(std::string(area, 8), std::string(7, ' ') + '\0');
    EXPECT_EQ(area[8], '~');
}

TEST(Wsprintf, NoBufferGetsNothing) {
    char one = '~';
    EXPECT_EQ(wsnprintf(&one, 0, "abc"), 0);
    EXPECT_EQ(one, '~');
    EXPECT_EQ(wsnprintf(nullptr, 10, "abc"), 0);
    EXPECT_EQ(wsnprintf(&one, 1, "abc"), 0);
    EXPECT_EQ(one, '\0');
}

TEST(Wsprintf, ArrayFormIsBoundedByTheArray) {
    struct {
        char buffer[4];
        char guard[4];
    } area;
    std::memset(&area, '~', sizeof area);
    EXPECT_EQ(wsprintf(area.buffer, "%s", "abcdef"), 3);
    EXPECT_STREQ(area.buffer, "abc");
    EXPECT_EQ(std::string(area.guard, 4), "~~~~");
}

}  // namespace
