// The log: after the first calculation, the chosen cells and the cells that depend on them are
// calculated again at a steady pace, one CSV row per pass, until the count is reached or Ctrl-C.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli/report.h"
#include "host/sheet.h"

namespace kv::cli {

struct LogPlan {
    uint32_t everyMs = 1000;
    uint64_t count = 0;  // rows in all; 0: until Ctrl-C
    std::FILE* out = nullptr;
    std::vector<std::size_t> cells;  // recalculated each pass, in calculation order; also the columns
    bool header = true;              // false: the rows go after the header of a log being added to
};

// Interrupted: a signal between passes, the log is whole. PassInterrupted: a signal between the cells
// of a pass (the first included), whose row is not written.
enum class LogEnd { Done, Interrupted, WriteFailed, PassInterrupted };
struct LogResult {
    LogEnd end = LogEnd::Done;
    int error = 0;  // errno of a failed write
};

// Calculates the sheet once (the first row), then the plan's cells again every everyMs, pacing on
// GetTickCount and waiting through the platform clock's Idle. A signal during a cell ends the process
// (signals.h), so that pass writes no row; one between cells or passes ends the log after the row in
// hand.
LogResult RunLog(const kv::host::Sheet& sheet, kv::host::Host& host, Reporter& reporter, const LogPlan& plan);

// The header row of a log of these cells (without its line end): "time,ms,A2,A3".
std::string LogHeader(const kv::host::Sheet& sheet, const std::vector<std::size_t>& cells);

// The time of a row: UTC, ISO 8601 with milliseconds ("2024-05-01T10:00:00.250Z").
std::string IsoTime(int64_t unixMs);

}  // namespace kv::cli
