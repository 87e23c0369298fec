// What every SQL backend of the store writes the same way: quoted identifiers, and the difference
// between the columns a table has and those a log wants, in words.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/store/backend.h"

namespace kv::cli::store {

// A time as "2027-01-03 12:30:00.250" (milliseconds always), in UTC or local time, with `between`
// between the date and the time (' ' for SQL, 'T' for ISO 8601).
std::string DateTimeText(int64_t unixMs, bool local, char between);

// An identifier in double quotes, a quote inside doubled: whatever a sheet or a user calls a column
// or a table, it is never read as SQL.
std::string QuoteIdentifier(const std::string& name);

// A column as the database declares it: its name and its type's text.
using Declared = std::pair<std::string, std::string>;

// The key columns every table has before the log's own (backend.h), as `declare` names the types.
std::vector<Declared> KeyColumns(const std::string& text, const std::string& bigint);

// What differs between the columns a table has and those wanted, for the person ("the table lacks
// the column "temp" (double precision); it has "humidity" (text), which the log does not make");
// empty when they are the same, in any order. Names are compared as the database compares them:
// `foldCase` for SQLite, exactly for PostgreSQL; types without regard to case.
std::string ColumnsDifference(const std::vector<Declared>& has, const std::vector<Declared>& wanted, bool foldCase);

}  // namespace kv::cli::store
