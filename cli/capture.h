// The capture: after the first calculation, every line that the ports of the chosen OpenMode cells
// send becomes one row of the log's form (logging.h), with the time it arrived, until the count of
// lines is reached, every port went away, or Ctrl-C.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/capture_ask.h"
#include "cli/logging.h"
#include "cli/report.h"
#include "cli/sheet.h"
#include "host/fields.h"

namespace kv::cli {

struct CapturePlan : RowsPlan {
    // The lines of the one cell split into fields (capture_fields.h), columns after the line's own.
    std::optional<kv::host::FieldOptions> fields;
    // The one cell's port asked at a pace, each answer a row (capture_ask.h).
    std::optional<AskPlan> ask;
    // The lines of the one cell read as the loggers' line protocol (capture_directives.h).
    bool directives = false;
};

// A capture's rows end with a column of notes, as the Calc recorder's do: empty for a line that came
// during the capture; for a line that already waited in the port's receive queue when the capture
// began (its time unknown, only that it came before), the recorder's own words.
inline constexpr const char* kCaptureNoteColumn = "note";
inline constexpr const char* kWaitedNote = "waiting at the start: it came before";

// LogEnd::Done with lastRowAllErrors set when no port was left to capture (none opened, or every one
// went away): the exit status tells a script so.
LogResult RunCapture(const kv::cli::Sheet& sheet, kv::host::Host& host, Reporter& reporter, const CapturePlan& plan);

}  // namespace kv::cli
