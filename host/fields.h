// Fields of captured lines: each line a device sends (lines.h) cut at a separator into fields, a field
// that is a number read as a number (its unit, "+0120.0 g", taken into its column's name), anything
// else kept as the text it was. Both front ends split with this one reader: xlsheet's --capture
// --fields and, through its bridge, the Calc recorder, so that a line gives the same row in both.
//
// The columns are named by the user, else by the instrument's own first line of labels (every field a
// text, and the line after it as long, with a number), else "field 1", "field 2", .... A labels line
// gives no row, whoever names the columns. A column's unit is the first one its numbers carry. Since both need lines to be
// seen, lines wait until the header is settled; each line after that gives its row at once.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::host {

// Runs of spaces are one separator, and spaces at either end of a line separate nothing.
enum class Separator { Comma, Semicolon, Tab, Spaces, Auto };

// ",", ";", "tab", "spaces" or "auto"; nullopt for anything else.
std::optional<Separator> ParseSeparator(std::string_view name);
// The name ParseSeparator reads.
std::string_view SeparatorName(Separator separator);

struct FieldOptions {
    Separator separator = Separator::Comma;
    bool decimalComma = false;       // numbers are written "21,5": only with ";" or tab between fields
    std::vector<std::string> names;  // the columns' names, one per field; empty: the labels or "field N"
};
// Why the options do not go together, or empty when they do.
std::string FieldOptionsProblem(const FieldOptions& options);

struct Field {
    bool number = false;
    double value = 0;  // when a number
    std::string unit;  // a number's unit, without the spaces before it ("g", "C", "%RH")
    std::string text;  // the field exactly as received
};

// One field read: a number when, spaces at both ends taken off, it is a number as ParseNumber reads
// one (a '+' too), the decimal point ',' instead of '.' with `decimalComma`, followed by nothing or by
// a unit: a word that starts with a letter, '%' or a byte from 0x80 up, and holds no digit, space or
// control byte ("0x1F" and "12h30" stay texts, and so does an "x" right after the digits: "0xFF").
Field ReadField(std::string_view text, bool decimalComma);

// The fields of a line at `separator` (not Auto), as views into `line`. A line gives at least one
// field, an empty one when it is empty, except at Spaces, where a blank line has none.
std::vector<std::string_view> SplitFields(std::string_view line, Separator separator);

// The separator of the lines: the first of tab, ';', ',' and spaces (',' and spaces not with a decimal
// comma) that cuts every non-empty line into two fields or more (a line may have a field more than
// another: its row's note tells); spaces only where a line then holds two numbers or more, so that
// "12.5 g" is not cut before its unit. nullopt when none does.
std::optional<Separator> PickSeparator(const std::vector<std::string>& lines, bool decimalComma);

struct FieldRow {
    std::size_t line = 0;  // which line it is, counted from 0 in the order they were added
    std::vector<Field> fields;
    // Empty, or what to know about the row: that it has more or fewer fields than the header, that a
    // number's unit is not its column's (it is then kept as a text).
    std::string note;
};

class FieldSplitter {
public:
    // How many lines auto looks at to pick its separator.
    static constexpr std::size_t kAutoSample = 3;

    explicit FieldSplitter(FieldOptions options);

    // Takes the next line, its text as received. Once the header is settled, each line gives its row.
    void Add(std::string_view line);
    // Settles the header with the lines seen so far, however few (the end of a capture, or when the
    // count of rows wanted is in hand).
    void Settle();
    bool Settled() const { return settled_; }
    // Before the header is settled: the first line may be the instrument's labels (its fields are
    // texts, none empty), which give no row, so that one line more is needed for the rows wanted.
    bool MayBeLabels() const;
    // The oldest row not taken yet; false when none waits.
    bool Next(FieldRow* row);

    // Once settled:
    // The separator lines are split at: the one given, or the one auto picked.
    Separator Used() const { return used_; }
    // Auto found no separator in every one of the first lines, and split at ',' (';' with a decimal
    // comma), so that each line is likely one field.
    bool PickFailed() const { return pickFailed_; }
    // The first line was the instrument's labels: it gives no row, and named the columns unless the
    // user did.
    bool LabelsLine() const { return labels_; }
    // The columns' names, each with its unit in brackets: "field 3 (g)".
    const std::vector<std::string>& Header() const { return header_; }

private:
    std::size_t Wanted() const;  // lines to see before the header can be settled
    FieldRow Row(std::size_t index, std::string_view line) const;

    FieldOptions options_;
    bool settled_ = false;
    Separator used_ = Separator::Comma;
    bool pickFailed_ = false;
    bool labels_ = false;
    std::vector<std::string> header_;
    std::vector<std::string> units_;  // per column of the header; empty: none
    std::vector<std::string> held_;   // lines that came before the header was settled
    std::size_t added_ = 0;
    std::deque<FieldRow> ready_;
};

}  // namespace kv::host
