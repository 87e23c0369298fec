// The log: after the first calculation, the chosen cells, the cells they draw on (but not the
// OpenMode cells, whose ports stay open) and the cells that depend on any of them are calculated
// again at a steady pace, one CSV row per pass, until the count is reached or Ctrl-C. The
// capture (capture.h) writes its rows in the same form, through the same LogFile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/report.h"
#include "cli/sheet.h"
#include "cli/window.h"

namespace kv::cli {

// How the time column is written: UTC (the default) or the machine's local time; the header says which.
struct LogClock {
    bool local = false;
    int64_t startUnixMs = 0;  // the wall-clock time of ms 0
};

// Where a log's rows also go, as values rather than CSV fields: a database (dblog.h). Times are the
// log's own, milliseconds since its start.
class RowStore {
public:
    virtual ~RowStore() = default;
    // A row at `ms`, one value per column; false when the log cannot go on.
    virtual bool Row(uint64_t ms, const std::vector<kv::host::Value>& values) = 0;
    // Between rows, at `now`: what is due (a batch to commit, the database tried again); false when
    // the log cannot go on.
    virtual bool Tick(uint64_t now) = 0;
    // How long the log may wait at `now` before Tick is due again, at most `bound`.
    virtual uint32_t WaitAtMost(uint64_t now, uint32_t bound) const = 0;
    // A capture split into fields (capture_fields.h) knows its columns only once its first lines
    // settled them, at `now`: `columns` after time and ms, as the header names them, and which of them
    // hold numbers (the others texts). Its rows follow. False when the log cannot go on.
    virtual bool Columns(uint64_t now, const std::vector<std::string>& columns, const std::vector<bool>& numbers) = 0;
};

// The rows of a log or a capture as they reach the file: "time,ms,..." with CR LF line ends (RFC 4180),
// each row flushed as it is written, so that a log read while it grows, or cut short, loses nothing.
class LogFile {
public:
    // `window`: where the rows are also shown (--window), when not null.
    // `out` null: no CSV (the rows go to `store` alone).
    LogFile(std::FILE* out, LogClock clock, Window* window = nullptr, RowStore* store = nullptr)
        : out_(out), clock_(clock), window_(window), store_(store) {}
    bool Header(const std::vector<std::string>& columns);
    // A row of the fields (already CSV fields) at `ms` since the start; the file and the window only.
    bool Row(uint64_t ms, const std::vector<std::string>& fields);
    // A row of values: their CSV fields to the file, and the values to the store.
    bool Row(uint64_t ms, const std::vector<kv::host::Value>& values);
    // A row whose fields for the file are not the values' own CSV fields (a capture's fields, written
    // as the CSV writes them, stored as the table takes them).
    bool Row(uint64_t ms, const std::vector<std::string>& fields, const std::vector<kv::host::Value>& values);
    // The columns of a capture's fields, to the store (RowStore::Columns); the header is Header's.
    bool Columns(uint64_t now, const std::vector<std::string>& columns, const std::vector<bool>& numbers);
    // errno of the failed write; 0 when the store stopped the log.
    int Error() const { return error_; }
    std::string Time(uint64_t ms) const;

private:
    bool Write(std::string line);
    std::FILE* out_;
    LogClock clock_;
    Window* window_;
    RowStore* store_;
    int error_ = 0;
};

// Where a log's or a capture's rows go, and what they hold.
struct RowsPlan {
    uint64_t count = 0;  // rows in all; 0: until Ctrl-C (a capture: or until every port is gone)
    std::FILE* out = nullptr;
    // A log's cells are recalculated each pass, in calculation order; a capture's are the OpenMode
    // cells whose ports it reads. Either way they are also the columns.
    std::vector<std::size_t> cells;
    std::vector<std::string> columns;  // the header's name of each cell (LogColumns); a capture's then "note"
    LogClock clock;
    bool header = true;  // false: the rows go after the header of a log being added to
    Window* window = nullptr;  // --window: the last rows shown in place on the terminal
    RowStore* store = nullptr;  // --db: the database the rows also go to
};

struct LogPlan : RowsPlan {
    uint32_t everyMs = 1000;
    // The cells the logged cells draw on (LogSources): each pass calculates them again first, as a
    // query sent by SendCom before the ReadComLine that reads its answer.
    std::vector<std::size_t> sources;
};

// The formula cells that the cells named for a log draw on, directly or through others, in
// calculation order, but not the OpenMode cells (their ports stay open for the whole log) nor what
// only they draw on.
std::vector<std::size_t> LogSources(const kv::cli::Sheet& sheet, const std::vector<std::string>& named);

// Interrupted: a signal between passes, the log is whole. PassInterrupted: a signal between the cells
// of a pass (the first included), whose row is not written.
enum class LogEnd { Done, Interrupted, WriteFailed, PassInterrupted };
struct LogResult {
    LogEnd end = LogEnd::Done;
    int error = 0;  // errno of a failed write
    // The last row written held nothing but error values: a script that runs the log learns from the
    // exit status that its port is dead.
    bool lastRowAllErrors = false;
};

// Calculates the sheet once (the first row), then the plan's cells again every everyMs, pacing on
// GetTickCount and waiting through the platform clock's Idle. A signal during a cell ends the process
// (signals.h), so that pass writes no row; one between cells or passes ends the log after the row in
// hand.
LogResult RunLog(const kv::cli::Sheet& sheet, kv::host::Host& host, Reporter& reporter, const LogPlan& plan);

// The header's names of the cells: the name given on the command line ("A2=temp"), else the label the
// sheet puts beside the cell (a text in the cell to its left, "A2: Temperature" beside B2), else the
// reference itself.
std::vector<std::string> LogColumns(const kv::cli::Sheet& sheet, const std::vector<std::size_t>& cells,
                                    const std::map<std::string, std::string>& names);

// The header row (without its line end): "time (UTC),ms,temp,A3".
std::string LogHeader(const std::vector<std::string>& columns, const LogClock& clock);

// The time of a row: ISO 8601 with milliseconds ("2024-05-01T10:00:00.250"), in UTC or local time.
std::string IsoTime(int64_t unixMs, bool local = false);
// The wall clock now, in milliseconds since 1970.
int64_t UnixNowMs();

}  // namespace kv::cli
