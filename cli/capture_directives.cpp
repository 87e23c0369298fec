/*
 * Turns each captured line into one log row and one captured-line report, carrying out on the way
 * what its directive asks. The directive sheet reads the line first, since the step it returns
 * decides the answer sent to the port, the note and the extra columns. The row is logged before
 * the line is reported as captured, so a failed write is neither reported nor counted.
 */
#include "cli/capture_directives.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "host/fields.h"
#include "host/format.h"
#include "platform/comm.h"

namespace kv::cli {

namespace {

using Kind = kv::host::DirectiveStep::Kind;

}  // namespace

DirectiveRows::DirectiveRows(LogFile& log, Reporter& reporter, std::string ref, kv::host::DirectiveClock clock,
                             uint64_t count)
    : sheet_(clock), log_(log), reporter_(reporter), ref_(std::move(ref)), count_(count) {}

bool DirectiveRows::Take(const kv::host::Capture::Line& line, int16_t comId, std::string note) {
    // Once the count is reached, a line is dropped before the sheet sees it: it changes nothing
    // there and gets no answer, yet this is no failure.
    if (count_ != 0 && written_ == count_) return true;
    kv::host::DirectiveStep step = sheet_.Take(line.text, line.ms);
    std::string said = kv::host::StepNote(step);
    if (step.kind == Kind::Answer) {
        // The size must fit an int16_t: 40000 bytes are cut to 32767, where a bare cast would give
        // -25536.
        int16_t size = static_cast<int16_t>(std::min<std::size_t>(step.answer.size(), 0x7FFF));
        int16_t sent = comId >= 0 ? WriteComm(comId, step.answer.data(), size) : -1;
        said = kv::host::AnswerNote(step, sent);
    }
    if (step.kind == Kind::Message) reporter_.Advise(ref_ + " says: " + step.note);
    if (!said.empty()) note += (note.empty() ? "" : "; ") + said;

    std::vector<std::string> cells{kv::host::CsvValue(kv::host::Value::Text(line.text)), kv::host::CsvField(note)};
    std::string json;
    if (step.kind == Kind::Row || step.kind == Kind::Labels) {
        cells.push_back(std::to_string(step.row));
        json = ",\"row\":" + std::to_string(step.row) + ",\"values\":[";
        for (std::size_t i = 0; i < step.values.size(); ++i) {
            const std::string& value = step.values[i];
            // A value that looks like a formula gets its apostrophe (CsvValue): it is the device's text.
            cells.push_back(kv::host::CsvValue(kv::host::Value::Text(value)));
            kv::host::Field field = kv::host::ReadField(value, false);
            // A number with a unit stays a string, so that the unit is kept.
            json += (i == 0 ? "" : ",") + (field.number && field.unit.empty() ? kv::host::JsonNumber(field.value)
                                                                               : kv::host::JsonString(value));
        }
        json += "]";
    }
    if (!log_.Row(line.ms, cells)) return false;
    reporter_.Captured(ref_, line.text, line.ms, note, json);
    ++written_;
    return true;
}

}  // namespace kv::cli
