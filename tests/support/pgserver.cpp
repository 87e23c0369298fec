/*
 * Each operation on the server is one run of pgserver.sh through the shell, and its output and
 * exit status are the only answer. Start runs init and keeps the single line it prints as dir_,
 * which every later command passes back to name the server, so an object exists only once init has
 * succeeded. Restart runs just the script's start, without a stop before it. The destructor runs
 * destroy and ignores the result.
 */
#include "tests/support/pgserver.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kv::test {

namespace {

std::string Quote(const std::string& text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // one and opens it again: a'b becomes 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the script with arguments; its standard output, and its exit status in `status`.
std::string Script(const std::string& arguments, int* status) {
    // The arguments reach the shell as they are, so callers quote each variable text; error output
    // joins the result to explain a failure.
    const std::string command = Quote(std::string(KORVANE_SOURCE_DIR) + "/tests/support/pgserver.sh") + " " +
                                arguments + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

bool PgServer::Required() {
    const char* required = std::getenv("KORVANE_REQUIRE_POSTGRES");
    return required != nullptr && std::string(required) == "1";
}

std::unique_ptr<PgServer> PgServer::Start(std::string* why) {
    int status = 0;
    const std::string out = Trimmed(Script("init " + std::to_string(getpid()), &status));
    // KV_START_PGSERVER looks for "not installed" in this message to skip the test rather than
    // fail it.
    if (status == 77) {
        *why = "PostgreSQL is not installed (Debian: postgresql): " + out;
        return nullptr;
    }
    if (status != 0 || out.find('\n') != std::string::npos) {
        *why = "the test's PostgreSQL server did not start: " + out;
        return nullptr;
    }
    return std::unique_ptr<PgServer>(new PgServer(out));
}

PgServer::~PgServer() {
    int status = 0;
    Script("destroy " + Quote(dir_), &status);
}

std::string PgServer::Url(const std::string& role) const {
    return "postgresql://" + role + "@/korvane?host=" + dir_;
}

bool PgServer::Stop(const std::string& mode) {
    int status = 0;
    Script("stop " + Quote(dir_) + " " + Quote(mode), &status);
    return status == 0;
}

bool PgServer::Restart() {
    int status = 0;
    Script("start " + Quote(dir_), &status);
    return status == 0;
}

std::string PgServer::Sql(const std::string& query) const {
    int status = 0;
    std::string out = Script("sql " + Quote(dir_) + " " + Quote(query), &status);
    // The prefix is the only sign of failure a caller gets, since the status is not returned.
    if (status != 0) return "error: " + out;
    return Trimmed(out);
}

}  // namespace kv::test
