// The line protocol of the microcontroller loggers: a sketch prints lines such as "LABEL,Time,Temp"
// and "DATA,TIME,21.5" that fill the log's sheet, and asks for what it holds ("CELL,GET,B2"). This is
// the interpreter alone, with no port, file or clock of its own: the front end hands it each line with
// its time and writes, sends and shows what it answers. Used by xlsheet's --capture --protocol
// directives (cli/capture_directives) and meant for the Calc recorder as well.
//
// The log's sheet is a table of texts as a spreadsheet's sheet is, rows 1 to 65536 and columns A to
// XFD: row 1 holds the labels, the rows of DATA start at row 2. A device's text is only ever a value
// of that table: no directive reaches a cell outside it, a formula or a file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::host {

inline constexpr uint32_t kDirectiveRows = 65536;
inline constexpr uint32_t kDirectiveColumns = 16384;  // A to XFD
inline constexpr uint32_t kDirectiveFirstRow = 2;     // row 1 holds the labels

// How TIME and DATE are written: from the wall-clock time of ms 0, in local time (the loggers' own
// way) or, for a reproducible run, in UTC.
struct DirectiveClock {
    int64_t startUnixMs = 0;
    bool local = true;
};

// What one line did.
struct DirectiveStep {
    enum class Kind {
        Row,           // DATA: `values` written into row `row` from column A on
        Labels,        // LABEL: `values` are row 1
        Cleared,       // CLEARDATA
        TimerReset,    // RESETTIMER
        RowSet,        // ROW,SET: `row` is the next
        CellSet,       // CELL,SET: the cell `cell` (its name) now holds values[0], in row `row`
        Answer,        // ROW,GET or CELL,GET: `answer` goes back to the port
        Message,       // MSG: `note` is the text to show
        NotDirective,  // a line of no directive: kept in the log only
        Skipped,       // an unknown or malformed directive: `note` says why, nothing changed
    };
    Kind kind = Kind::NotDirective;
    uint32_t row = 0;
    std::string cell;
    std::vector<std::string> values;
    std::string answer;  // a whole line, CR LF at its end
    std::string note;
};

// What the note of a line's row in a log says of the step, for a step that writes no row of its own
// (CLEARDATA, RESETTIMER, ROW,SET, CELL,SET, MSG, a line of no directive, one skipped); empty for the
// others. An answer's note is AnswerNote's: only the front end knows how much of it the port took.
std::string StepNote(const DirectiveStep& step);
// The note of an Answer step whose line the port took `sent` bytes of (-1: none, the port had gone).
std::string AnswerNote(const DirectiveStep& step, int32_t sent);

class DirectiveSheet {
public:
    explicit DirectiveSheet(DirectiveClock clock) : clock_(clock) {}
    // The line (its line end taken off) that came `ms` after the start.
    DirectiveStep Take(std::string_view line, uint64_t ms);
    // The row the next DATA writes.
    uint32_t NextRow() const { return next_; }
    // The text of a cell (1-based), empty when nothing set it.
    std::string Cell(uint32_t row, uint32_t column) const;
    // A front end whose log's sheet the person can type into (the Calc recorder's) reads CELL,GET's
    // cell there: the text of the cell (1-based) as it is now, or nullopt for the cell as the
    // directives left it.
    using CellReader = std::function<std::optional<std::string>(uint32_t row, uint32_t column)>;
    void SetReader(CellReader reader) { reader_ = std::move(reader); }

private:
    DirectiveStep Data(const std::vector<std::string_view>& fields, uint64_t ms);
    std::string Replaced(std::string_view value, uint64_t ms) const;
    void WriteRow(uint32_t row, const std::vector<std::string>& values);

    DirectiveClock clock_;
    std::map<std::pair<uint32_t, uint32_t>, std::string> cells_;  // (row, column), 1-based
    uint32_t next_ = kDirectiveFirstRow;
    uint64_t timerMs_ = 0;
    CellReader reader_;
};

}  // namespace kv::host
