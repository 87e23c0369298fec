// The loggers' line protocol: each directive's effect on the log's sheet and its answers, the values
// TIME, DATE and TIMER read off the clock handed in, and the directives skipped because they are
// unknown or malformed (which change nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/directives.h"

namespace {

using kv::host::DirectiveClock;
using kv::host::DirectiveSheet;
using kv::host::DirectiveStep;
using Kind = DirectiveStep::Kind;

// 2027-01-03 11:14:39.250 UTC.
constexpr int64_t kStart = 1798974879250;

// A new sheet at each call, so rows, cells and the timer do not carry over between tests. With the
// clock's second field false, the expected times below are the UTC reading of kStart.
DirectiveSheet Sheet() { return DirectiveSheet(DirectiveClock{kStart, false}); }

// "row 2: a | b" for a row written, "answer 'x'" for an answer, "skipped: why" and so on.
std::string Show(const DirectiveStep& step) {
    std::string values;
    for (const std::string& v : step.values) values += (values.empty() ? "" : " | ") + v;
    // There is no default, so a compiler that checks enum switches can point out a new Kind
    // without a case here.
    switch (step.kind) {
    case Kind::Row: return "row " + std::to_string(step.row) + ": " + values;
    case Kind::Labels: return "labels: " + values;
    case Kind::Cleared: return "cleared";
    case Kind::TimerReset: return "timer reset";
    case Kind::RowSet: return "next row " + std::to_string(step.row);
    // For CELL,SET,C2,a,b the expected text is "C2 = a,b"; a value wrongly split at its comma
    // would show as "a | b" instead.
    case Kind::CellSet: return step.cell + " = " + values;
    // The quotes make the CR LF that ends an answer visible, and tell an empty cell's answer from
    // no answer at all.
    case Kind::Answer: return "answer '" + step.answer + "'";
    case Kind::Message: return "message: " + step.note;
    case Kind::NotDirective: return "log only: " + step.note;
    case Kind::Skipped: return "skipped: " + step.note;
    }
    // Reached just for a kind without a case above. No expected text is "?", so the comparison in
    // the test fails.
    return "?";
}

// One step of a scripted session: the line taken, when it is taken, and what Show must give for
// the resulting step.
struct Line {
    const char* text;
    // Milliseconds since the clock's start, not a time of day: 1000 moves TIME from 11:14:39 to
    // 11:14:40, and 2500 makes TIMER 2.5.
    uint64_t ms;
    const char* shown;
};

// Takes the lines in order on the one sheet, so a line's expected text depends on those before it.
// EXPECT_EQ lets the run go on after a mismatch, so one wrong step can make later ones fail too;
// the first failure is the one to look at.
void Play(DirectiveSheet& sheet, const std::vector<Line>& lines) {
    for (const Line& line : lines) EXPECT_EQ(Show(sheet.Take(line.text, line.ms)), line.shown) << line.text;
}

// One long session, where order matters. Labels sit in row 1 and data starts at row 2, so three
// DATA lines leave ROW,GET at 5. CELL,SET does not move the next row, while ROW,SET,3 followed by
// one DATA makes it 4. RESETTIMER at 4000 makes TIMER 1.25 at 5250. Inserting a DATA line shifts
// the row numbers expected after it, up to the next ROW,SET or CLEARDATA.
TEST(Directives, ASketchFillsTheSheetAndReadsItBack) {
    DirectiveSheet sheet = Sheet();
    Play(sheet, {
                    {"LABEL,Time,Temp", 0, "labels: Time | Temp"},
                    {"DATA,TIME,21.5", 0, "row 2: 11:14:39 | 21.5"},
                    {"DATA,TIME,21.75", 1000, "row 3: 11:14:40 | 21.75"},
                    {"DATA,DATE,TIMER, TIMER ,x", 2500, "row 4: 2027-01-03 | 2.5 | 2.5 | x"},
                    {"ROW,GET", 2600, "answer '5\r\n'"},
                    {"CELL,GET,B3", 2600, "answer '21.75\r\n'"},
                    {"CELL,GET,a1", 2600, "answer 'Time\r\n'"},
                    {"CELL,GET,C2", 2600, "answer '\r\n'"},       // never set
                    {"CELL,GET,XFD65536", 2600, "answer '\r\n'"},  // the last cell, never set
                    {"CELL,SET,C2,a,b", 2700, "C2 = a,b"},         // the value is the rest of the line
                    {"CELL,GET,C2", 2700, "answer 'a,b\r\n'"},
                    {"CELL,SET,D9,=1+1", 2700, "D9 = =1+1"},       // a text, never a formula
                    {"CELL,GET,D9", 2700, "answer '=1+1\r\n'"},
                    {"MSG,calibrating, please wait", 2800, "message: calibrating, please wait"},
                    {"ST,GS,+0120.0 g", 2900, "skipped: unknown directive ST: skipped"},
                    {"hello, world", 2900, "log only: not a directive"},
                    {"", 2900, "log only: not a directive"},
                    {"RESETTIMER", 4000, "timer reset"},
                    {"DATA,TIMER", 5250, "row 5: 1.25"},
                    {"ROW,SET,3", 5300, "next row 3"},
                    {"DATA,22", 5400, "row 3: 22"},  // from column A on; B3 keeps its value
                    {"CELL,GET,A3", 5400, "answer '22\r\n'"},
                    {"CELL,GET,B3", 5400, "answer '21.75\r\n'"},
                    {"ROW,GET", 5400, "answer '4\r\n'"},
                    {"CLEARDATA", 5500, "cleared"},
                    {"ROW,GET", 5500, "answer '2\r\n'"},
                    {"CELL,GET,B3", 5500, "answer '\r\n'"},      // the rows are gone
                    {"CELL,GET,D9", 5500, "answer '\r\n'"},      // and so is a cell set among them
                    {"CELL,GET,B1", 5500, "answer 'Temp\r\n'"},  // the labels stay
                    {"LABEL,When", 5600, "labels: When"},        // new labels replace the old row
                    {"CELL,GET,B1", 5600, "answer '\r\n'"},
                    {"DATA,1", 5700, "row 2: 1"},
                });
    // CLEARDATA went back to row 2, and the single DATA after it took that row.
    EXPECT_EQ(sheet.NextRow(), 3u);
    // Cell takes the row first and then the column, both counted from 1, so (2, 1) is A2.
    EXPECT_EQ(sheet.Cell(1, 1), "When");
    EXPECT_EQ(sheet.Cell(2, 1), "1");
}

// The day changes because 11:14:39.250 plus 12:45:21 is 24:00:00.250; the quarter second is not
// shown. TIMER is in seconds with up to three decimals here and no trailing zeros: 45922333 less
// the reset at 45922000 is 333 ms, shown as 0.333.
TEST(Directives, TimeAndDateAreTheClocksAndTimerCountsFromTheStartOrItsReset) {
    DirectiveSheet sheet = Sheet();
    Play(sheet, {
                    {"DATA,TIMER,TIME,DATE", 0, "row 2: 0 | 11:14:39 | 2027-01-03"},
                    // 12 hours 45 minutes 21 seconds later: past midnight, the next day.
                    {"DATA,TIMER,TIME,DATE", 45921000, "row 3: 45921 | 00:00:00 | 2027-01-04"},
                    {"DATA,TIMER", 45921001, "row 4: 45921.001"},
                    {"RESETTIMER", 45922000, "timer reset"},
                    {"DATA,TIMER", 45922000, "row 5: 0"},
                    {"DATA,TIMER", 45922333, "row 6: 0.333"},
                    {"DATA,time,TIMERS", 45922333, "row 7: time | TIMERS"},  // only the words themselves
                    {"DATA,TIMER", 45921999, "row 8: 0"},  // a time before the reset: never below 0
                });
}

TEST(Directives, UnknownOrMalformedDirectivesAreSkippedAndChangeNothing) {
    // The bounds are tried from just outside: rows 1 and 65537 around 2 to 65536, and XFE right
    // after XFD, which is column 24*676 + 6*26 + 4 = 16384. 99999999999 does not fit in 32 bits
    // and must be refused as typed, not wrapped into some valid row. The skipped text quotes the
    // offending part, so it has to match to the letter.
    const std::vector<Line> skipped = {
        {"DATA", 0, "skipped: DATA without values: skipped"},
        {"LABEL", 0, "skipped: LABEL without labels: skipped"},
        {"MSG", 0, "skipped: MSG without a text: skipped"},
        {"CLEARDATA,now", 0, "skipped: CLEARDATA takes nothing after it: skipped"},
        {"RESETTIMER,0", 0, "skipped: RESETTIMER takes nothing after it: skipped"},
        {"ROW", 0, "skipped: ROW wants SET,n or GET: skipped"},
        {"ROW,GET,1", 0, "skipped: ROW wants SET,n or GET: skipped"},
        {"ROW,SET", 0, "skipped: ROW wants SET,n or GET: skipped"},
        {"ROW,PUT,3", 0, "skipped: ROW wants SET,n or GET: skipped"},
        {"ROW,SET,1", 0, "skipped: ROW,SET wants a row from 2 to 65536, not '1': skipped"},  // the labels' row
        {"ROW,SET,0", 0, "skipped: ROW,SET wants a row from 2 to 65536, not '0': skipped"},
        {"ROW,SET,65537", 0, "skipped: ROW,SET wants a row from 2 to 65536, not '65537': skipped"},
        {"ROW,SET,-3", 0, "skipped: ROW,SET wants a row from 2 to 65536, not '-3': skipped"},
        {"ROW,SET,3x", 0, "skipped: ROW,SET wants a row from 2 to 65536, not '3x': skipped"},
        {"ROW,SET,", 0, "skipped: ROW,SET wants a row from 2 to 65536, not '': skipped"},
        {"ROW,SET,99999999999", 0, "skipped: ROW,SET wants a row from 2 to 65536, not '99999999999': skipped"},
        {"CELL,GET", 0, "skipped: CELL wants SET,cell,value or GET,cell: skipped"},
        {"CELL,SET,B2", 0, "skipped: CELL wants SET,cell,value or GET,cell: skipped"},
        {"CELL,GET,B2,x", 0, "skipped: CELL wants SET,cell,value or GET,cell: skipped"},
        {"CELL,SET,XFE1,x", 0, "skipped: CELL: 'XFE1' is no cell from A1 to XFD65536: skipped"},
        {"CELL,SET,A65537,x", 0, "skipped: CELL: 'A65537' is no cell from A1 to XFD65536: skipped"},
        {"CELL,SET,A0,x", 0, "skipped: CELL: 'A0' is no cell from A1 to XFD65536: skipped"},
        {"CELL,SET,Sheet2!A1,x", 0, "skipped: CELL: 'Sheet2!A1' is no cell from A1 to XFD65536: skipped"},
        {"CELL,SET,/etc/passwd,x", 0, "skipped: CELL: '/etc/passwd' is no cell from A1 to XFD65536: skipped"},
        {"CELL,GET,A1:B2", 0, "skipped: CELL: 'A1:B2' is no cell from A1 to XFD65536: skipped"},
        {"SAVEWORKBOOK,/tmp/x.xls", 0, "skipped: unknown directive SAVEWORKBOOK: skipped"},
        {"BEEP", 0, "skipped: unknown directive BEEP: skipped"},
    };
    // A new sheet for each case, so that a change made by one directive cannot show up in the
    // checks of the next.
    for (const Line& line : skipped) {
        DirectiveSheet sheet = Sheet();
        // Gives the directive something to damage: labels in row 1, two values in row 2, and 3 as
        // the next row.
        sheet.Take("LABEL,a", 0);
        sheet.Take("DATA,1,2", 0);
        EXPECT_EQ(Show(sheet.Take(line.text, line.ms)), line.shown) << line.text;
        EXPECT_EQ(sheet.NextRow(), 3u) << line.text;
        EXPECT_EQ(sheet.Cell(1, 1), "a") << line.text;
        EXPECT_EQ(sheet.Cell(2, 1), "1") << line.text;
        EXPECT_EQ(sheet.Cell(2, 2), "2") << line.text;
        // Has to come after the NextRow check, since this DATA writes row 3 itself. Landing there
        // also shows that the sheet still takes lines after a skipped one.
        EXPECT_EQ(Show(sheet.Take("DATA,TIMER", 1500)), "row 3: 1.5") << line.text;  // the timer was not reset
    }
}

// After row 65536 is written the next row is 65537, which ROW,GET reports although ROW,SET would
// refuse it. The DATA taken there is refused and leaves that number alone; ROW,SET,2 makes writing
// possible again.
TEST(Directives, NothingIsWrittenOutsideTheSheet) {
    DirectiveSheet sheet = Sheet();
    Play(sheet, {
                    {"ROW,SET,65536", 0, "next row 65536"},
                    {"DATA,last", 0, "row 65536: last"},
                    {"DATA,beyond", 0, "skipped: DATA beyond the sheet's last row: skipped (ROW,SET or CLEARDATA goes back)"},
                    {"ROW,GET", 0, "answer '65537\r\n'"},
                    {"ROW,SET,2", 0, "next row 2"},
                    {"DATA,first", 0, "row 2: first"},
                });
    std::string wide = "DATA";
    // One ",v" per column, so the line fills a row exactly to its last column and one more value
    // is too many.
    for (uint32_t c = 0; c < kv::host::kDirectiveColumns; ++c) wide += ",v";
    // The shown row is very long, so just its first 12 characters are compared, the length of "row
    // 3: v | v"; the last column is checked through Cell.
    EXPECT_EQ(Show(sheet.Take(wide, 0)).substr(0, 12), "row 3: v | v");
    EXPECT_EQ(sheet.Cell(3, kv::host::kDirectiveColumns), "v");
    // A line too wide is refused whole, not cut to fit.
    EXPECT_EQ(Show(sheet.Take(wide + ",v", 0)), "skipped: DATA with more values than the sheet has columns: skipped");
    // substr(4) drops "DATA" and keeps the list of values, so LABEL gets one label more than there
    // are columns.
    EXPECT_EQ(Show(sheet.Take("LABEL" + wide.substr(4) + ",v", 0)),
              "skipped: LABEL with more labels than the sheet has columns: skipped");
    // Row 2 took "first" and row 3 the full-width line; the two refused lines did not move the
    // next row.
    EXPECT_EQ(sheet.NextRow(), 4u);
}

}  // namespace

// A front end whose sheet the person types into answers CELL,GET from there; a cell it does not
// hold is answered as the directives left it, and a typed line end does not end the answer early.
TEST(Directives, CellGetReadsTheFrontEndsSheetWhenItHasOne) {
    DirectiveSheet sheet = Sheet();
    // Keeps the cells the reader was asked for, in order, for the check at the end. The lambda
    // holds it by reference, so it must outlive the last Take.
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    // Row comes before column, so B3 arrives as (3, 2). Returning nullopt means the front end does
    // not hold the cell, and the answer then comes from the sheet's own value, as A2 shows with 7.
    sheet.SetReader([&](uint32_t row, uint32_t column) -> std::optional<std::string> {
        asked.emplace_back(row, column);
        if (row == 3 && column == 2) return std::string("typed 42");
        // Each CR and each LF becomes one space in the answer: two after "two", one after "lines".
        // The answer's own CR LF is then the only line end.
        if (row == 4 && column == 1) return std::string("two\r\nlines\n");
        return std::nullopt;
    });
    Play(sheet, {
                    {"CELL,SET,B3,from the sketch", 0, "B3 = from the sketch"},
                    {"CELL,GET,B3", 0, "answer 'typed 42\r\n'"},
                    {"DATA,7", 0, "row 2: 7"},
                    {"CELL,GET,A2", 0, "answer '7\r\n'"},
                    {"CELL,GET,A4", 0, "answer 'two  lines \r\n'"},
                    {"CELL,GET,XFE1", 0, "skipped: CELL: 'XFE1' is no cell from A1 to XFD65536: skipped"},
                });
    // CELL,SET and DATA do not ask the reader, and XFE1 is refused before it would be asked, so
    // three calls remain.
    EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 2}, {2, 1}, {4, 1}}));
}
