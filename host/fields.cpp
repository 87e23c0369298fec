/*
 * Cuts device lines into fields, reads numbers and their units out of them, and settles a header
 * from the first lines. FieldSplitter::Add holds lines until Wanted() is met; Settle then fixes
 * the separator, labels, names and units and turns the held lines into rows. After that Add sends
 * each line straight through Row, and Next hands the rows out in the order the lines came. Row
 * reads used_, units_ and header_, so Settle fills these before calling it. SplitFields returns
 * views, so the line must outlive them.
 */
#include "host/fields.h"

#include <algorithm>

#include "host/values.h"

namespace kv::host {

namespace {

// Takes off the space character alone. A tab or CR at an end stays, and IsUnit then refuses it as
// a control byte, so "12\r" is kept as a text.
std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A unit after a number: a word of letters and signs ("g", "m/s", "%RH", "°C" in any 8-bit code),
// never digits, so that a time ("12h30") or a hexadecimal number ("0x1F") is no number with a unit.
bool IsUnit(std::string_view unit, bool attached) {
    if (unit.empty()) return false;
    // Plain char may be signed; without the cast a byte from 0x80 up could be negative and fail
    // the tests below.
    auto first = static_cast<unsigned char>(unit[0]);
    bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    if (!letter && first != '%' && first < 0x80) return false;
    // Only an x right against the digits is refused: "2 x" is 2 with the unit "x".
    if (attached && (first == 'x' || first == 'X')) return false;  // "0xFF", "2x"
    for (char ch : unit) {
        auto c = static_cast<unsigned char>(ch);
        // The space counts as a control byte here, so "12 g net" has no unit and stays a text.
        if (c <= 0x20 || c == 0x7f || IsDigit(ch)) return false;
    }
    return true;
}

// The number of `number` with the unit `rest` after it, as ParseNumber reads it once a decimal comma
// is made a point.
bool ReadNumber(std::string_view number, std::string_view rest, bool decimalComma, Field* field) {
    // Must be read before the trim, which takes away the very space that tells "2 x" from "2x".
    bool attached = !rest.empty() && rest.front() != ' ';
    std::string_view unit = TrimSpaces(rest);
    if (!unit.empty() && !IsUnit(unit, attached)) return false;
    std::string text(number);
    if (decimalComma) std::replace(text.begin(), text.end(), ',', '.');
    std::optional<double> value = ParseNumber(text);
    // The field is written only after this point, so a failed try leaves it a text and ReadField
    // can try again on the same field.
    if (!value) return false;
    field->number = true;
    field->value = *value;
    field->unit = std::string(unit);
    return true;
}

std::string FieldCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " field" : " fields");
}

}  // namespace

std::optional<Separator> ParseSeparator(std::string_view name) {
    if (name == ",") return Separator::Comma;
    if (name == ";") return Separator::Semicolon;
    if (name == "tab") return Separator::Tab;
    if (name == "spaces") return Separator::Spaces;
    if (name == "auto") return Separator::Auto;
    return std::nullopt;
}

std::string_view SeparatorName(Separator separator) {
    switch (separator) {
    case Separator::Comma: return ",";
    case Separator::Semicolon: return ";";
    case Separator::Tab: return "tab";
    case Separator::Spaces: return "spaces";
    case Separator::Auto: break;
    }
    return "auto";
}

// Auto passes with a decimal comma because PickSeparator then leaves out ',' and spaces by itself.
std::string FieldOptionsProblem(const FieldOptions& options) {
    if (options.decimalComma && (options.separator == Separator::Comma || options.separator == Separator::Spaces))
        return "a decimal comma needs ';' or tab between the fields (or auto, which then picks one of them), not '" +
               std::string(SeparatorName(options.separator)) + "'";
    for (const std::string& name : options.names)
        if (name.empty()) return "a column's name is empty";
    return "";
}

// Takes the longest run of characters a number may hold, and leaves it to ParseNumber whether the
// run is one. What follows the run must be a unit. With a decimal comma the '.' ends the run, so
// "1.5" leaves ".5", which is no unit, and the field stays a text.
Field ReadField(std::string_view text, bool decimalComma) {
    Field field;
    field.text = std::string(text);
    std::string_view t = TrimSpaces(text);
    char point = decimalComma ? ',' : '.';
    std::size_t end = 0;
    while (end < t.size() &&
           (IsDigit(t[end]) || t[end] == point || t[end] == '+' || t[end] == '-' || t[end] == 'e' || t[end] == 'E'))
        ++end;
    if (end == 0) return field;
    if (ReadNumber(t.substr(0, end), t.substr(end), decimalComma, &field)) return field;
    // "2eV": the 'e' begins the unit, not an exponent.
    if ((t[end - 1] == 'e' || t[end - 1] == 'E') && end > 1)
        ReadNumber(t.substr(0, end - 1), t.substr(end - 1), decimalComma, &field);
    return field;
}

std::vector<std::string_view> SplitFields(std::string_view line, Separator separator) {
    std::vector<std::string_view> fields;
    if (separator == Separator::Spaces) {
        std::size_t i = 0;
        for (;;) {
            while (i < line.size() && line[i] == ' ') ++i;
            // Reached after the spaces are skipped, so spaces at the end of a line add no empty
            // field.
            if (i == line.size()) break;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ') ++i;
            fields.push_back(line.substr(start, i - start));
        }
        return fields;
    }
    char at = separator == Separator::Semicolon ? ';' : separator == Separator::Tab ? '\t' : ',';
    std::size_t start = 0;
    for (std::size_t i; (i = line.find(at, start)) != std::string_view::npos; start = i + 1)
        fields.push_back(line.substr(start, i - start));
    // The rest after the last separator is a field even when empty: "a,,b," gives "a", "", "b" and
    // "".
    fields.push_back(line.substr(start));
    return fields;
}

std::optional<Separator> PickSeparator(const std::vector<std::string>& lines, bool decimalComma) {
    // The order decides when several would do: "21,5;22,0" splits at both ';' and ',', and ';'
    // wins because it is tried first.
    for (Separator candidate : {Separator::Tab, Separator::Semicolon, Separator::Comma, Separator::Spaces}) {
        if (decimalComma && (candidate == Separator::Comma || candidate == Separator::Spaces)) continue;
        bool splitsAll = true;
        bool any = false;
        bool twoNumbers = false;
        for (const std::string& line : lines) {
            // Empty lines neither speak for nor against a candidate. When there are no others,
            // `any` stays false and nothing is picked.
            if (line.empty()) continue;
            std::vector<std::string_view> fields = SplitFields(line, candidate);
            if (fields.size() < 2) {
                splitsAll = false;
                break;
            }
            any = true;
            std::size_t numbers = 0;
            for (std::string_view f : fields) numbers += ReadField(f, decimalComma).number ? 1 : 0;
            // One line with two numbers is enough to allow spaces; the other lines need only
            // split.
            if (numbers >= 2) twoNumbers = true;
        }
        if (splitsAll && any && (candidate != Separator::Spaces || twoNumbers)) return candidate;
    }
    return std::nullopt;
}

FieldSplitter::FieldSplitter(FieldOptions options) : options_(std::move(options)) {}

bool FieldSplitter::MayBeLabels() const {
    if (settled_ || held_.empty()) return false;
    Separator separator = options_.separator;
    // A provisional pick from the lines held so far, with the same fallback as Settle; nothing is
    // stored, so the next line may change it.
    if (separator == Separator::Auto)
        separator = PickSeparator(held_, options_.decimalComma)
                        .value_or(options_.decimalComma ? Separator::Semicolon : Separator::Comma);
    for (std::string_view f : SplitFields(held_[0], separator)) {
        Field field = ReadField(f, options_.decimalComma);
        if (field.number || TrimSpaces(field.text).empty()) return false;
    }
    return true;
}

std::size_t FieldSplitter::Wanted() const {
    // Auto waits for its whole sample, whatever the first line looks like, unless Settle is called
    // earlier.
    if (options_.separator == Separator::Auto) return kAutoSample;
    // A first line of texts alone may be the labels: the line after it tells.
    return MayBeLabels() ? 2 : 1;
}

void FieldSplitter::Add(std::string_view line) {
    // Counts labels and held lines too, so a row's `line` is its place among all lines added.
    std::size_t index = added_++;
    if (settled_) {
        ready_.push_back(Row(index, line));
        return;
    }
    held_.emplace_back(line);
    // Wanted() looks at held_, so the line must be in it first. With a given separator, a first
    // line holding a number settles at once, and one of texts alone waits for a second.
    if (held_.size() >= Wanted()) Settle();
}

void FieldSplitter::Settle() {
    // A second call does nothing, so a caller may settle at the end of a capture without asking
    // whether Add already did.
    if (settled_) return;
    settled_ = true;
    used_ = options_.separator;
    if (used_ == Separator::Auto) {
        std::optional<Separator> picked = PickSeparator(held_, options_.decimalComma);
        pickFailed_ = !picked;
        used_ = picked.value_or(options_.decimalComma ? Separator::Semicolon : Separator::Comma);
    }
    // These fields serve the header only. Row reads the held lines again later, once it can check
    // them against the columns' units.
    std::vector<std::vector<Field>> seen;
    for (const std::string& line : held_) {
        std::vector<Field> fields;
        for (std::string_view f : SplitFields(line, used_)) fields.push_back(ReadField(f, options_.decimalComma));
        seen.push_back(std::move(fields));
    }
    // The labels: texts, none empty, over a line as long with a number where a label stands. They are
    // the device's header, never a row, even where the user's names stand in the header instead.
    if (seen.size() >= 2 && seen[0].size() == seen[1].size()) {
        bool texts = std::none_of(seen[0].begin(), seen[0].end(),
                                  [](const Field& f) { return f.number || TrimSpaces(f.text).empty(); });
        bool numberUnder = std::any_of(seen[1].begin(), seen[1].end(), [](const Field& f) { return f.number; });
        labels_ = texts && numberUnder;
    }
    std::size_t first = labels_ ? 1 : 0;
    std::vector<std::string> names = options_.names;
    if (labels_ && names.empty())
        for (const Field& f : seen[0]) names.emplace_back(TrimSpaces(f.text));
    // Without names or labels, the first row's count of fields sets the count of columns.
    if (names.empty() && first < seen.size())
        for (std::size_t i = 0; i < seen[first].size(); ++i) names.push_back("field " + std::to_string(i + 1));
    units_.assign(names.size(), "");
    // Looks through the held rows until a number with a unit turns up: "5" then "6 g" gives the
    // column "g". Later lines no longer change it.
    for (std::size_t l = first; l < seen.size(); ++l)
        for (std::size_t c = 0; c < seen[l].size() && c < units_.size(); ++c)
            if (units_[c].empty() && seen[l][c].number) units_[c] = seen[l][c].unit;
    header_.clear();
    for (std::size_t c = 0; c < names.size(); ++c)
        header_.push_back(units_[c].empty() ? names[c] : names[c] + " (" + units_[c] + ")");
    // Comes last because Row needs units_ and header_ complete. held_ starts at the first line
    // added, so `l` is also the line's index.
    for (std::size_t l = first; l < held_.size(); ++l) ready_.push_back(Row(l, held_[l]));
    held_.clear();
}

FieldRow FieldSplitter::Row(std::size_t index, std::string_view line) const {
    FieldRow row;
    row.line = index;
    std::vector<std::string> notes;
    for (std::string_view text : SplitFields(line, used_)) {
        Field field = ReadField(text, options_.decimalComma);
        std::size_t column = row.fields.size();
        // A number in another unit than its column's would be read as the column's: it stays the text.
        if (field.number && !field.unit.empty()) {
            // A field beyond the header has no column unit, so a number with a unit there becomes
            // a text.
            std::string_view want = column < units_.size() ? std::string_view(units_[column]) : std::string_view();
            if (field.unit != want) {
                notes.push_back("field " + std::to_string(column + 1) + " in " + field.unit +
                                (want.empty() ? std::string(", its column has no unit")
                                              : ", its column in " + std::string(want)) +
                                ": kept as text");
                // Only the reading is undone; field.text still holds what came. In a column of
                // "g", "1.2 kg" stays that text, with a note.
                field.number = false;
                field.value = 0;
                field.unit.clear();
            }
        }
        row.fields.push_back(std::move(field));
    }
    // Put in front, so the note on the count of fields comes before those on units.
    if (row.fields.size() != header_.size())
        notes.insert(notes.begin(), FieldCount(row.fields.size()) + ", the header has " + std::to_string(header_.size()));
    for (const std::string& note : notes) row.note += (row.note.empty() ? "" : "; ") + note;
    return row;
}

// Leaves *row as it was when no row waits.
bool FieldSplitter::Next(FieldRow* row) {
    if (ready_.empty()) return false;
    *row = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

}  // namespace kv::host
