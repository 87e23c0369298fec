// The embedded database: one SQLite file in WAL mode. Time is stored as text in UTC,
// "2027-01-03 12:30:00.250", which SQLite's date functions and the office's SQLite connection read
// as a date and time; ms and seq as integers, numbers as doubles, texts as text.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli/store/backend.h"
#include "cli/store/known.h"
#include "cli/store/sql.h"
#include "cli/store/sqlite_db.h"

namespace kv::cli::store {

namespace {

std::string TypeText(Type type) {
    switch (type) {
    case Type::Timestamp: return "TIMESTAMP";
    case Type::BigInt: return "BIGINT";
    case Type::Double: return "DOUBLE PRECISION";
    case Type::Text: break;
    }
    return "TEXT";
}

std::vector<Declared> Wanted(const std::vector<Column>& columns) {
    std::vector<Declared> wanted = KeyColumns("TEXT", "BIGINT");
    for (const Column& column : columns) wanted.emplace_back(column.name, TypeText(column.type));
    return wanted;
}

class SqliteBackend : public Backend, public KnownColumnsCheck {
public:
    explicit SqliteBackend(std::string path) : path_(std::move(path)) {}

    Result Prepare(const std::string& table, const std::vector<Column>& columns) override {
        insert_ = {};
        columns_ = columns;
        std::vector<Declared> wanted = Wanted(columns);
        std::vector<Declared> has;
        if (Result read = Read(table, &has); read.outcome != Outcome::Ok) return read;
        std::string why;
        int rc = SQLITE_OK;
        if (has.empty()) {
            std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(table) + " (";
            for (const Declared& column : wanted)
                sql += QuoteIdentifier(column.first) + " " + column.second + ", ";
            sql += "UNIQUE (\"station\", \"run\", \"seq\"))";
            if ((rc = db_.Exec(sql, &why)) != SQLITE_OK) return Fail(rc, "cannot make the table: " + why);
        } else if (std::string difference = ColumnsDifference(has, wanted, true); !difference.empty()) {
            return Other(table, difference);
        }
        std::string names = "\"station\", \"run\", \"seq\"";
        std::string marks = "?1, ?2, ?3";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            names += ", " + QuoteIdentifier(columns[i].name);
            marks += ", ?" + std::to_string(i + 4);
        }
        // A row stored before (its acknowledgement lost, or sent again from the spool) lands once.
        insert_ = db_.Prepare("INSERT INTO " + QuoteIdentifier(table) + " (" + names + ") VALUES (" + marks +
                                  ") ON CONFLICT (\"station\", \"run\", \"seq\") DO NOTHING",
                              &rc, &why);
        if (!insert_) return Fail(rc, "cannot store rows in the table " + QuoteIdentifier(table) + ": " + why);
        return {};
    }

    Result Insert(const Key& key, const std::vector<Row>& rows) override {
        if (!insert_) return {Outcome::Unreachable, Describe() + " is not open"};
        std::string why;
        int rc = db_.Exec("BEGIN IMMEDIATE", &why);
        if (rc != SQLITE_OK) return Fail(rc, why);
        sqlite3_stmt* stmt = insert_.get();
        for (const Row& row : rows) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            sqlite::BindText(stmt, 1, key.station);
            sqlite::BindText(stmt, 2, key.run);
            sqlite3_bind_int64(stmt, 3, row.seq);
            for (std::size_t i = 0; i < row.values.size() && i < columns_.size(); ++i) {
                const Value& value = row.values[i];
                int index = static_cast<int>(i + 4);
                if (columns_[i].type == Type::Timestamp && value.kind == Value::Kind::Int)
                    sqlite::BindText(stmt, index, DateTimeText(value.integer, false, ' '));
                else
                    sqlite::Bind(stmt, index, value);
            }
            rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE) {
                why = sqlite::Why(db_.get(), rc);
                sqlite3_reset(stmt);
                std::string ignored;
                db_.Exec("ROLLBACK", &ignored);
                return Fail(rc, why);
            }
        }
        sqlite3_reset(stmt);
        if ((rc = db_.Exec("COMMIT", &why)) != SQLITE_OK) {
            std::string ignored;
            db_.Exec("ROLLBACK", &ignored);
            return Fail(rc, why);
        }
        return {};
    }

    Result CheckKnown(const std::string& table, const std::vector<Column>& known) override {
        // A file not made yet has no table: the check makes none.
        struct stat file {};
        if (!db_ && stat(path_.c_str(), &file) != 0) return {};
        std::vector<Declared> has;
        if (Result read = Read(table, &has); read.outcome != Outcome::Ok) return read;
        if (has.empty()) return {};
        std::vector<Declared> wanted = Wanted(known);
        // The columns of the table that the known ones name; the others wait for the rest.
        std::erase_if(has, [&wanted](const Declared& column) {
            return std::none_of(wanted.begin(), wanted.end(), [&column](const Declared& want) {
                return strcasecmp(want.first.c_str(), column.first.c_str()) == 0;
            });
        });
        if (std::string difference = ColumnsDifference(has, wanted, true); !difference.empty())
            return Other(table, difference);
        return {};
    }

    std::string Describe() const override { return "sqlite:" + path_; }

private:
    Result Other(const std::string& table, const std::string& difference) const {
        return {Outcome::Refused, "the table " + QuoteIdentifier(table) + " of " + Describe() +
                                      " has other columns than the log: " + difference};
    }

    // The columns the table has, with their declared types; none when it is missing.
    Result Read(const std::string& table, std::vector<Declared>* has) {
        std::string why;
        int rc = SQLITE_OK;
        if (!db_ && (rc = db_.Open(path_, &why)) != SQLITE_OK) return Fail(rc, "cannot open it: " + why);
        sqlite::Statement info = db_.Prepare("SELECT name, type FROM pragma_table_info(?1)", &rc, &why);
        if (!info) return Fail(rc, why);
        sqlite::BindText(info.get(), 1, table);
        while ((rc = sqlite3_step(info.get())) == SQLITE_ROW)
            has->emplace_back(sqlite::ColumnText(info.get(), 0), sqlite::ColumnText(info.get(), 1));
        if (rc != SQLITE_DONE) return Fail(rc, sqlite::Why(db_.get(), rc));
        return {};
    }

    // A failure that may mend drops the connection, so that the next Prepare opens the file afresh
    // (a disk that was unmounted, a file that was moved away).
    Result Fail(int rc, const std::string& why) {
        Outcome outcome = sqlite::OutcomeOf(rc);
        if (outcome == Outcome::Unreachable && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
            insert_ = {};
            db_.Close();
        }
        return {outcome, Describe() + ": " + why};
    }

    std::string path_;
    sqlite::Db db_;
    sqlite::Statement insert_;
    std::vector<Column> columns_;
};

}  // namespace

std::unique_ptr<Backend> OpenSqlite(const std::string& path) { return std::make_unique<SqliteBackend>(path); }

}  // namespace kv::cli::store
