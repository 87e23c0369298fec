// The PostgreSQL backend's bounds, for those that need other ones than a log's (the tests' silent
// server, which should not take a log's ten seconds to be given up).
#pragma once

#include <memory>
#include <string>

#include "cli/store/backend.h"

namespace kv::cli::store {

struct PostgresLimits {
    // How long a connection may take, from the first packet to the server's ready (a URL's own
    // connect_timeout wins).
    int connectSeconds = 5;
    // How long one statement may wait for the server's answer before the connection is given up as
    // lost: a network gone silent sends no reset, and a log must not hang on it.
    int replyMs = 10000;
};

std::unique_ptr<Backend> OpenPostgres(const std::string& conninfo, const PostgresLimits& limits);

// The connection text as the person is told it: a URL without its password (neither in the user part
// nor as a parameter), or key=value pairs without the password's.
std::string DescribeConninfo(const std::string& conninfo);

// Whether a server's error (its SQLSTATE) may pass with time (Unreachable) or stays (Refused).
Outcome OutcomeOfSqlstate(const std::string& sqlstate);

}  // namespace kv::cli::store
