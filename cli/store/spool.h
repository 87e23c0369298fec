// The local spool of a database log: a SQLite file that keeps the rows the database could not take,
// in the order they were made, until they are sent. Each row carries its key (station, run, seq)
// and its target (the database, the table and the columns it was made for), so that a later run of
// the same log sends what an earlier one left, and the rows of another log wait for theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/store/backend.h"
#include "cli/store/sqlite_db.h"

namespace kv::cli::store {

struct SpooledRow {
    int64_t id = 0;  // its place in the spool: rows go out in this order
    Key key;
    Row row;
};

class Spool {
public:
    // Opens or makes the spool at `path` for rows of `target`. nullptr with *why set when it cannot.
    // `maxPages`, a test aid: the file grows to at most that many pages (0: no bound).
    static std::unique_ptr<Spool> Open(const std::string& path, std::string target, std::string* why,
                                       uint32_t maxPages = 0);

    // Adds the rows behind those it holds, all or none (one transaction): false with *why set when
    // the spool's file cannot take them (its disk or its size is full), and what it held stays.
    bool Add(const Key& key, const std::vector<Row>& rows, std::string* why);
    // The oldest rows of the target, at most `most`, in their order; false with *why set when the
    // spool cannot be read.
    bool Oldest(std::size_t most, std::vector<SpooledRow>* rows, std::string* why);
    // Forgets the target's rows up to and including the row `id` (they are stored).
    bool Remove(int64_t id, std::string* why);
    // The rows of the target it holds, and those of other targets.
    uint64_t Count() const { return count_; }
    uint64_t Others() const { return others_; }
    const std::string& Path() const { return path_; }

private:
    Spool() = default;
    std::string path_;
    std::string target_;
    int64_t targetId_ = 0;
    sqlite::Db db_;
    uint64_t count_ = 0;
    uint64_t others_ = 0;
};

// A row's values as the spool keeps them (a blob), and back; false when the bytes are no such row.
std::string EncodeValues(const std::vector<Value>& values);
bool DecodeValues(const std::string& bytes, std::vector<Value>* values);

}  // namespace kv::cli::store
