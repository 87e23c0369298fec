#include "cli/dblog.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "cli/store/known.h"
#include "cli/store/sql.h"
#include "cli/store/sqlite_db.h"
#include "cli/store/url.h"
#include "host/format.h"

namespace kv::cli {

namespace {

// PostgreSQL cuts longer names short without a word; a name that long is refused instead.
constexpr std::size_t kLongestName = 63;

bool IsCall(const Expr& expr, const char* name) {
    return expr.kind == Expr::Kind::Call && strcasecmp(expr.name.c_str(), name) == 0;
}

// Whether a formula gives a text: the sheet's texts come from the two reading functions, the &
// operator and text constants, and reach other cells only by reference.
bool GivesText(const Sheet& sheet, const Expr& expr) {
    switch (expr.kind) {
    case Expr::Kind::Constant: return expr.value.kind == kv::host::Value::Kind::Str;
    case Expr::Kind::Call: return IsCall(expr, "ReadCom") || IsCall(expr, "ReadComLine");
    case Expr::Kind::Binary: return expr.name == "&";
    case Expr::Kind::Ref: {
        const SheetCell* cell = sheet.Find(expr.ref);
        if (cell == nullptr) return false;
        return cell->formula ? GivesText(sheet, cell->expr) : cell->constant.kind == kv::host::Value::Kind::Str;
    }
    default: return false;
    }
}

store::Value Stored(store::Value::Kind kind, int64_t integer, double real, std::string text) {
    store::Value value;
    value.kind = kind;
    value.integer = integer;
    value.real = real;
    value.text = std::move(text);
    return value;
}
store::Value IntValue(int64_t integer) { return Stored(store::Value::Kind::Int, integer, 0, ""); }
store::Value RealValue(double real) { return Stored(store::Value::Kind::Real, 0, real, ""); }
store::Value TextValue(std::string text) { return Stored(store::Value::Kind::Text, 0, 0, std::move(text)); }

// Why the columns cannot be a table's (a name too long, two alike), or empty; `rename` says how to
// name them otherwise.
std::string NamesProblem(const std::vector<store::Column>& columns, const std::string& rename) {
    std::vector<std::string> taken = {"station", "run", "seq"};
    for (const store::Column& column : columns) {
        if (column.name.size() > kLongestName)
            return "the column name " + column.name + " is longer than 63 bytes: " + rename;
        for (const std::string& name : taken) {
            if (strcasecmp(name.c_str(), column.name.c_str()) != 0) continue;
            return "two columns of the table would be named " + column.name + ": " + rename +
                   "; time, ms, note, station, run and seq are the table's own";
        }
        taken.push_back(column.name);
    }
    return "";
}

// The rows a spool holds are for one database, table and set of columns.
std::string SpoolTarget(const std::string& database, const std::string& table, const std::vector<store::Column>& columns) {
    std::string target = database + "\n" + table;
    for (const store::Column& column : columns)
        target += "\n" + column.name + " " + std::to_string(static_cast<int>(column.type));
    return target;
}

std::string Hostname() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace

std::string DefaultTable(const std::string& sheetPath) {
    std::string name = sheetPath.substr(sheetPath.find_last_of('/') + 1);
    if (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.erase(dot);
    std::string table;
    for (char c : name) {
        bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (c >= 'A' && c <= 'Z') table += static_cast<char>(c - 'A' + 'a');
        else table += word ? c : '_';
    }
    if (table.empty() || (table[0] >= '0' && table[0] <= '9')) table.insert(0, "log_");
    return table.substr(0, kLongestName);
}

std::string DefaultSpool(const std::string& sheetPath) {
    std::size_t slash = sheetPath.find_last_of('/');
    std::size_t dot = sheetPath.rfind('.');
    bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (extension ? sheetPath.substr(0, dot) : sheetPath) + ".spool";
}

std::string RunId(int64_t startUnixMs) {
    std::string time = IsoTime(startUnixMs, false);
    return time + "Z/" + std::to_string(getpid());
}

std::unique_ptr<DbLog> DbLog::Make(const DbSetup& setup, const Sheet& sheet, const std::vector<std::size_t>& cells,
                                   const std::vector<std::string>& columns, const LogClock& clock,
                                   std::string* problem) {
    std::unique_ptr<DbLog> log(new DbLog);
    log->setup_ = setup;
    log->clock_ = clock;
    bool stdinSheet = setup.sheetPath == "-";
    if (setup.table.empty() && stdinSheet) {
        *problem = "--db with a sheet from standard input needs --table NAME";
        return nullptr;
    }
    if (setup.spool.empty() && stdinSheet) {
        *problem = "--db with a sheet from standard input needs --spool PATH";
        return nullptr;
    }
    log->table_ = setup.table.empty() ? DefaultTable(setup.sheetPath) : setup.table;
    log->spoolPath_ = setup.spool.empty() ? DefaultSpool(setup.sheetPath) : setup.spool;
    if (log->table_.size() > kLongestName) {
        *problem = "--table: a table's name has at most 63 bytes, not " + std::to_string(log->table_.size());
        return nullptr;
    }
    if (std::string path = store::SqlitePath(setup.url); !path.empty() && path == log->spoolPath_) {
        *problem = "--db and the spool are both " + path + ": give the spool a file of its own (--spool PATH)";
        return nullptr;
    }

    log->columns_ = {{"time", store::Type::Timestamp}, {"ms", store::Type::BigInt}};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        bool text = setup.capture || GivesText(sheet, sheet.Cells()[cells[i]].expr);
        log->columns_.push_back({columns[i], text ? store::Type::Text : store::Type::Double});
    }
    // A capture's columns end with its note already; a log's get one.
    if (!setup.capture) log->columns_.push_back({kDbNoteColumn, store::Type::Text});
    log->noteAt_ = log->columns_.size() - 1;
    if (std::string why = NamesProblem(log->columns_, "name the cells' columns apart (B2=temp)"); !why.empty()) {
        *problem = "--db: " + why;
        return nullptr;
    }
    return log;
}

bool DbLog::Start(store::Driver::Notes notes, std::string* problem, bool* refused) {
    *refused = false;
    notes_ = std::move(notes);
    if (!setup_.fields) return StartDriver(0, problem, refused);
    // The fields' columns are known only from the first lines: until then the spool is only seen to
    // open, so that a spool that cannot be written stops the capture before it starts, and a table
    // whose columns already differ from those known refuses it.
    std::string why;
    if (!store::Spool::Open(spoolPath_, SpoolTarget(setup_.url, table_, columns_), &why, setup_.spoolPages)) {
        *problem = why;
        return false;
    }
    backend_ = store::OpenBackend(setup_.url);
    if (auto* check = dynamic_cast<store::KnownColumnsCheck*>(backend_.get())) {
        // A database away now is no reason not to start: the rows go to the spool meanwhile.
        store::Result result = check->CheckKnown(table_, columns_);
        if (result.outcome == store::Outcome::Refused) {
            *problem = result.why;
            *refused = true;
            return false;
        }
    }
    return true;
}

bool DbLog::StartDriver(uint64_t now, std::string* problem, bool* refused) {
    store::DriverSetup driverSetup;
    driverSetup.table = table_;
    driverSetup.columns = columns_;
    driverSetup.key = {setup_.station.empty() ? Hostname() : setup_.station, RunId(clock_.startUnixMs)};
    std::unique_ptr<store::Backend> backend = backend_ ? std::move(backend_) : store::OpenBackend(setup_.url);
    std::string target = SpoolTarget(backend->Describe(), table_, columns_);
    std::string why;
    std::unique_ptr<store::Spool> spool = store::Spool::Open(spoolPath_, target, &why, setup_.spoolPages);
    if (!spool) {
        *problem = why;
        return false;
    }
    driver_ = std::make_unique<store::Driver>(std::move(backend), std::move(spool), driverSetup, notes_);
    store::Result result = driver_->Start(now);
    if (result.outcome == store::Outcome::Refused) {
        *problem = result.why;
        *refused = true;
        return false;
    }
    return true;
}

bool DbLog::Columns(uint64_t now, const std::vector<std::string>& columns, const std::vector<bool>& numbers) {
    lastNow_ = std::max(lastNow_, now);
    // The line's column and the note are the capture's own, made before; the fields follow them.
    columns_.resize(noteAt_ + 1);
    for (std::size_t i = noteAt_ - 1; i < columns.size(); ++i)
        columns_.push_back({columns[i], i < numbers.size() && numbers[i] ? store::Type::Double : store::Type::Text});
    // The device's labels may name a field "Time": the user's names stand in for them.
    if (std::string why = NamesProblem(columns_, "name the fields otherwise with --names"); !why.empty()) {
        why_ = "--db: " + why;
        refused_ = true;
        return false;
    }
    // Lines that gave no field (blank ones split at spaces): a table made now would have no field
    // columns and refuse the next run's.
    if (columns_.size() == noteAt_ + 1) return true;
    return StartDriver(lastNow_, &why_, &refused_);
}

bool DbLog::Row(uint64_t ms, const std::vector<kv::host::Value>& values) {
    using Kind = kv::host::Value::Kind;
    lastNow_ = std::max(lastNow_, ms);
    std::vector<store::Value> row;
    row.push_back(IntValue(clock_.startUnixMs + static_cast<int64_t>(ms)));
    row.push_back(IntValue(static_cast<int64_t>(ms)));
    // The values stand in the columns after time and ms; a log has no value for the note, a capture
    // its own note there. A row of fields may have fewer values than the columns (their NULL) or more
    // (the row's note says so, and the line's column holds them).
    std::string note;
    std::size_t noteValue = noteAt_ - 2;
    if (setup_.capture && noteValue < values.size()) note = values[noteValue].str;
    for (std::size_t c = 2; c < columns_.size(); ++c) {
        store::Value stored;
        std::size_t i = c - 2;
        if (c == noteAt_ || i >= values.size()) {
            row.push_back(std::move(stored));
            continue;
        }
        const kv::host::Value& value = values[i];
        const std::string& name = columns_[c].name;
        bool text = columns_[c].type == store::Type::Text;
        if (value.kind == Kind::Err) {
            note += (note.empty() ? "" : "; ") + name + ": " + kv::host::Human(value);
        } else if (value.kind == Kind::Str && text) {
            stored = TextValue(value.str);
        } else if (value.kind == Kind::Num || value.kind == Kind::Int || value.kind == Kind::Bool) {
            double number = value.kind == Kind::Num ? value.num
                            : value.kind == Kind::Int ? value.integer
                                                      : (value.boolean ? 1 : 0);
            stored = text ? TextValue(kv::host::CsvValue(value)) : RealValue(number);
        } else if (value.kind == Kind::Str) {
            // A text where the column holds numbers (a reference the sheet fills otherwise, a field
            // that is no number): kept in the note rather than lost.
            note += (note.empty() ? "" : "; ") + name + ": " + kv::host::Human(value);
        }
        row.push_back(std::move(stored));
    }
    row[noteAt_] = note.empty() ? store::Value() : TextValue(note);
    // A capture's fields that no line named (an asking capture's queries that got no answer, and
    // nothing else): there is no table to store them in; the end tells how many.
    if (!driver_) {
        ++unstored_;
        return true;
    }
    return driver_->Add(ms, std::move(row));
}

bool DbLog::Tick(uint64_t now) {
    lastNow_ = std::max(lastNow_, now);
    return !driver_ || driver_->Tick(now);
}

uint32_t DbLog::WaitAtMost(uint64_t now, uint32_t bound) const {
    return driver_ ? static_cast<uint32_t>(driver_->WaitAtMost(now, bound)) : bound;
}

bool DbLog::Finish() {
    if (unstored_ != 0)
        notes_("no line of the capture named its fields, so the table " + store::QuoteIdentifier(table_) + " of " +
               (backend_ ? backend_->Describe() : std::string("the database")) + " is not made: its " +
               std::to_string(unstored_) + " rows without a line are not stored");
    return !driver_ || driver_->Finish(lastNow_);
}

}  // namespace kv::cli
