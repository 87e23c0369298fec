// The few calls of the SQLite library that the database backend and the spool share: a connection
// in WAL mode, prepared statements, and what a failed call means for a log (try again later, or
// never).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/store/backend.h"

namespace kv::cli::store::sqlite {

// A failed call as the person is told it: "database or disk is full (SQLITE_FULL)".
std::string Why(sqlite3* db, int rc);
// What a failed call's code means for a log: a busy, locked, full or lost file may mend (Unreachable);
// a file that is no database, read-only or refuses the statement does not (Refused).
Outcome OutcomeOf(int rc);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    sqlite3_stmt* get() const { return stmt_.get(); }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    struct Finalize {
        void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
    };
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Db {
public:
    // Opens (and makes) the file, in WAL mode with NORMAL synchronization: a process killed at any
    // moment leaves the file whole, its last commits included. SQLITE_OK or the failed call's code,
    // with *why set.
    int Open(const std::string& path, std::string* why);
    void Close() { db_.reset(); }
    sqlite3* get() const { return db_.get(); }
    explicit operator bool() const { return db_ != nullptr; }
    // A statement with no result rows; SQLITE_OK or the code, *why set.
    int Exec(const std::string& sql, std::string* why);
    // A prepared statement, or an empty one with *rc and *why set.
    Statement Prepare(const std::string& sql, int* rc, std::string* why);
    // Test aid: the file grows to at most this many pages (PRAGMA max_page_count), so that a test
    // can fill it.
    int LimitPages(uint32_t pages, std::string* why);

private:
    struct CloseDb {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<sqlite3, CloseDb> db_;
};

// Binds one value at `index` (1-based): NULL, an integer, a double or the text's bytes.
int Bind(sqlite3_stmt* stmt, int index, const Value& value);
int BindText(sqlite3_stmt* stmt, int index, std::string_view text);
std::string ColumnText(sqlite3_stmt* stmt, int column);

}  // namespace kv::cli::store::sqlite
