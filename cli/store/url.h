// The database a log names with --db URL: "sqlite:PATH", or "postgresql://..." (and "postgres://")
// where PostgreSQL support is built in.
#pragma once

#include <memory>
#include <string>

#include "cli/store/backend.h"

namespace kv::cli::store {

// Whether this xlsheet was built with the PostgreSQL backend.
bool PostgresBuiltIn();
// What is wrong with the URL for this xlsheet; empty when it names a database it can write.
std::string UrlProblem(const std::string& url);
// The SQLite file a "sqlite:PATH" URL names; empty for any other URL.
std::string SqlitePath(const std::string& url);
// The backend of a URL that UrlProblem accepted.
std::unique_ptr<Backend> OpenBackend(const std::string& url);

}  // namespace kv::cli::store
