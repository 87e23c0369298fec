/*
 * Interprets lines of comma-separated text as commands to a small sheet held in memory. Take
 * splits a line, picks the branch by its first field and returns a DirectiveStep that says what
 * was done, what to answer or why the line was skipped. Cell texts, the next row to fill and the
 * timer's start persist from one line to the next, so the order of lines matters. StepNote and
 * AnswerNote then turn a step into words for a person.
 */
#include "host/directives.h"

#include <charconv>
#include <ctime>

#include "host/format.h"
#include "host/values.h"

namespace kv::host {

namespace {

// Strips spaces only; a tab or carriage return stays and keeps a word from matching. The result is
// a view into the caller's text.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Gives at least one field, even for an empty line, so the first may be read unchecked. Empty
// fields count: "DATA,,5," gives four. The fields are views that live no longer than the line's
// text.
std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t comma; (comma = line.find(',')) != std::string_view::npos; line.remove_prefix(comma + 1))
        fields.push_back(line.substr(0, comma));
    fields.push_back(line);
    return fields;
}

// The line after its first `n` fields, commas and all: the text of a MSG, the value of a CELL,SET.
std::string_view After(std::string_view line, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) return {};
        line.remove_prefix(comma + 1);
    }
    return line;
}

// A word of capitals and digits that starts with a capital: the shape of a directive's name, so that
// one this interpreter does not know is told apart from a line of data.
bool LooksLikeDirective(std::string_view word) {
    if (word.empty() || word.front() < 'A' || word.front() > 'Z') return false;
    for (char c : word)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

DirectiveStep Skipped(std::string note) {
    DirectiveStep step;
    step.kind = DirectiveStep::Kind::Skipped;
    step.note = std::move(note);
    return step;
}

DirectiveStep Answer(std::string text) {
    DirectiveStep step;
    step.kind = DirectiveStep::Kind::Answer;
    step.answer = std::move(text) + "\r\n";
    return step;
}

std::string Formatted(int64_t unixMs, bool local, const char* format) {
    // Rounds down to the whole second before 1970 as well: -1 ms gives (-1 - 999) / 1000 = -1,
    // where plain division would give 0, a second too late.
    std::time_t t = static_cast<std::time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    std::tm tm{};
    if (local) localtime_r(&t, &tm);
    else gmtime_r(&t, &tm);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, format, &tm);
    return std::string(text, n);
}

}  // namespace

// Rows, labels and answers give an empty note; the default branch passes on the note that the step
// itself carries, such as the reason for a skip.
std::string StepNote(const DirectiveStep& step) {
    using Kind = DirectiveStep::Kind;
    switch (step.kind) {
    case Kind::Cleared: return "the rows cleared, the labels kept";
    case Kind::TimerReset: return "TIMER restarted";
    case Kind::RowSet: return "row " + std::to_string(step.row) + " is the next";
    case Kind::CellSet: return step.cell + " set";
    case Kind::Message: return "message: " + step.note;
    case Kind::Row:
    case Kind::Labels:
    case Kind::Answer: return "";
    default: return step.note;
    }
}

std::string AnswerNote(const DirectiveStep& step, int32_t sent) {
    // Leaves off the "\r\n" that Answer appended; the count compared with `sent` still includes
    // those two bytes.
    std::string shown = step.answer.substr(0, step.answer.size() >= 2 ? step.answer.size() - 2 : 0);
    if (sent == static_cast<int32_t>(step.answer.size())) return "answered " + shown;
    return "the answer " + shown + " could not be sent whole: the port took " + std::to_string(sent < 0 ? 0 : sent) +
           " of its " + std::to_string(step.answer.size()) + " bytes";
}

std::string DirectiveSheet::Cell(uint32_t row, uint32_t column) const {
    auto it = cells_.find({row, column});
    return it == cells_.end() ? std::string() : it->second;
}

// Replaces a value only when the whole of it, spaces aside, is one of the three words; any other
// value keeps its spaces. With the timer restarted at 1000 ms, TIMER at 2500 ms gives 1.5 seconds.
std::string DirectiveSheet::Replaced(std::string_view value, uint64_t ms) const {
    std::string_view word = Trimmed(value);
    int64_t unixMs = clock_.startUnixMs + static_cast<int64_t>(ms);
    if (word == "TIME") return Formatted(unixMs, clock_.local, "%H:%M:%S");
    if (word == "DATE") return Formatted(unixMs, clock_.local, "%Y-%m-%d");
    // A line given with an earlier time than the reset (a front end's clock is its own) counts from 0.
    if (word == "TIMER") return JsonNumber(ms < timerMs_ ? 0.0 : static_cast<double>(ms - timerMs_) / 1000.0);
    return std::string(value);
}

// Columns count from 1. Cells to the right of the last value keep what they held, so a short row
// written over a longer one leaves the old tail.
void DirectiveSheet::WriteRow(uint32_t row, const std::vector<std::string>& values) {
    for (std::size_t c = 0; c < values.size(); ++c) {
        auto key = std::make_pair(row, static_cast<uint32_t>(c + 1));
        // An empty value leaves its cell empty, as an empty cell is: nothing is held for it.
        if (values[c].empty()) cells_.erase(key);
        else cells_[key] = values[c];
    }
}

DirectiveStep DirectiveSheet::Data(const std::vector<std::string_view>& fields, uint64_t ms) {
    if (fields.size() < 2) return Skipped("DATA without values: skipped");
    if (fields.size() - 1 > kDirectiveColumns) return Skipped("DATA with more values than the sheet has columns: skipped");
    // Once the last row is filled, next_ stands one past it, and each further DATA line is refused
    // until next_ is moved back.
    if (next_ > kDirectiveRows) return Skipped("DATA beyond the sheet's last row: skipped (ROW,SET or CLEARDATA goes back)");
    DirectiveStep step;
    step.kind = DirectiveStep::Kind::Row;
    step.row = next_++;
    for (std::size_t i = 1; i < fields.size(); ++i) step.values.push_back(Replaced(fields[i], ms));
    WriteRow(step.row, step.values);
    return step;
}

DirectiveStep DirectiveSheet::Take(std::string_view line, uint64_t ms) {
    std::vector<std::string_view> fields = Split(line);
    std::string_view name = Trimmed(fields[0]);
    auto argument = [&](std::size_t i) { return i < fields.size() ? Trimmed(fields[i]) : std::string_view(); };
    DirectiveStep step;
    if (name == "DATA") return Data(fields, ms);
    if (name == "LABEL") {
        if (fields.size() < 2) return Skipped("LABEL without labels: skipped");
        if (fields.size() - 1 > kDirectiveColumns) return Skipped("LABEL with more labels than the sheet has columns: skipped");
        // The map is ordered by row, then column, so the labels in row 1 come first and the loop
        // can stop at the first cell of another row. Clearing them keeps a shorter set of labels
        // from leaving old ones behind.
        for (auto it = cells_.begin(); it != cells_.end() && it->first.first == 1;) it = cells_.erase(it);
        step.kind = DirectiveStep::Kind::Labels;
        step.row = 1;
        for (std::size_t i = 1; i < fields.size(); ++i) step.values.emplace_back(fields[i]);
        WriteRow(1, step.values);
        return step;
    }
    if (name == "CLEARDATA" || name == "RESETTIMER") {
        if (fields.size() > 1) return Skipped(std::string(name) + " takes nothing after it: skipped");
        if (name == "CLEARDATA") {
            // Columns start at 1, so column 0 sorts before every cell of the first data row, and
            // the labels above it survive. The timer runs on.
            cells_.erase(cells_.lower_bound({kDirectiveFirstRow, 0}), cells_.end());
            next_ = kDirectiveFirstRow;
            step.kind = DirectiveStep::Kind::Cleared;
        } else {
            timerMs_ = ms;
            step.kind = DirectiveStep::Kind::TimerReset;
        }
        return step;
    }
    if (name == "ROW") {
        std::string_view verb = argument(1);
        if (verb == "GET" && fields.size() == 2) return Answer(std::to_string(next_));
        if (verb == "SET" && fields.size() == 3) {
            std::string_view number = argument(2);
            uint32_t row = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), row);
            // Comparing `end` with the end of the text refuses trailing characters, as in "12x"; a
            // number too large for 32 bits is refused through `ec`.
            if (number.empty() || ec != std::errc() || end != number.data() + number.size() || row < kDirectiveFirstRow ||
                row > kDirectiveRows)
                return Skipped("ROW,SET wants a row from 2 to 65536, not '" + std::string(number) + "': skipped");
            next_ = row;
            step.kind = DirectiveStep::Kind::RowSet;
            step.row = row;
            return step;
        }
        return Skipped("ROW wants SET,n or GET: skipped");
    }
    if (name == "CELL") {
        std::string_view verb = argument(1);
        // GET takes exactly three fields, but SET takes four or more, as its value may hold
        // commas. "CELL,SET,B2," has an empty fourth field and empties the cell, while
        // "CELL,SET,B2" is skipped.
        if ((verb != "GET" || fields.size() != 3) && (verb != "SET" || fields.size() < 4))
            return Skipped("CELL wants SET,cell,value or GET,cell: skipped");
        std::string_view ref = argument(2);
        std::optional<CellRef> cell = ParseCellRef(ref);
        if (!cell) return Skipped("CELL: '" + std::string(ref) + "' is no cell from A1 to XFD65536: skipped");
        // The parsed reference counts from 0 and the sheet from 1: A1 becomes row 1, column 1.
        uint32_t row = cell->row + 1u;
        uint32_t column = cell->col + 1u;
        if (verb == "GET") {
            // The reader's text takes precedence; without a reader, or when it returns nothing,
            // the sheet's own cell answers.
            std::optional<std::string> read = reader_ ? reader_(row, column) : std::nullopt;
            if (!read) return Answer(Cell(row, column));
            // The answer is one line: a line end typed into the cell would end it early.
            for (char& c : *read)
                if (c == '\r' || c == '\n') c = ' ';
            return Answer(std::move(*read));
        }
        step.kind = DirectiveStep::Kind::CellSet;
        step.row = row;
        step.cell = CellName(*cell);
        // Taken from the line instead of the fields, so "CELL,SET,B2,1,5" stores "1,5". The text
        // is stored as it stands: TIME, DATE and TIMER are not replaced here, and next_ does not
        // move.
        step.values.emplace_back(After(line, 3));
        if (step.values[0].empty()) cells_.erase({row, column});
        else cells_[{row, column}] = step.values[0];
        return step;
    }
    if (name == "MSG") {
        if (fields.size() < 2) return Skipped("MSG without a text: skipped");
        step.kind = DirectiveStep::Kind::Message;
        step.note = std::string(After(line, 1));
        return step;
    }
    // A line such as "12.5" or "Hello" falls through to NotDirective, while "OK" has the shape of
    // a name and is skipped as unknown.
    if (LooksLikeDirective(name))
        return Skipped("unknown directive " + std::string(name) + ": skipped");
    step.kind = DirectiveStep::Kind::NotDirective;
    step.note = "not a directive";
    return step;
}

}  // namespace kv::host
