// A throwaway PostgreSQL server of one test (tests/support/pgserver.sh): started in its own directory,
// reached on its Unix socket there, stopped and started at will, removed at the end.
#pragma once

#include <memory>
#include <string>

namespace kv::test {

class PgServer {
public:
    // A new server; nullptr when the server's programs are missing (`why` says so). A server that is
    // installed and will not start is a failure, not a skip: `why` says what it said.
    static std::unique_ptr<PgServer> Start(std::string* why);
    // Whether a missing server fails the test: KORVANE_REQUIRE_POSTGRES=1, as CI sets it.
    static bool Required();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    const std::string& Dir() const { return dir_; }
    // The URL of its database for a role (postgres, station, reader; see pgserver.sh).
    std::string Url(const std::string& role = "postgres") const;
    bool Stop(const std::string& mode = "fast");
    bool Restart();
    // The rows of a query as postgres, one line each, fields split by '|'.
    std::string Sql(const std::string& query) const;

private:
    explicit PgServer(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

// Skips the test (or fails it, where the server is required) when there is no server; sets `server`.
#define KV_START_PGSERVER(server)                                                   \
    do {                                                                            \
        std::string why_;                                                           \
        server = ::kv::test::PgServer::Start(&why_);                                \
        if (!server && ::kv::test::PgServer::Required()) FAIL() << why_;            \
        if (!server && why_.find("not installed") != std::string::npos) GTEST_SKIP() << why_; \
        if (!server) FAIL() << why_;                                                \
    } while (0)

}  // namespace kv::test
