// cli/store/backend.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::cli::store {

enum class Type { Timestamp, BigInt, Double, Text };  // SQL: timestamptz, bigint, double precision, text

struct Column {
    std::string name;
    Type type;
};

struct Value {
    enum class Kind { Null, Int, Real, Text } kind = Kind::Null;
    int64_t integer = 0;  // Int; in a Timestamp column: milliseconds since 1970, UTC
    double real = 0;      // Real
    std::string text;     // Text
};

struct Row {
    int64_t seq = 0;            // the row's number in this log run, from 1
    std::vector<Value> values;  // one per column of Prepare, in order
};

// Besides the log's columns every table has station (text), run (text) and seq (bigint), with a
// unique key on (station, run, seq).
struct Key {
    std::string station;
    std::string run;
};

enum class Outcome {
    Ok,
    Unreachable,  // cannot take rows now (server down, network lost, its disk full): spool, try again later
    Refused,      // no retry mends it (columns differ, no right to the table, a bad URL): the log stops
};

struct Result {
    Outcome outcome = Outcome::Ok;
    std::string why;  // for the person: names the problem, never a password
};

class Backend {
public:
    virtual ~Backend() = default;
    // Connects when not connected (each call after Unreachable tries again); makes the table when it is
    // missing, with the key columns and the unique key, or checks that an existing one has exactly the
    // key columns and these columns with these types (else Refused, naming the difference).
    virtual Result Prepare(const std::string& table, const std::vector<Column>& columns) = 0;
    // Stores the rows in one transaction, all or none; a row already stored (same station, run and seq)
    // lands once and is no error. Called only after a Prepare that gave Ok (again after a reconnect).
    virtual Result Insert(const Key& key, const std::vector<Row>& rows) = 0;
    // The database as the person is told it: "sqlite:/path" or the URL without any password.
    virtual std::string Describe() const = 0;
};

std::unique_ptr<Backend> OpenSqlite(const std::string& path);        // cli/store/sqlite.cpp
std::unique_ptr<Backend> OpenPostgres(const std::string& conninfo);  // cli/store/postgres.cpp (libpq)

}  // namespace kv::cli::store
