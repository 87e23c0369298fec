/*
 * Keeps a SQLite file as a queue of rows for each target, so that rows can wait there until they
 * are sent. Open makes the tables, finds the target's number and counts what is held; the other
 * methods work on that number. Add appends rows, Oldest reads them in id order without taking them
 * out, and Remove deletes them once the caller has passed them on. EncodeValues and DecodeValues
 * turn a row's values into the blob column and back. count_ is a tally kept in memory beside the
 * file, so each method that learns more about the rows corrects it.
 */
#include "cli/store/spool.h"

#include <cstring>

namespace kv::cli::store {

namespace {

void PutBytes(std::string* out, const void* bytes, std::size_t n) { out->append(static_cast<const char*>(bytes), n); }

}  // namespace

// Each value: its kind's byte ('N', 'I', 'R', 'T'), then 8 bytes of the integer or double, or a
// text's 4-byte length and its bytes (the host's byte order: a spool stays on its machine).
std::string EncodeValues(const std::vector<Value>& values) {
    std::string out;
    for (const Value& value : values) {
        switch (value.kind) {
        case Value::Kind::Null: out += 'N'; break;
        case Value::Kind::Int:
            out += 'I';
            PutBytes(&out, &value.integer, sizeof value.integer);
            break;
        case Value::Kind::Real:
            out += 'R';
            PutBytes(&out, &value.real, sizeof value.real);
            break;
        case Value::Kind::Text: {
            out += 'T';
            uint32_t size = static_cast<uint32_t>(value.text.size());
            PutBytes(&out, &size, sizeof size);
            out += value.text;
            break;
        }
        }
    }
    return out;
}

// Reads what EncodeValues wrote: where the low byte comes first, the bytes 'T', 2, 0, 0, 0, 'h',
// 'i' give the text "hi". No bytes at all give an empty list and true. After false, the list may
// still hold the values read before the bad one.
bool DecodeValues(const std::string& bytes, std::vector<Value>* values) {
    values->clear();
    std::size_t at = 0;
    auto take = [&](void* into, std::size_t n) {
        // `at` never passes the end, so the subtraction cannot wrap below zero.
        if (bytes.size() - at < n) return false;
        std::memcpy(into, bytes.data() + at, n);
        at += n;
        return true;
    };
    while (at < bytes.size()) {
        Value value;
        char kind = bytes[at++];
        if (kind == 'N') {
        } else if (kind == 'I') {
            value.kind = Value::Kind::Int;
            if (!take(&value.integer, sizeof value.integer)) return false;
        } else if (kind == 'R') {
            value.kind = Value::Kind::Real;
            if (!take(&value.real, sizeof value.real)) return false;
        } else if (kind == 'T') {
            value.kind = Value::Kind::Text;
            uint32_t size = 0;
            // The length is checked first because substr would quietly return a shorter text from
            // a blob that was cut off.
            if (!take(&size, sizeof size) || bytes.size() - at < size) return false;
            value.text = bytes.substr(at, size);
            at += size;
        } else {
            return false;
        }
        values->push_back(std::move(value));
    }
    return true;
}

std::unique_ptr<Spool> Spool::Open(const std::string& path, std::string target, std::string* why, uint32_t maxPages) {
    std::unique_ptr<Spool> spool(new Spool);
    spool->path_ = path;
    spool->target_ = std::move(target);
    std::string problem;
    // The steps run in order and stop at the first failure, so `problem` holds that step's
    // message. The tables are made only where missing, which lets an existing spool open with its
    // rows.
    if (spool->db_.Open(path, &problem) != SQLITE_OK ||
        // A row names its target by number: the target's text (the database, table and columns) is
        // long, and a spool of a long outage holds millions of rows.
        spool->db_.Exec("CREATE TABLE IF NOT EXISTS targets (id INTEGER PRIMARY KEY, target TEXT NOT NULL UNIQUE);"
                        "CREATE TABLE IF NOT EXISTS spool (id INTEGER PRIMARY KEY AUTOINCREMENT, target INTEGER NOT NULL, "
                        "station TEXT NOT NULL, run TEXT NOT NULL, seq INTEGER NOT NULL, row BLOB NOT NULL);"
                        "CREATE INDEX IF NOT EXISTS spool_target ON spool (target, id)",
                        &problem) != SQLITE_OK ||
        (maxPages != 0 && spool->db_.LimitPages(maxPages, &problem) != SQLITE_OK)) {
        *why = "cannot open the spool " + path + ": " + problem;
        return nullptr;
    }
    int rc = SQLITE_OK;
    // The update changes nothing, but it makes RETURNING give the id of a target already listed;
    // DO NOTHING would return no row for it.
    sqlite::Statement known = spool->db_.Prepare(
        "INSERT INTO targets (target) VALUES (?1) ON CONFLICT (target) DO UPDATE SET target = target RETURNING id", &rc,
        &problem);
    if (known) {
        sqlite::BindText(known.get(), 1, spool->target_);
        if ((rc = sqlite3_step(known.get())) == SQLITE_ROW) spool->targetId_ = sqlite3_column_int64(known.get(), 0);
        else problem = sqlite::Why(spool->db_.get(), rc);
    }
    if (rc != SQLITE_ROW) {
        *why = "cannot open the spool " + path + ": " + problem;
        return nullptr;
    }
    // The insert was stepped only to its first row, so it is released here rather than left
    // pending while the rows are counted.
    known = {};
    // The comparison is 1 or 0 for each row, so the sum counts this target's rows: with 5 rows, 3
    // of them its own, count_ is 3 and others_ is 2. On an empty table the sum is NULL, hence the
    // coalesce.
    sqlite::Statement count =
        spool->db_.Prepare("SELECT coalesce(sum(target = ?1), 0), count(*) FROM spool", &rc, &problem);
    if (count) {
        sqlite3_bind_int64(count.get(), 1, spool->targetId_);
        rc = sqlite3_step(count.get());
    }
    if (rc != SQLITE_ROW) {
        *why = "cannot read the spool " + path + ": " + (count ? sqlite::Why(spool->db_.get(), rc) : problem);
        return nullptr;
    }
    spool->count_ = static_cast<uint64_t>(sqlite3_column_int64(count.get(), 0));
    spool->others_ = static_cast<uint64_t>(sqlite3_column_int64(count.get(), 1)) - spool->count_;
    return spool;
}

bool Spool::Add(const Key& key, const std::vector<Row>& rows, std::string* why) {
    std::string problem;
    // IMMEDIATE takes the write lock at once, so a file locked by another writer fails here,
    // before the first insert.
    int rc = db_.Exec("BEGIN IMMEDIATE", &problem);
    sqlite::Statement insert;
    if (rc == SQLITE_OK)
        insert = db_.Prepare("INSERT INTO spool (target, station, run, seq, row) VALUES (?1, ?2, ?3, ?4, ?5)", &rc,
                             &problem);
    for (std::size_t i = 0; insert && i < rows.size(); ++i) {
        sqlite3_stmt* stmt = insert.get();
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, targetId_);
        sqlite::BindText(stmt, 2, key.station);
        sqlite::BindText(stmt, 3, key.run);
        sqlite3_bind_int64(stmt, 4, rows[i].seq);
        std::string blob = EncodeValues(rows[i].values);
        // SQLite must take its own copy, since `blob` is gone at the end of this pass.
        sqlite3_bind_blob64(stmt, 5, blob.data(), blob.size(), SQLITE_TRANSIENT);
        if ((rc = sqlite3_step(stmt)) != SQLITE_DONE) {
            problem = sqlite::Why(db_.get(), rc);
            break;
        }
        // A finished step reports SQLITE_DONE, which is not SQLITE_OK; without this the check
        // after the loop would roll good rows back.
        rc = SQLITE_OK;
    }
    insert = {};
    if (rc == SQLITE_OK) rc = db_.Exec("COMMIT", &problem);
    if (rc != SQLITE_OK) {
        // The rollback's own result is dropped, as there may be no transaction left to undo;
        // `problem` keeps the first error.
        std::string ignored;
        db_.Exec("ROLLBACK", &ignored);
        *why = "the spool " + path_ + " cannot take more rows: " + problem;
        return false;
    }
    // Counted only after the commit, so a failed Add leaves the tally as it was.
    count_ += rows.size();
    return true;
}

bool Spool::Oldest(std::size_t most, std::vector<SpooledRow>* rows, std::string* why) {
    rows->clear();
    int rc = SQLITE_OK;
    std::string problem;
    sqlite::Statement select = db_.Prepare(
        "SELECT id, station, run, seq, row FROM spool WHERE target = ?1 ORDER BY id LIMIT ?2", &rc, &problem);
    if (select) {
        sqlite3_bind_int64(select.get(), 1, targetId_);
        sqlite3_bind_int64(select.get(), 2, static_cast<int64_t>(most));
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            SpooledRow row;
            row.id = sqlite3_column_int64(select.get(), 0);
            row.key = {sqlite::ColumnText(select.get(), 1), sqlite::ColumnText(select.get(), 2)};
            row.row.seq = sqlite3_column_int64(select.get(), 3);
            // SQLite gives a null pointer for a blob of no bytes, which is read as a row without
            // values.
            const void* blob = sqlite3_column_blob(select.get(), 4);
            std::string bytes(static_cast<const char*>(blob),
                              blob == nullptr ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 4)));
            if (!DecodeValues(bytes, &row.row.values)) {
                *why = "the spool " + path_ + " holds a row it cannot read (id " + std::to_string(row.id) + ")";
                return false;
            }
            rows->push_back(std::move(row));
        }
        // Asking for 100 and getting 40 sets count_ to 40; getting all 100 says nothing about the
        // rest, so count_ stays.
        if (rc == SQLITE_DONE) {
            // Fewer than asked for: that is all it holds (another run of the same log may have
            // sent some), so the count never promises rows that are not there.
            if (rows->size() < most) count_ = rows->size();
            return true;
        }
        problem = sqlite::Why(db_.get(), rc);
    }
    *why = "cannot read the spool " + path_ + ": " + problem;
    return false;
}

bool Spool::Remove(int64_t id, std::string* why) {
    int rc = SQLITE_OK;
    std::string problem;
    // Targets share one run of ids, so the target must match too: if 1, 2 and 4 are this target's
    // and 3 is another's, removing up to 4 leaves 3.
    sqlite::Statement remove = db_.Prepare("DELETE FROM spool WHERE target = ?1 AND id <= ?2", &rc, &problem);
    if (remove) {
        sqlite3_bind_int64(remove.get(), 1, targetId_);
        sqlite3_bind_int64(remove.get(), 2, id);
        if ((rc = sqlite3_step(remove.get())) == SQLITE_DONE) {
            uint64_t removed = static_cast<uint64_t>(sqlite3_changes64(db_.get()));
            // Another run may have added rows this tally never saw, so it stops at 0 instead of
            // wrapping: 3 counted and 5 removed gives 0.
            count_ -= removed < count_ ? removed : count_;
            return true;
        }
        problem = sqlite::Why(db_.get(), rc);
    }
    *why = "cannot take sent rows out of the spool " + path_ + ": " + problem;
    return false;
}

}  // namespace kv::cli::store
