#include "cli/capture_fields.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "host/format.h"

namespace kv::cli {

namespace {

std::string SeparatorShown(kv::host::Separator separator) {
    switch (separator) {
    case kv::host::Separator::Tab: return "tabs";
    case kv::host::Separator::Spaces: return "runs of spaces";
    default: return "'" + std::string(kv::host::SeparatorName(separator)) + "'";
    }
}

// A field as the store takes it: a number in a column of numbers; otherwise the text exactly as
// received (a number in a column of texts too, "+0120.0 g" rather than 120); nothing at all for an
// empty field of a column of numbers.
kv::host::Value StoredField(const kv::host::Field& field, bool numberColumn) {
    if (!numberColumn) return kv::host::Value::Text(field.text);
    if (field.number) return kv::host::Value::Number(field.value);
    if (field.text.find_first_not_of(' ') == std::string::npos) return kv::host::Value();
    return kv::host::Value::Text(field.text);
}

}  // namespace

FieldRows::FieldRows(kv::host::FieldOptions options, LogFile& log, Reporter& reporter, std::string ref,
                     std::string column, bool header, uint64_t count)
    : splitter_(options),
      auto_(options.separator == kv::host::Separator::Auto),
      log_(log),
      reporter_(reporter),
      ref_(std::move(ref)),
      column_(std::move(column)),
      header_(header),
      count_(count) {}

bool FieldRows::Take(kv::host::Capture::Line line, std::string note) {
    if (count_ != 0 && written_ == count_) return true;
    splitter_.Add(line.text);
    lines_.push_back(std::move(line));
    notes_.push_back(std::move(note));
    // With the rows wanted in hand, the header is settled from them rather than waited for; a line
    // that may be the labels brings none.
    if (count_ != 0 && !splitter_.Settled() &&
        lines_.size() >= count_ - written_ + (splitter_.MayBeLabels() ? 1 : 0))
        splitter_.Settle();
    return WriteReady();
}

bool FieldRows::TakeLineless(uint64_t ms, std::string note) {
    if (count_ != 0 && written_ == count_) return true;
    lineless_.push_back({first_ + lines_.size(), ms, std::move(note)});
    return WriteReady();
}

bool FieldRows::WriteLineless(std::size_t line) {
    for (; !lineless_.empty() && lineless_.front().before <= line; lineless_.pop_front()) {
        if (count_ != 0 && written_ == count_) continue;
        const Lineless& row = lineless_.front();
        // No line: no fields either, and the store's line column is empty (NULL), not an empty text.
        if (!log_.Row(row.ms, {"", kv::host::CsvField(row.note)}, {kv::host::Value(), kv::host::Value::Text(row.note)}))
            return false;
        reporter_.Captured(ref_, "", row.ms, row.note);
        ++written_;
    }
    return true;
}

bool FieldRows::Finish() {
    splitter_.Settle();
    return WriteReady();
}

bool FieldRows::WriteReady() {
    if (!splitter_.Settled()) return true;
    std::deque<kv::host::FieldRow> rows;
    for (kv::host::FieldRow row; splitter_.Next(&row);) rows.push_back(std::move(row));
    if (!headerDone_) {
        headerDone_ = true;
        // A column holds numbers when a number stands in it in the lines that settled the header (as
        // its unit is the first one they carry): a first reading that is an overload's text does not
        // make a weight's column a text.
        numbers_.assign(splitter_.Header().size(), false);
        for (const kv::host::FieldRow& row : rows)
            for (std::size_t c = 0; c < row.fields.size() && c < numbers_.size(); ++c)
                numbers_[c] = numbers_[c] || row.fields[c].number;
        std::vector<std::string> columns{column_, kFieldsNoteColumn};
        std::vector<std::string> stored = columns;
        std::vector<bool> numbers{false, false};
        for (std::size_t c = 0; c < splitter_.Header().size(); ++c) {
            const std::string& name = splitter_.Header()[c];
            // Names may be the device's own labels: one that a spreadsheet would run stays a text.
            columns.push_back(kv::host::LooksLikeFormula(name) ? "'" + name : name);
            stored.push_back(name);
            numbers.push_back(numbers_[c]);
        }
        // The store first: a table of other columns refuses the log before the file has a row of it.
        // Only lines name and type the fields: without one (the device off all along) the store is
        // given no columns.
        if (first_ + lines_.size() != 0 && !log_.Columns(lines_.empty() ? 0 : lines_.front().ms, stored, numbers))
            return false;
        if (auto_)
            reporter_.Advise(splitter_.PickFailed()
                                 ? "--fields auto: no separator is in each of the first lines of " + ref_ +
                                       ": they are split at " + SeparatorShown(splitter_.Used())
                                 : "--fields auto: the lines of " + ref_ + " are split at " +
                                       SeparatorShown(splitter_.Used()));
        if (header_ && !log_.Header(columns)) return false;
        reporter_.Columns(ref_, kv::host::SeparatorName(splitter_.Used()), splitter_.Header());
    }
    for (kv::host::FieldRow& row : rows) {
        // A line that gives no row (the device's labels) is in the header.
        while (first_ < row.line) {
            lines_.pop_front();
            notes_.pop_front();
            ++first_;
        }
        if (!WriteLineless(row.line)) return false;
        kv::host::Capture::Line line = std::move(lines_.front());
        std::string note = std::move(notes_.front());
        lines_.pop_front();
        notes_.pop_front();
        ++first_;
        if (count_ != 0 && written_ == count_) continue;
        if (!row.note.empty()) note += (note.empty() ? "" : "; ") + row.note;
        std::vector<std::string> cells{kv::host::CsvValue(kv::host::Value::Text(line.text)),
                                       kv::host::CsvField(note)};
        std::vector<kv::host::Value> values{kv::host::Value::Text(line.text), kv::host::Value::Text(note)};
        std::string json = ",\"fields\":[";
        for (std::size_t i = 0; i < row.fields.size(); ++i) {
            const kv::host::Field& field = row.fields[i];
            cells.push_back(kv::host::CsvValue(field.number ? kv::host::Value::Number(field.value)
                                                            : kv::host::Value::Text(field.text)));
            json += (i == 0 ? "" : ",") +
                    (field.number ? kv::host::JsonNumber(field.value) : kv::host::JsonString(field.text));
            values.push_back(StoredField(field, i < numbers_.size() && numbers_[i]));
        }
        json += "]";
        if (!log_.Row(line.ms, cells, values)) return false;
        reporter_.Captured(ref_, line.text, line.ms, note, json);
        ++written_;
    }
    // Every line taken has its row now (or is the labels, which give none).
    return WriteLineless(SIZE_MAX);
}

}  // namespace kv::cli
