// What the database log tests ask of a SQLite file beside xlsheet: the rows of a query, a statement.
#pragma once

#include <string>
#include <vector>

namespace kv::test {

// The rows of a query, read only, each value as text ("NULL" for a null).
std::vector<std::vector<std::string>> Query(const std::string& path, const std::string& sql);
// Runs statements on the file (made when missing); a failure fails the test.
void Exec(const std::string& path, const std::string& sql);

}  // namespace kv::test
