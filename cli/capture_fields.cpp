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
        if (!log_.Row(row.ms, {"", kv::host::CsvField(row.note)})) return false;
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
    if (!headerDone_) {
        headerDone_ = true;
        std::vector<std::string> columns{column_, kFieldsNoteColumn};
        for (const std::string& name : splitter_.Header())
            // Names may be the device's own labels: one that a spreadsheet would run stays a text.
            columns.push_back(kv::host::LooksLikeFormula(name) ? "'" + name : name);
        if (auto_)
            reporter_.Advise(splitter_.PickFailed()
                                 ? "--fields auto: no separator is in each of the first lines of " + ref_ +
                                       ": they are split at " + SeparatorShown(splitter_.Used())
                                 : "--fields auto: the lines of " + ref_ + " are split at " +
                                       SeparatorShown(splitter_.Used()));
        if (header_ && !log_.Header(columns)) return false;
        reporter_.Columns(ref_, kv::host::SeparatorName(splitter_.Used()), splitter_.Header());
    }
    for (kv::host::FieldRow row; splitter_.Next(&row);) {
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
        std::string json = ",\"fields\":[";
        for (std::size_t i = 0; i < row.fields.size(); ++i) {
            const kv::host::Field& field = row.fields[i];
            cells.push_back(kv::host::CsvValue(field.number ? kv::host::Value::Number(field.value)
                                                            : kv::host::Value::Text(field.text)));
            json += (i == 0 ? "" : ",") +
                    (field.number ? kv::host::JsonNumber(field.value) : kv::host::JsonString(field.text));
        }
        json += "]";
        if (!log_.Row(line.ms, cells)) return false;
        reporter_.Captured(ref_, line.text, line.ms, note, json);
        ++written_;
    }
    // Every line taken has its row now (or is the labels, which give none).
    return WriteLineless(SIZE_MAX);
}

}  // namespace kv::cli
