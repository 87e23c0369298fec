/*
 * Sorts a database URL by its prefix: UrlProblem must accept it before OpenBackend turns it into a
 * backend.
 */
#include "cli/store/url.h"

namespace kv::cli::store {

// Declared weak: a build without cli/store/postgres.cpp links, and this finds no function.
[[gnu::weak]] std::unique_ptr<Backend> OpenPostgres(const std::string& conninfo);

namespace {

bool IsPostgres(const std::string& url) {
    // Searching back from position 0 matches only at the very start.
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

}  // namespace

bool PostgresBuiltIn() { return OpenPostgres != nullptr; }

// The prefix has 7 characters: "sqlite:a.db" gives "a.db".
std::string SqlitePath(const std::string& url) { return url.rfind("sqlite:", 0) == 0 ? url.substr(7) : ""; }

std::string UrlProblem(const std::string& url) {
    if (url.rfind("sqlite:", 0) == 0) return SqlitePath(url).empty() ? "sqlite: needs the path of its file" : "";
    if (IsPostgres(url)) return PostgresBuiltIn() ? "" : "PostgreSQL support is not built in";
    return "wants sqlite:PATH or postgresql://HOST/DATABASE";
}

std::unique_ptr<Backend> OpenBackend(const std::string& url) {
    // Where the weak function is absent this would call a null address, so UrlProblem must come
    // first.
    if (IsPostgres(url)) return OpenPostgres(url);
    return OpenSqlite(SqlitePath(url));
}

}  // namespace kv::cli::store
