// A log's or a capture's rows in a database (--db URL): the table's columns and their SQL types from
// the sheet, each row's values as the table takes them, and the driver that commits them in batches
// and spools them while the database is away (store/driver.h).
//
// The table: time (a timestamp, UTC), ms (bigint), a column per logged cell, note (text), besides
// the key columns station, run and seq. A cell's column is text when its formula gives a text (ReadCom,
// ReadComLine, the & operator, a text constant, or a reference to one), else a double; a capture's
// line columns are texts. An error value is stored as NULL, and the note column names it
// ("temp: #VALUE!"), beside a capture's own note. A capture split into fields has the line, the note,
// then a column per field, a double where the first lines had a number, else text; those columns
// are known only once the first lines settled the header (Columns), and a text in a column of
// numbers is NULL there with the note holding it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/logging.h"
#include "cli/sheet.h"
#include "cli/store/driver.h"

namespace kv::cli {

inline constexpr const char* kDbNoteColumn = "note";

struct DbSetup {
    std::string url;
    std::string table;    // empty: the sheet's file name (DefaultTable)
    std::string station;  // empty: the host name
    std::string spool;    // empty: beside the sheet (DefaultSpool)
    std::string sheetPath;  // "-": standard input
    bool capture = false;   // the rows' last value is the capture's note
    // A capture split into fields: the rows are the line, the note, then the fields, whose columns
    // come once the first lines settled them (Columns).
    bool fields = false;
    uint32_t spoolPages = 0;  // test aid: the spool's largest size in pages (0: no bound)
};

// The sheet's file name without its folder and extension, made an identifier a person can type
// unquoted in SQL: lower case letters, digits and '_' ("Line 2.sheet" gives "line_2").
std::string DefaultTable(const std::string& sheetPath);
// Beside the sheet: its path with the extension ".spool" in place of its own.
std::string DefaultSpool(const std::string& sheetPath);
// The run identifier: the start's time in UTC and the process ("2027-01-03T12:30:00.123Z/4711").
std::string RunId(int64_t startUnixMs);

class DbLog : public RowStore {
public:
    // The table's columns from the log's (the names of the header) and the cells; nullptr with
    // *problem set (a usage error) when the names cannot be a table's.
    static std::unique_ptr<DbLog> Make(const DbSetup& setup, const Sheet& sheet, const std::vector<std::size_t>& cells,
                                       const std::vector<std::string>& columns, const LogClock& clock,
                                       std::string* problem);
    // Opens the spool and the database, makes or checks the table. False with *problem set, and
    // *refused when the database will not take this log (other columns): the log must not start.
    // Notes (the database away, rows an earlier run left) go to `notes`.
    bool Start(store::Driver::Notes notes, std::string* problem, bool* refused);

    bool Row(uint64_t ms, const std::vector<kv::host::Value>& values) override;
    bool Tick(uint64_t now) override;
    uint32_t WaitAtMost(uint64_t now, uint32_t bound) const override;
    // The fields' columns, after the line's and the note: the table is made or checked now. False
    // (Why(), and Refused() when the table has other columns or two would have one name) when the log
    // must not go on.
    bool Columns(uint64_t now, const std::vector<std::string>& columns, const std::vector<bool>& numbers) override;
    // The end, at the last time it was given: see Driver::Finish.
    bool Finish();
    uint64_t Spooled() const { return driver_ ? driver_->Spooled() : 0; }
    std::string Why() const { return driver_ && !driver_->Why().empty() ? driver_->Why() : why_; }
    // The database will not take this log's rows as they are (a usage error, as before the start).
    bool Refused() const { return refused_; }
    const std::string& SpoolPath() const { return spoolPath_; }

    // The table's columns, after the key columns.
    const std::vector<store::Column>& Columns() const { return columns_; }

private:
    // The driver over the spool and the database, the table made or checked: see Start.
    bool StartDriver(uint64_t now, std::string* problem, bool* refused);

    DbSetup setup_;
    LogClock clock_;
    std::string table_;
    std::string spoolPath_;
    std::vector<store::Column> columns_;
    std::size_t noteAt_ = 0;          // the note's column in columns_
    store::Driver::Notes notes_;
    std::unique_ptr<store::Backend> backend_;  // a capture's fields: from Start until its columns are known
    std::unique_ptr<store::Driver> driver_;
    std::string why_;
    bool refused_ = false;
    uint64_t unstored_ = 0;  // rows of a capture's fields that came with no column of a field known
    uint64_t lastNow_ = 0;
};

}  // namespace kv::cli
