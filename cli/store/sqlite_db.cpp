#include "cli/store/sqlite_db.h"

namespace kv::cli::store::sqlite {

namespace {

// Another writer of the file (a second station on a shared disk, a reader's checkpoint) holds its
// lock for moments: a commit waits that long before it counts as the database being away.
constexpr int kBusyWaitMs = 2000;

}  // namespace

std::string Why(sqlite3* db, int rc) {
    std::string text = db != nullptr && sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return text + " (SQLite code " + std::to_string(rc) + ")";
}

Outcome OutcomeOf(int rc) {
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
        return Outcome::Unreachable;
    default:
        return Outcome::Refused;
    }
}

int Db::Open(const std::string& path, std::string* why) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        *why = Why(raw, rc);
        db_.reset();
        return rc;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyWaitMs);
    // journal_mode answers with the mode it took; a file system without shared memory keeps the
    // rollback journal, which a kill does not corrupt either.
    if ((rc = Exec("PRAGMA journal_mode=WAL", why)) != SQLITE_OK || (rc = Exec("PRAGMA synchronous=NORMAL", why)) != SQLITE_OK) {
        db_.reset();
        return rc;
    }
    return SQLITE_OK;
}

int Db::Exec(const std::string& sql, std::string* why) {
    int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) *why = Why(db_.get(), rc);
    return rc;
}

Statement Db::Prepare(const std::string& sql, int* rc, std::string* why) {
    sqlite3_stmt* stmt = nullptr;
    *rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (*rc != SQLITE_OK) {
        *why = Why(db_.get(), *rc);
        sqlite3_finalize(stmt);
        return {};
    }
    return Statement(stmt);
}

int Db::LimitPages(uint32_t pages, std::string* why) {
    return Exec("PRAGMA max_page_count=" + std::to_string(pages), why);
}

int BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Bind(sqlite3_stmt* stmt, int index, const Value& value) {
    switch (value.kind) {
    case Value::Kind::Int: return sqlite3_bind_int64(stmt, index, value.integer);
    case Value::Kind::Real: return sqlite3_bind_double(stmt, index, value.real);
    case Value::Kind::Text: return BindText(stmt, index, value.text);
    case Value::Kind::Null: break;
    }
    return sqlite3_bind_null(stmt, index);
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text),
                                                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace kv::cli::store::sqlite
