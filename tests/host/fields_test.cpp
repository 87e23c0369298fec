// Fields of captured lines: a field read as a number with its unit or kept as the text it was, lines
// split at each separator, auto's pick, and the header a splitter settles from the names given, the
// instrument's labels line or the first row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/fields.h"
#include "host/values.h"

namespace {

using kv::host::Field;
using kv::host::FieldOptions;
using kv::host::FieldRow;
using kv::host::FieldSplitter;
using kv::host::Separator;

// "120[g]" for a number with its unit, "21.5" for one without, "'ST'" for a text (its bytes as they are).
std::string Show(const Field& f) {
    // The quotes keep a text "21.5" apart from the number 21.5, which would otherwise look the
    // same in a failed comparison.
    if (!f.number) return "'" + f.text + "'";
    // The value is printed anew, not copied from the line, so "+0120.0" shows as 120 and "1.2e-3"
    // as 0.0012.
    return kv::host::FormatGeneral(f.value) + (f.unit.empty() ? "" : "[" + f.unit + "]");
}

std::string Show(const FieldRow& row) {
    std::string out;
    // An empty text shows as '' and so is never an empty string here; the bar is therefore left
    // out before the first field only.
    for (const Field& f : row.fields) out += (out.empty() ? "" : " | ") + Show(f);
    return row.note.empty() ? out : out + " # " + row.note;
}

// A field is a number just when all of it can be read as one number and an optional unit;
// otherwise nothing is trimmed or changed. An e counts as an exponent when digits follow, so 1E3V
// is 1000 V while 2eV is 2 with the unit eV. A digit in the unit (m/s2) or a second word (g ST)
// makes the field a text, as does 1e999, which is too large for a double.
TEST(Fields, AFieldIsANumberWithItsUnitOrTheTextAsReceived) {
    struct Case {
        const char* text;
        bool decimalComma;
        const char* shown;
    };
    // The literals are cut before the C because C is a hex digit: written together, "\xb0C" would
    // be read as one escape. With the decimal comma on, the point is no longer accepted, so 21.5
    // becomes a text.
    const std::vector<Case> cases = {
        {"+0120.0 g", false, "120[g]"},
        {"23.5C", false, "23.5[C]"},
        {"1.2e-3 V", false, "0.0012[V]"},
        {"  -7.25  ", false, "-7.25"},
        {"42", false, "42"},
        {".5", false, "0.5"},
        {"1E3V", false, "1000[V]"},
        {"2eV", false, "2[eV]"},
        {"55 %RH", false, "55[%RH]"},
        {"9.81 m/s", false, "9.81[m/s]"},
        {"21.5 \xc2\xb0" "C", false, "21.5[\xc2\xb0" "C]"},  // a UTF-8 degree sign
        {"21.5\xb0" "C", false, "21.5[\xb0" "C]"},            // a Latin-1 one
        // Texts, kept exactly, spaces included.
        {"ST", false, "'ST'"},
        {" GS ", false, "' GS '"},
        {"", false, "''"},
        {"   ", false, "'   '"},
        {"0x1F", false, "'0x1F'"},
        {"0xFF", false, "'0xFF'"},
        {"12h30", false, "'12h30'"},
        {"10:00:01", false, "'10:00:01'"},
        {"1-2", false, "'1-2'"},
        {"1.2.3", false, "'1.2.3'"},
        {"inf", false, "'inf'"},
        {"nan", false, "'nan'"},
        {"1e999", false, "'1e999'"},
        {"-", false, "'-'"},
        {"12.5 g ST", false, "'12.5 g ST'"},
        {"m/s2 9", false, "'m/s2 9'"},
        {"12 m/s2", false, "'12 m/s2'"},
        {"=1+1", false, "'=1+1'"},
        {"\xe9t\xe9", false, "'\xe9t\xe9'"},
        // The decimal comma.
        {"21,5", true, "21.5"},
        {"+0120,0 g", true, "120[g]"},
        {"21.5", true, "'21.5'"},
        {"1,234,5", true, "'1,234,5'"},
        {"21,5", false, "'21,5'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Show(kv::host::ReadField(c.text, c.decimalComma)), c.shown) << c.text;
}

// Comma, semicolon and tab keep empty fields, so "a,,b," gives four and an empty line gives one
// empty field. Spaces works otherwise: a run of spaces is one separator, those at the ends are
// dropped, and a blank line gives no fields at all. Spaces around a field survive a split at tabs.
TEST(Fields, LinesSplitAtEachSeparator) {
    struct Case {
        const char* line;
        Separator separator;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        {"ST,GS,+0120.0 g", Separator::Comma, {"ST", "GS", "+0120.0 g"}},
        {"a,,b,", Separator::Comma, {"a", "", "b", ""}},
        {"", Separator::Comma, {""}},
        {"1;2,5;x", Separator::Semicolon, {"1", "2,5", "x"}},
        {"1\t 2 \tx y", Separator::Tab, {"1", " 2 ", "x y"}},
        {"  1   2 3  ", Separator::Spaces, {"1", "2", "3"}},
        {"   ", Separator::Spaces, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        // The pieces are copied into strings so that the whole list can be compared with the
        // expected one.
        for (std::string_view f : kv::host::SplitFields(c.line, c.separator)) got.emplace_back(f);
        EXPECT_EQ(got, c.fields) << c.line;
    }
}

// A separator has to split every line that is not empty, though not into the same number of
// fields: "1,2" and "1,2,3" still give the comma, while a lone "3" between them rules it out.
TEST(Fields, AutoPicksTheSeparatorThatSplitsEachOfTheFirstLines) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool decimalComma;
        std::optional<Separator> picked;
    };
    // Some samples could be split in two ways and fix the preference: the tab wins over the comma
    // in "1\t2,5\t3", and the semicolon over the comma in "1,5;2,5". "12.5 g" has a space too, but
    // it reads as one number with its unit, so nothing is picked.
    const std::vector<Case> cases = {
        {"a scale", {"ST,GS,+0120.0 g", "ST,GS,+0120.5 g", "US,GS,+0121.0 g"}, false, Separator::Comma},
        {"tab before the rest", {"1\t2,5\t3", "4\t5,5\t6"}, false, Separator::Tab},
        {"decimal commas between semicolons", {"1,5;2,5", "3,5;4,5"}, false, Separator::Semicolon},
        {"numbers between spaces", {"  1.0  2.0  3.0", "  4.0  5.0  6.0"}, false, Separator::Spaces},
        {"labels, then numbers between spaces", {"Time Temp", "1 21.5", "2 21.6"}, false, Separator::Spaces},
        {"a number and its unit are one field", {"12.5 g", "13.0 g"}, false, std::nullopt},
        {"a field more in one line", {"1,2", "1,2,3"}, false, Separator::Comma},
        {"a line with no separator", {"1,2", "3", "4,5"}, false, std::nullopt},
        {"empty lines do not count", {"", "1,2", "", "3,4"}, false, Separator::Comma},
        {"a decimal comma keeps ',' out", {"1,5", "2,5"}, true, std::nullopt},
        {"a decimal comma, semicolons", {"1,5;2", "2,5;3"}, true, Separator::Semicolon},
        {"nothing to go by", {}, false, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::host::PickSeparator(c.lines, c.decimalComma), c.picked) << c.what;
}

// The header and the rows a splitter gives for the lines, all taken (Settle at the end).
struct Split {
    std::vector<std::string> header;
    std::vector<std::string> rows;
    bool labels = false;
    Separator used = Separator::Comma;
};
// With settleAtEnd false, Settle is not called, and the rows are those the splitter could give
// from the lines alone.
Split SplitAll(FieldOptions options, const std::vector<std::string>& lines, bool settleAtEnd = true) {
    FieldSplitter splitter(std::move(options));
    Split out;
    for (const std::string& line : lines) splitter.Add(line);
    // Tells the splitter that no more lines are coming, so it must decide the header from what it
    // has and let go of the lines it held back.
    if (settleAtEnd) splitter.Settle();
    // Next returns false once no row is ready. The number shown is the line's index from 0, so
    // rows under a labels line start at 1.
    for (FieldRow row; splitter.Next(&row);) out.rows.push_back(std::to_string(row.line) + ": " + Show(row));
    out.header = splitter.Header();
    out.labels = splitter.LabelsLine();
    out.used = splitter.Used();
    return out;
}

// A first line is taken for labels when all its fields are texts, none is empty, and the next line
// holds a number. One number is enough: "10:00:01" is a text, but 21.5C beside it settles the
// matter. Names given by the user win over the labels, yet the labels line still gives no row.
TEST(FieldSplitter, TheHeaderComesFromTheNamesTheLabelsLineOrTheFieldsCount) {
    struct Case {
        const char* what;
        FieldOptions options;
        std::vector<std::string> lines;
        std::vector<std::string> header;
        std::vector<std::string> rows;
    };
    // The options are the separator, the decimal comma and the names, in that order. Units are
    // added to a column's name in brackets, and labels lose the spaces around them, so " Temp "
    // over 21.5C becomes "Temp (C)". Auto looks at its whole sample for units, which is why V from
    // the second line reaches the header.
    const std::vector<Case> cases = {
        {"field N, units from the first row",
         {Separator::Comma, false, {}},
         {"ST,GS,+0120.0 g", "US,GS,+0121.5 g"},
         {"field 1", "field 2", "field 3 (g)"},
         {"0: 'ST' | 'GS' | 120[g]", "1: 'US' | 'GS' | 121.5[g]"}},
        {"the user's names, with units",
         {Separator::Comma, false, {"status", "mode", "weight"}},
         {"ST,GS,+0120.0 g"},
         {"status", "mode", "weight (g)"},
         {"0: 'ST' | 'GS' | 120[g]"}},
        {"the instrument's labels line names the columns and gives no row",
         {Separator::Comma, false, {}},
         {"Time, Temp ,Humidity", "10:00:01,21.5C,40 %", "10:00:02,21.6C,41 %"},
         {"Time", "Temp (C)", "Humidity (%)"},
         {"1: '10:00:01' | 21.5[C] | 40[%]", "2: '10:00:02' | 21.6[C] | 41[%]"}},
        {"with names given, the labels line gives no row and the names stand",
         {Separator::Comma, false, {"t", "temp"}},
         {"Time,Temp", "1,21.5 C"},
         {"t", "temp (C)"},
         {"1: 1 | 21.5[C]"}},
        {"texts over texts are rows, not labels",
         {Separator::Comma, false, {}},
         {"OK,ready", "OK,busy"},
         {"field 1", "field 2"},
         {"0: 'OK' | 'ready'", "1: 'OK' | 'busy'"}},
        {"a labels line with an empty label is a row",
         {Separator::Comma, false, {}},
         {"Time,", "1,2"},
         {"field 1", "field 2"},
         {"0: 'Time' | ''", "1: 1 | 2"}},
        {"a unit first seen in a later line of auto's sample",
         {Separator::Auto, false, {}},
         {"1,2", "3,4 V", "5,6 V"},
         {"field 1", "field 2 (V)"},
         {"0: 1 | 2", "1: 3 | 4[V]", "2: 5 | 6[V]"}},
        {"a decimal comma between semicolons",
         {Separator::Semicolon, true, {}},
         {"21,5 \xb0" "C;-0,25;\xe9t\xe9"},
         {"field 1 (\xb0" "C)", "field 2", "field 3"},
         {"0: 21.5[\xb0" "C] | -0.25 | '\xe9t\xe9'"}},
    };
    for (const Case& c : cases) {
        Split got = SplitAll(c.options, c.lines);
        EXPECT_EQ(got.header, c.header) << c.what;
        EXPECT_EQ(got.rows, c.rows) << c.what;
    }
}

// The header is fixed by the first line here and later lines cannot widen it or change its units.
// Fields beyond it are still given, and missing ones are noted, not filled in. Two remarks on one
// row are joined by a semicolon.
TEST(FieldSplitter, ARowThatDoesNotFitTheHeaderIsWrittenWholeWithANote) {
    Split got = SplitAll({Separator::Comma, false, {"a", "b"}},
                    {"1 g,2 kg", "1,2,3 g", "1", "", "1 g,2", "1,2 kg", "5 kg,6 kg"});
    EXPECT_EQ(got.header, (std::vector<std::string>{"a (g)", "b (kg)"}));
    // A bare number is accepted in a column with a unit, without a note (row 4). A number in
    // another unit is not converted: 5 kg under "a (g)" goes back to being a text, so the column
    // never mixes grams and kilograms as plain numbers.
    EXPECT_EQ(got.rows, (std::vector<std::string>{
                            "0: 1[g] | 2[kg]",
                            "1: 1 | 2 | '3 g' # 3 fields, the header has 2; field 3 in g, its column has no unit: kept as text",
                            "2: 1 # 1 field, the header has 2",
                            "3: '' # 1 field, the header has 2",
                            "4: 1[g] | 2",
                            "5: 1 | 2[kg]",
                            "6: '5 kg' | 6[kg] # field 1 in kg, its column in g: kept as text",
                        }));
    // A number in another unit than its column's stays the text it was.
    Split mixed = SplitAll({Separator::Comma, false, {}}, {"1 g", "2 kg", "3"});
    // The first line settled on g, so the 2 kg after it has no say in the header.
    EXPECT_EQ(mixed.header, (std::vector<std::string>{"field 1 (g)"}));
    EXPECT_EQ(mixed.rows, (std::vector<std::string>{"0: 1[g]", "1: '2 kg' # field 1 in kg, its column in g: kept as text",
                                                    "2: 3"}));
}

TEST(FieldSplitter, LinesWaitOnlyUntilTheHeaderIsKnown) {
    struct Case {
        const char* what;
        FieldOptions options;
        std::vector<std::string> lines;
        // How many rows Next gives while Settle has not been called.
        std::size_t rowsBeforeSettle;
    };
    // A first line of texts may turn out to be labels, so it is held until the next line shows
    // whether numbers follow, even when names were given. A number in the first line rules labels
    // out, and rows flow at once. Auto's sample is three lines: two give nothing yet, and with
    // four all the held lines come out. The labels case counts 2 rows for 3 lines because the
    // labels give none.
    const std::vector<Case> cases = {
        {"a first line with a number settles at once", {Separator::Comma, false, {}}, {"a,1", "b,2"}, 2},
        {"names settle at a first line with a number", {Separator::Comma, false, {"x"}}, {"1", "b"}, 2},
        {"names wait for the line after texts", {Separator::Comma, false, {"x"}}, {"a"}, 0},
        {"a first line of texts waits for the next", {Separator::Comma, false, {}}, {"a,b"}, 0},
        {"a labels line over numbers", {Separator::Comma, false, {}}, {"a,b", "1,2", "3,4"}, 2},
        {"auto waits for its sample", {Separator::Auto, false, {}}, {"1,2", "3,4"}, 0},
        {"auto's sample in hand", {Separator::Auto, false, {}}, {"1,2", "3,4", "5,6", "7,8"}, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitAll(c.options, c.lines, false).rows.size(), c.rowsBeforeSettle) << c.what;
}

// Covers both outcomes of auto: a separator found as soon as the sample is full, and none found by
// the time Settle is called.
TEST(FieldSplitter, AutoSaysWhatItPickedAndFallsBackToOneField) {
    FieldSplitter picked({Separator::Auto, false, {}});
    // Three lines fill the sample, so the splitter settles without a call to Settle.
    for (const char* line : {"Time;Temp", "1;21,5", "2;21,6"}) picked.Add(line);
    ASSERT_TRUE(picked.Settled());
    EXPECT_EQ(picked.Used(), Separator::Semicolon);
    EXPECT_FALSE(picked.PickFailed());
    // The decimal comma is off, so "21,5" is a text here; the 1 before it is the number that makes
    // the first line labels.
    EXPECT_TRUE(picked.LabelsLine());
    EXPECT_EQ(picked.Header(), (std::vector<std::string>{"Time", "Temp"}));

    FieldSplitter none({Separator::Auto, true, {}});
    for (const char* line : {"21,5 g", "21,6 g"}) none.Add(line);
    // Two lines do not fill the sample, so without this call no row would come out.
    none.Settle();
    // The fallback with a decimal comma is the semicolon, since a comma would cut 21,5 in two. The
    // lines hold no semicolon, so each stays one field.
    EXPECT_EQ(none.Used(), Separator::Semicolon);
    EXPECT_TRUE(none.PickFailed());
    FieldRow row;
    // ASSERT stops the test here if there is no row, as the next check would then look at an
    // unfilled one.
    ASSERT_TRUE(none.Next(&row));
    EXPECT_EQ(Show(row), "21.5[g]");
}

// An empty string means the options can be used together; otherwise the string says what is wrong.
// The tests ask just whether it is empty, so the wording is free to change. Auto passes with a
// decimal comma because its pick then leaves the comma out.
TEST(Fields, ADecimalCommaNeedsSemicolonsOrTabs) {
    EXPECT_EQ(kv::host::FieldOptionsProblem({Separator::Semicolon, true, {}}), "");
    EXPECT_EQ(kv::host::FieldOptionsProblem({Separator::Tab, true, {}}), "");
    EXPECT_EQ(kv::host::FieldOptionsProblem({Separator::Auto, true, {}}), "");
    EXPECT_EQ(kv::host::FieldOptionsProblem({Separator::Comma, false, {}}), "");
    EXPECT_NE(kv::host::FieldOptionsProblem({Separator::Comma, true, {}}), "");
    EXPECT_NE(kv::host::FieldOptionsProblem({Separator::Spaces, true, {}}), "");
    // An empty name is refused even when the others are filled in.
    EXPECT_NE(kv::host::FieldOptionsProblem({Separator::Comma, false, {"a", ""}}), "");
    // Each name must come back unchanged after being parsed and named again, so a new separator
    // needs its entry in both functions.
    for (const char* name : {",", ";", "tab", "spaces", "auto"})
        EXPECT_EQ(kv::host::SeparatorName(*kv::host::ParseSeparator(name)), name);
    // The comma goes by its character, unlike "tab" and "spaces", which go by their words.
    EXPECT_FALSE(kv::host::ParseSeparator("comma"));
    EXPECT_FALSE(kv::host::ParseSeparator(""));
}

}  // namespace
