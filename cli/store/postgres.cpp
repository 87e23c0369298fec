// The PostgreSQL backend over libpq: the table made or checked, rows stored once each, and every wait
// on the server bounded, so that a log goes on spooling instead of hanging on a dead server.
#include "cli/store/postgres.h"

#include "cli/store/known.h"
#include "cli/store/sql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

namespace kv::cli::store {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a connection that idles between two batches from staying open on a peer that is gone: a
// dead peer is noticed 10 + 3 * 5 s after the last packet. A URL's own settings win.
constexpr const char* kKeepalives[][2] = {
    {"keepalives", "1"}, {"keepalives_idle", "10"}, {"keepalives_interval", "5"}, {"keepalives_count", "3"}};

const char* SqlType(Type type) {
    switch (type) {
    case Type::Timestamp: return "timestamp with time zone";
    case Type::BigInt: return "bigint";
    case Type::Double: return "double precision";
    case Type::Text: return "text";
    }
    return "text";
}

bool IsUrl(const std::string& conninfo) {
    return conninfo.rfind("postgresql://", 0) == 0 || conninfo.rfind("postgres://", 0) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// libpq decodes a parameter's name too, so "pass%77ord" is the password as well.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string UrlWithoutPassword(const std::string& url) {
    const std::size_t start = url.find("://") + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest = end == std::string::npos ? "" : url.substr(end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::size_t colon = authority.find(':');
        if (colon < at) authority.erase(colon, at - colon);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string::npos) {
        const std::size_t hash = rest.find('#', question);
        const std::string query = rest.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
        std::string kept;
        std::size_t from = 0;
        while (from <= query.size()) {
            std::size_t amp = query.find('&', from);
            if (amp == std::string::npos) amp = query.size();
            const std::string item = query.substr(from, amp - from);
            const std::string name = PercentDecoded(item.substr(0, item.find('=')));
            if (!item.empty() && name != "password") kept += (kept.empty() ? "" : "&") + item;
            from = amp + 1;
        }
        rest = rest.substr(0, question) + (kept.empty() ? "" : "?" + kept) +
               (hash == std::string::npos ? "" : rest.substr(hash));
    }
    return url.substr(0, start) + authority + rest;
}

// libpq's messages go on with guesses on lines of their own ("This probably means the server
// terminated abnormally"): the first line says what happened, without its severity word.
std::string OneLine(std::string text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    for (const char* severity : {"FATAL:  ", "ERROR:  "}) {
        if (text.rfind(severity, 0) == 0) text.erase(0, std::string(severity).size());
    }
    return text;
}

// libpq's own words for a text it cannot read may quote the part it stumbled on, which may be the
// password: the quoted parts are left out.
std::string WithoutQuoted(const std::string& text) {
    std::string out;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            if (quoted) out += "\"...\"";
        } else if (!quoted) {
            out += c;
        }
    }
    return OneLine(out);
}

}  // namespace

// What another try may mend: the connection or the server's state (class 08, the server shutting
// down or starting, 57P01 to 57P03, a session ended for idling, 57P05 and 25P03), the server's
// resources (class 53: its disk full, its memory, too many connections), its system (class 58), a
// statement cancelled by the server's timeout (57014), a lock or a conflict with another transaction
// (55P03, class 40). No code at all is a connection that broke before the server said why. The rest
// (a column, a right, a password, a database that is not there) stays as it is.
Outcome OutcomeOfSqlstate(const std::string& sqlstate) {
    if (sqlstate.size() != 5) return Outcome::Unreachable;
    const std::string klass = sqlstate.substr(0, 2);
    if (klass == "08" || klass == "53" || klass == "58" || klass == "40") return Outcome::Unreachable;
    if (sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03" || sqlstate == "57P05" ||
        sqlstate == "57014" || sqlstate == "55P03" || sqlstate == "25P03")
        return Outcome::Unreachable;
    return Outcome::Refused;
}

namespace {

// A server's error during the connection reaches libpq's message only: in the verbose form the code
// follows the severity ("FATAL:  28P01: password authentication failed ...").
std::string SqlstateInMessage(const std::string& message) {
    for (std::size_t i = message.find(":  "); i != std::string::npos; i = message.find(":  ", i + 1)) {
        const std::size_t code = i + 3;
        if (code + 6 > message.size() || message[code + 5] != ':') continue;
        bool ok = true;
        for (std::size_t k = code; k < code + 5; ++k) {
            const char c = message[k];
            ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
        }
        if (ok) return message.substr(code, 5);
    }
    return "";
}

// The message without the code that the verbose form put in.
std::string WithoutSqlstate(std::string message, const std::string& sqlstate) {
    if (!sqlstate.empty()) {
        const std::size_t at = message.find(":  " + sqlstate + ": ");
        if (at != std::string::npos) message.erase(at + 3, sqlstate.size() + 2);
    }
    return OneLine(message);
}

// timestamptz takes the zone after the time: UTC, as the row's time is.
std::string Timestamp(int64_t ms) { return DateTimeText(ms, false, ' ') + "+00"; }

std::string Real(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many bytes of valid UTF-8 begin at `at`: 0 for a byte that begins none (a stray continuation,
// a sequence cut short, an overlong form, a surrogate, beyond U+10FFFF) and for NUL.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0; };
    const unsigned char c = byte(0);
    if (c >= 0x01 && c <= 0x7F) return 1;
    if (c >= 0xC2 && c <= 0xDF) return Continuation(byte(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return byte(1) >= low && byte(1) <= high && Continuation(byte(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return byte(1) >= low && byte(1) <= high && Continuation(byte(2)) && Continuation(byte(3)) ? 4 : 0;
    }
    return 0;
}

// PostgreSQL's text holds no NUL and nothing but valid text of its encoding (UTF-8 on this
// connection), while a device sends what it likes: a Latin-1 degree sign, a NUL. The server would
// refuse the row, and with it the log and every row the spool holds after it. Such a byte is stored
// as \xHH, as xlsheet shows it; valid UTF-8 passes as it is.
std::string ValidText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t length = Utf8Length(text, at); length > 0) {
            out.append(text, at, length);
            at += length;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
            out += escaped;
            ++at;
        }
    }
    return out;
}

std::optional<std::string> Parameter(const Value& value, Type type) {
    switch (value.kind) {
    case Value::Kind::Null: return std::nullopt;
    case Value::Kind::Int: return type == Type::Timestamp ? Timestamp(value.integer) : std::to_string(value.integer);
    case Value::Kind::Real: return Real(value.real);
    case Value::Kind::Text: return ValidText(value.text);
    }
    return std::nullopt;
}

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One statement's end: its result (the last one the server sent), or why there is none.
struct Answer {
    Result result;
    ResultPtr rows;
    bool Ok() const { return result.outcome == Outcome::Ok; }
};

// The placeholders' limit of one statement (the protocol counts them in 16 bits).
constexpr std::size_t kMaxParameters = 65535;

class Postgres final : public Backend, public KnownColumnsCheck {
public:
    Postgres(std::string conninfo, const PostgresLimits& limits)
        : conninfo_(std::move(conninfo)), described_(DescribeConninfo(conninfo_)), limits_(limits) {}
    ~Postgres() override { Close(); }

    Result Prepare(const std::string& table, const std::vector<Column>& columns) override;
    Result Insert(const Key& key, const std::vector<Row>& rows) override;
    Result CheckKnown(const std::string& table, const std::vector<Column>& known) override;
    std::string Describe() const override { return described_; }

private:
    Result Connect();
    void Close();
    std::string Quoted(const std::string& name) const;
    // Waits for the socket until the deadline; false when the deadline came first.
    bool Wait(bool forWrite, Clock::time_point deadline) const;
    Answer Run(const std::string& sql, const std::vector<std::optional<std::string>>& parameters);
    Result Lost(const std::string& what);
    Result Failed(const PGresult* result);
    Result Transaction(const std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>& statements);
    Result Check(const std::string& table, const std::string& quotedTable, const std::vector<Declared>& wanted);
    // The columns the table has, with their types; none when it is missing.
    Result Columns(const std::string& quotedTable, std::vector<Declared>* has);
    Result Other(const std::string& table, const std::string& difference) const;

    std::string conninfo_;
    std::string described_;
    PostgresLimits limits_;
    PGconn* conn_ = nullptr;
    // What the last good Prepare made or found: Insert names these.
    std::string insertHead_;
    std::vector<Type> types_;
};

void Postgres::Close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

std::string Postgres::Quoted(const std::string& name) const {
    char* quoted = PQescapeIdentifier(conn_, name.c_str(), name.size());
    // libpq refuses a name that is no text of the connection's encoding: quoted alike, the server
    // then says what is wrong with it.
    if (!quoted) return QuoteIdentifier(name);
    std::string out = quoted;
    PQfreemem(quoted);
    return out;
}

bool Postgres::Wait(bool forWrite, Clock::time_point deadline) const {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{PQsocket(conn_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // libpq's next call names the trouble
    }
}

Result Postgres::Lost(const std::string& what) {
    Result result{Outcome::Unreachable, described_ + ": " + what};
    Close();
    return result;
}

Result Postgres::Failed(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const std::string message = primary ? primary : OneLine(PQerrorMessage(conn_));
    if (PQstatus(conn_) == CONNECTION_BAD) return Lost(message);
    Result failed{OutcomeOfSqlstate(state ? state : ""), described_ + ": " + message};
    // The transaction it broke is given up with the connection; the next call starts afresh.
    Close();
    return failed;
}

Result Postgres::Connect() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return {};
    Close();
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo_.c_str(), &error);
    if (!options) {
        Result refused{Outcome::Refused, "cannot read the database's address " + described_ +
                                             (error ? ": " + WithoutQuoted(error) : std::string())};
        PQfreemem(error);
        return refused;
    }
    int seconds = limits_.connectSeconds;
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::string(option->keyword) == "connect_timeout" && option->val && *option->val)
            seconds = std::max(1, std::atoi(option->val));
    }
    PQconninfoFree(options);

    // The defaults first: with expand_dbname the URL's own settings come after them and win.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& pair : kKeepalives) {
        keywords.push_back(pair[0]);
        values.push_back(pair[1]);
    }
    keywords.push_back("fallback_application_name");
    values.push_back("xlsheet");
    // The texts are sent as UTF-8 (ValidText), whatever the database's own encoding.
    keywords.push_back("client_encoding");
    values.push_back("UTF8");
    keywords.push_back("dbname");
    values.push_back(conninfo_.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (!conn_) return {Outcome::Unreachable, described_ + ": out of memory"};
    if (PQstatus(conn_) == CONNECTION_BAD) {
        // At once: a setting libpq will not take (an sslmode it does not know), or a first address
        // that failed already (no socket there). libpq's ping tells the two apart without a server.
        const std::string timeout = std::to_string(seconds);
        keywords.insert(keywords.begin(), "connect_timeout");
        values.insert(values.begin(), timeout.c_str());
        if (PQpingParams(keywords.data(), values.data(), 1) == PQPING_NO_ATTEMPT) {
            Result refused{Outcome::Refused, described_ + ": " + OneLine(PQerrorMessage(conn_))};
            Close();
            return refused;
        }
    }
    PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);

    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (PQstatus(conn_) != CONNECTION_BAD && status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
        if (!Wait(status == PGRES_POLLING_WRITING, deadline))
            return Lost("no answer within " + std::to_string(seconds) + " s");
        status = PQconnectPoll(conn_);
    }
    if (PQstatus(conn_) == CONNECTION_OK) {
        PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
        if (PQsetnonblocking(conn_, 1) != 0) return Lost(OneLine(PQerrorMessage(conn_)));
        return {};
    }
    const std::string message = PQerrorMessage(conn_);
    const std::string state = SqlstateInMessage(message);
    if (PQconnectionNeedsPassword(conn_)) {
        Close();
        return {Outcome::Refused, described_ + ": the server asks for a password (give it in ~/.pgpass, "
                                               "the file PGPASSFILE names, or PGPASSWORD)"};
    }
    // No code: the server never answered (no such socket or host, refused, reset), so it may yet.
    Result failed{state.empty() ? Outcome::Unreachable : OutcomeOfSqlstate(state),
                  described_ + ": " + WithoutSqlstate(message, state)};
    Close();
    return failed;
}

Answer Postgres::Run(const std::string& sql, const std::vector<std::optional<std::string>>& parameters) {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0))
        return {Lost(OneLine(PQerrorMessage(conn_))), nullptr};

    const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.replyMs);
    const std::string silent = "no answer within " + std::to_string(limits_.replyMs) + " ms";
    for (int flushed; (flushed = PQflush(conn_)) != 0;) {
        if (flushed < 0) return {Lost(OneLine(PQerrorMessage(conn_))), nullptr};
        if (!Wait(true, deadline)) return {Lost(silent), nullptr};
    }
    ResultPtr last;
    for (;;) {
        while (PQisBusy(conn_)) {
            if (!Wait(false, deadline)) return {Lost(silent), nullptr};
            if (!PQconsumeInput(conn_)) return {Lost(OneLine(PQerrorMessage(conn_))), nullptr};
        }
        ResultPtr next(PQgetResult(conn_));
        if (!next) break;
        // The first error is the one that tells; what follows it only repeats the connection's end.
        if (!last || PQresultStatus(last.get()) != PGRES_FATAL_ERROR) last = std::move(next);
    }
    if (!last) return {Lost(OneLine(PQerrorMessage(conn_))), nullptr};
    const ExecStatusType status = PQresultStatus(last.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return {Failed(last.get()), nullptr};
    return {{}, std::move(last)};
}

Result Postgres::Transaction(
    const std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>>& statements) {
    if (Answer begun = Run("BEGIN", {}); !begun.Ok()) return begun.result;
    for (const auto& [sql, parameters] : statements) {
        if (Answer done = Run(sql, parameters); !done.Ok()) return done.result;
    }
    // An answer lost after this COMMIT leaves the rows' fate open: the caller sends them again, and
    // the unique key takes each once.
    return Run("COMMIT", {}).result;
}

Result Postgres::Columns(const std::string& quotedTable, std::vector<Declared>* has) {
    Answer found = Run("SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
                       "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                       {quotedTable});
    if (!found.Ok()) return found.result;
    for (int row = 0; row < PQntuples(found.rows.get()); ++row)
        has->emplace_back(PQgetvalue(found.rows.get(), row, 0), PQgetvalue(found.rows.get(), row, 1));
    return {};
}

Result Postgres::Other(const std::string& table, const std::string& difference) const {
    return {Outcome::Refused,
            "the table " + QuoteIdentifier(table) + " of " + described_ + " has other columns than the log: " + difference};
}

Result Postgres::CheckKnown(const std::string& table, const std::vector<Column>& known) {
    if (Result connected = Connect(); connected.outcome != Outcome::Ok) return connected;
    std::vector<Declared> has;
    if (Result read = Columns(Quoted(table), &has); read.outcome != Outcome::Ok) return read;
    if (has.empty()) return {};
    std::vector<Declared> wanted = KeyColumns("text", "bigint");
    for (const Column& column : known) wanted.emplace_back(column.name, SqlType(column.type));
    // Only the table's columns that the known ones name: the others wait for the rest, and Prepare.
    std::erase_if(has, [&wanted](const Declared& column) {
        return std::none_of(wanted.begin(), wanted.end(), [&column](const Declared& want) { return want.first == column.first; });
    });
    if (std::string difference = ColumnsDifference(has, wanted, false); !difference.empty()) return Other(table, difference);
    return {};
}

Result Postgres::Check(const std::string& table, const std::string& quotedTable, const std::vector<Declared>& wanted) {
    std::vector<Declared> has;
    if (Result read = Columns(quotedTable, &has); read.outcome != Outcome::Ok) return read;
    // PostgreSQL tells "Weight" from weight: names compare exactly.
    if (std::string difference = ColumnsDifference(has, wanted, false); !difference.empty()) return Other(table, difference);

    Answer keyed = Run("SELECT count(*) FROM pg_index i WHERE i.indrelid = to_regclass($1) AND i.indisunique "
                       "AND i.indnatts = 3 AND i.indpred IS NULL AND i.indexprs IS NULL AND "
                       "(SELECT array_agg(a.attname::text ORDER BY a.attname::text) FROM pg_attribute a "
                       "WHERE a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey::int2[])) = "
                       "ARRAY['run', 'seq', 'station']",
                       {quotedTable});
    if (!keyed.Ok()) return keyed.result;
    if (std::string(PQgetvalue(keyed.rows.get(), 0, 0)) == "0")
        return {Outcome::Refused, "the table " + QuoteIdentifier(table) + " of " + described_ +
                                      " has no unique key on (station, run, seq), which keeps a row sent twice from "
                                      "landing twice"};
    Answer allowed = Run("SELECT has_table_privilege(to_regclass($1), 'INSERT')", {quotedTable});
    if (!allowed.Ok()) return allowed.result;
    if (std::string(PQgetvalue(allowed.rows.get(), 0, 0)) != "t")
        return {Outcome::Refused, "no right to add rows to the table " + QuoteIdentifier(table) + " of " + described_};
    return {};
}

Result Postgres::Prepare(const std::string& table, const std::vector<Column>& columns) {
    if (Result connected = Connect(); connected.outcome != Outcome::Ok) return connected;
    std::vector<Declared> wanted = KeyColumns("text", "bigint");
    for (const Column& column : columns) wanted.emplace_back(column.name, SqlType(column.type));
    const std::string quotedTable = Quoted(table);

    if (Answer begun = Run("BEGIN", {}); !begun.Ok()) return begun.result;
    // Stations that start at once would each find no table and make it: one at a time.
    if (Answer locked = Run("SELECT pg_advisory_xact_lock(hashtext('korvane table ' || $1))", {quotedTable});
        !locked.Ok())
        return locked.result;
    Answer exists = Run("SELECT to_regclass($1) IS NOT NULL", {quotedTable});
    if (!exists.Ok()) return exists.result;
    Result checked;
    if (std::string(PQgetvalue(exists.rows.get(), 0, 0)) == "t") {
        checked = Check(table, quotedTable, wanted);
    } else {
        std::string create = "CREATE TABLE " + quotedTable + " (";
        for (std::size_t i = 0; i < wanted.size(); ++i)
            create += Quoted(wanted[i].first) + " " + wanted[i].second + (i < 3 ? " NOT NULL, " : ", ");  // the key's
        create += "UNIQUE (station, run, seq))";
        checked = Run(create, {}).result;
    }
    if (checked.outcome != Outcome::Ok) {
        Close();
        return checked;
    }
    if (Result committed = Run("COMMIT", {}).result; committed.outcome != Outcome::Ok) return committed;

    insertHead_ = "INSERT INTO " + quotedTable + " (";
    for (std::size_t i = 0; i < wanted.size(); ++i) insertHead_ += (i ? ", " : "") + Quoted(wanted[i].first);
    insertHead_ += ") VALUES ";
    types_.clear();
    for (const Column& column : columns) types_.push_back(column.type);
    return {};
}

Result Postgres::Insert(const Key& key, const std::vector<Row>& rows) {
    if (rows.empty()) return {};
    if (insertHead_.empty()) return {Outcome::Refused, "rows for " + described_ + " before its table was prepared"};
    if (Result connected = Connect(); connected.outcome != Outcome::Ok) return connected;
    // $1 and $2 are the station and the run of every row; each row adds its seq and its values.
    const std::size_t perRow = 1 + types_.size();
    const std::size_t rowsPerStatement = std::max<std::size_t>(1, std::min<std::size_t>(1000, (kMaxParameters - 2) / perRow));
    std::vector<std::pair<std::string, std::vector<std::optional<std::string>>>> statements;
    for (std::size_t first = 0; first < rows.size(); first += rowsPerStatement) {
        std::string sql = insertHead_;
        std::vector<std::optional<std::string>> parameters{key.station, key.run};
        const std::size_t last = std::min(rows.size(), first + rowsPerStatement);
        for (std::size_t r = first; r < last; ++r) {
            sql += r == first ? "($1, $2" : ", ($1, $2";
            parameters.push_back(std::to_string(rows[r].seq));
            sql += ", $" + std::to_string(parameters.size());
            for (std::size_t c = 0; c < types_.size(); ++c) {
                parameters.push_back(c < rows[r].values.size() ? Parameter(rows[r].values[c], types_[c]) : std::nullopt);
                sql += ", $" + std::to_string(parameters.size());
            }
            sql += ")";
        }
        sql += " ON CONFLICT (station, run, seq) DO NOTHING";
        statements.emplace_back(std::move(sql), std::move(parameters));
    }
    return Transaction(statements);
}

}  // namespace

std::string DescribeConninfo(const std::string& conninfo) {
    if (IsUrl(conninfo)) return UrlWithoutPassword(conninfo);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (!options) return "postgresql (a connection text that cannot be read)";
    std::string out;
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        if (!option->val || std::string(option->keyword) == "password") continue;
        out += (out.empty() ? "" : " ") + std::string(option->keyword) + "=" + option->val;
    }
    PQconninfoFree(options);
    return "postgresql: " + out;
}

std::unique_ptr<Backend> OpenPostgres(const std::string& conninfo, const PostgresLimits& limits) {
    return std::make_unique<Postgres>(conninfo, limits);
}

std::unique_ptr<Backend> OpenPostgres(const std::string& conninfo) { return OpenPostgres(conninfo, PostgresLimits{}); }

}  // namespace kv::cli::store
