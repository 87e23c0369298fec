// The PostgreSQL backend against a real server of the test's own (tests/support/pgserver.sh): the
// table it makes and the tables it refuses, rows sent twice, a server stopped and started, a network
// gone silent, and passwords kept out of what the person is told. Bounds are generous end states,
// never timings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli/store/postgres.h"
#include "tests/support/pgserver.h"

namespace kv::test {
namespace {

using kv::cli::store::Column;
using kv::cli::store::Key;
using kv::cli::store::Outcome;
using kv::cli::store::Row;
using kv::cli::store::Type;
using kv::cli::store::Value;

const char* Name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok: return "Ok";
    case Outcome::Unreachable: return "Unreachable";
    case Outcome::Refused: return "Refused";
    }
    return "?";
}

Value Int(int64_t v) { return {Value::Kind::Int, v, 0, ""}; }
Value Real(double v) { return {Value::Kind::Real, 0, v, ""}; }
Value Text(const std::string& v) { return {Value::Kind::Text, 0, 0, v}; }
Value Null() { return {}; }

// A log's columns: its time, the ms count, a number and a text.
const std::vector<Column> kColumns{
    {"time", Type::Timestamp}, {"ms", Type::BigInt}, {"Weight", Type::Double}, {"unit", Type::Text}};

std::vector<Row> Rows(int64_t first, int64_t last) {
    std::vector<Row> rows;
    for (int64_t seq = first; seq <= last; ++seq)
        rows.push_back({seq, {Int(1767225600000 + seq * 100), Int(seq * 100), Real(seq + 0.25), Text("g")}});
    return rows;
}

class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The password comes from the URL or the file the test names, never the person's own.
        setenv("PGPASSFILE", "/nonexistent", 1);
        unsetenv("PGPASSWORD");
        KV_START_PGSERVER(server);
    }
    std::unique_ptr<kv::cli::store::Backend> Open(const std::string& url, kv::cli::store::PostgresLimits limits = {}) {
        return kv::cli::store::OpenPostgres(url, limits);
    }
    std::unique_ptr<PgServer> server;
    const Key key{"bench-3", "2027-01-03T12:00:00Z"};
};

TEST_F(PostgresTest, MakesTheTableWithTheKeyColumnsTheTypesAndTheUniqueKey) {
    auto db = Open(server->Url());
    auto made = db->Prepare("Scale Log", kColumns);
    ASSERT_EQ(made.outcome, Outcome::Ok) << made.why;
    EXPECT_EQ(server->Sql("SELECT column_name, data_type FROM information_schema.columns "
                          "WHERE table_name = 'Scale Log' ORDER BY ordinal_position"),
              "station|text\nrun|text\nseq|bigint\ntime|timestamp with time zone\nms|bigint\n"
              "Weight|double precision\nunit|text");
    EXPECT_EQ(server->Sql("SELECT count(*) FROM pg_index WHERE indrelid = '\"Scale Log\"'::regclass AND indisunique"),
              "1");
    // The table found again is the same table: no error, no second one.
    auto again = Open(server->Url())->Prepare("Scale Log", kColumns);
    EXPECT_EQ(again.outcome, Outcome::Ok) << again.why;

    // The values land as their SQL types: the time in UTC to the millisecond, NULL as NULL.
    std::vector<Row> rows{{1, {Int(1767225600123), Int(0), Real(-1.5), Text("it's \"quoted\"; DROP TABLE x")}},
                          {2, {Int(-1), Null(), Real(std::nan("")), Null()}}};
    auto stored = db->Insert(key, rows);
    ASSERT_EQ(stored.outcome, Outcome::Ok) << stored.why;
    EXPECT_EQ(server->Sql("SET TIME ZONE 'UTC'; SELECT station, run, seq, time, ms, \"Weight\", unit IS NULL, unit "
                          "FROM \"Scale Log\" ORDER BY seq"),
              "bench-3|2027-01-03T12:00:00Z|1|2026-01-01 00:00:00.123+00|0|-1.5|f|it's \"quoted\"; DROP TABLE x\n"
              "bench-3|2027-01-03T12:00:00Z|2|1969-12-31 23:59:59.999+00||NaN|t|");
}

TEST_F(PostgresTest, RefusesATableThatIsNotTheLogsNamingTheDifference) {
    struct Case {
        const char* create;  // the table as another program made it
        const char* why;     // what the refusal must name
    };
    const Case cases[] = {
        {"(station text, run text, seq bigint, time timestamptz, ms bigint, \"Weight\" double precision, "
         "UNIQUE (station, run, seq))",
         "it lacks the column \"unit\" (text)"},
        {"(station text, run text, seq bigint, time timestamptz, ms bigint, \"Weight\" text, unit text, "
         "UNIQUE (station, run, seq))",
         "its column \"Weight\" is text, not double precision"},
        {"(station text, run text, seq bigint, time timestamptz, ms integer, \"Weight\" double precision, unit text, "
         "UNIQUE (station, run, seq))",
         "its column \"ms\" is integer, not bigint"},
        {"(station text, run text, seq bigint, time timestamptz, ms bigint, \"Weight\" double precision, unit text, "
         "extra text, UNIQUE (station, run, seq))",
         "it has the column \"extra\" (text), which the log does not make"},
        {"(station text, seq bigint, time timestamptz, ms bigint, \"Weight\" double precision, unit text)",
         "it lacks the column \"run\" (text)"},
        {"(station text, run text, seq bigint, time timestamptz, ms bigint, \"Weight\" double precision, unit text)",
         "no unique key on (station, run, seq)"},
        {"(station text, run text, seq bigint, time timestamptz, ms bigint, \"Weight\" double precision, unit text, "
         "UNIQUE (station, seq))",
         "no unique key on (station, run, seq)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.create);
        ASSERT_EQ(server->Sql(std::string("DROP TABLE IF EXISTS log; CREATE TABLE log ") + c.create), "");
        auto refused = Open(server->Url())->Prepare("log", kColumns);
        EXPECT_EQ(refused.outcome, Outcome::Refused) << Name(refused.outcome);
        EXPECT_NE(refused.why.find(c.why), std::string::npos) << refused.why;
        EXPECT_NE(refused.why.find("\"log\""), std::string::npos) << refused.why;
    }
}

TEST_F(PostgresTest, RefusesWhatNoRetryMends) {
    ASSERT_EQ(Open(server->Url())->Prepare("kept", kColumns).outcome, Outcome::Ok);
    struct Case {
        std::string url;
        std::string table;
        std::string why;
    };
    const Case cases[] = {
        // reader may connect, but make no table and add no row
        {server->Url("reader"), "new table", "permission denied"},
        {server->Url("reader"), "kept", "no right to add rows to the table \"kept\""},
        {"postgresql://postgres@/nosuchdb?host=" + server->Dir(), "t", "\"nosuchdb\" does not exist"},
        {"postgresql://nosuchrole@/korvane?host=" + server->Dir(), "t", "\"nosuchrole\" does not exist"},
        {"postgresql://station:wrong-word@/korvane?host=" + server->Dir(), "t", "password authentication failed"},
        {"postgresql://station@/korvane?host=" + server->Dir(), "t", "asks for a password"},
        {"postgresql://postgres@/korvane?host=" + server->Dir() + "&nosuchoption=1", "t", "cannot read"},
        {"postgresql://postgres@/korvane?host=" + server->Dir() + "&sslmode=sometimes", "t", "sslmode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.table);
        auto refused = Open(c.url)->Prepare(c.table, kColumns);
        EXPECT_EQ(refused.outcome, Outcome::Refused) << Name(refused.outcome) << ": " << refused.why;
        EXPECT_NE(refused.why.find(c.why), std::string::npos) << refused.why;
    }
}

TEST_F(PostgresTest, ARowSentTwiceLandsOnce) {
    auto db = Open(server->Url());
    ASSERT_EQ(db->Prepare("log", kColumns).outcome, Outcome::Ok);
    ASSERT_EQ(db->Insert(key, Rows(1, 3)).outcome, Outcome::Ok);
    // 2 and 3 again, as after an acknowledgement that was lost, with 4 and 5 new.
    auto overlapping = db->Insert(key, Rows(2, 5));
    ASSERT_EQ(overlapping.outcome, Outcome::Ok) << overlapping.why;
    // The same numbers from another run or another station are other rows.
    ASSERT_EQ(db->Insert({key.station, "another run"}, Rows(1, 2)).outcome, Outcome::Ok);
    ASSERT_EQ(db->Insert({"bench-4", key.run}, Rows(1, 1)).outcome, Outcome::Ok);
    EXPECT_EQ(server->Sql("SELECT station || ' ' || run, count(*), min(seq), max(seq), count(DISTINCT seq) FROM log "
                          "GROUP BY 1 ORDER BY 1"),
              "bench-3 2027-01-03T12:00:00Z|5|1|5|5\nbench-3 another run|2|1|2|2\nbench-4 2027-01-03T12:00:00Z|1|1|1|1");
}

TEST_F(PostgresTest, ADevicesBytesThatAreNoTextLandWrittenOutInsteadOfStoppingTheLog) {
    struct Case {
        std::string sent;
        std::string stored;
    };
    const Case cases[] = {
        {"21.5 \xc2\xb0" "C", "21.5 \xc2\xb0" "C"},          // UTF-8 as it is
        {"21.5 \xb0" "C", "21.5 \\xb0C"},                      // a Latin-1 degree sign
        {std::string("a\0b", 3), "a\\x00b"},                   // NUL, which no text holds
        {"\xe2\x82", "\\xe2\\x82"},                             // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                             // an overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // beyond U+10FFFF
        {"\xf0\x9f\x98\x80 \\x41", "\xf0\x9f\x98\x80 \\x41"},  // four bytes, and a backslash as it is
    };
    auto db = Open(server->Url());
    ASSERT_EQ(db->Prepare("log", kColumns).outcome, Outcome::Ok);
    std::vector<Row> rows;
    for (const Case& c : cases) rows.push_back({static_cast<int64_t>(rows.size() + 1), {Null(), Null(), Null(), Text(c.sent)}});
    auto stored = db->Insert(key, rows);
    ASSERT_EQ(stored.outcome, Outcome::Ok) << stored.why;
    std::string expected;
    for (const Case& c : cases) expected += (expected.empty() ? "" : "\n") + c.stored;
    EXPECT_EQ(server->Sql("SELECT unit FROM log ORDER BY seq"), expected);
}

TEST_F(PostgresTest, ABatchLandsWholeOrNotAtAll) {
    auto db = Open(server->Url());
    ASSERT_EQ(db->Prepare("log", kColumns).outcome, Outcome::Ok);
    // A batch larger than one statement's placeholders take, so it goes in several statements.
    ASSERT_EQ(db->Insert(key, Rows(1, 20000)).outcome, Outcome::Ok);
    EXPECT_EQ(server->Sql("SELECT count(*), sum(seq) FROM log"), "20000|200010000");
    // The batch's last row is one the column refuses (a text in a number column): none of it lands.
    auto rows = Rows(20001, 20100);
    rows.back().values[2] = Text("not a number");
    auto refused = db->Insert(key, rows);
    EXPECT_EQ(refused.outcome, Outcome::Refused) << refused.why;
    EXPECT_EQ(server->Sql("SELECT count(*) FROM log"), "20000");
    // And the backend goes on after it.
    ASSERT_EQ(db->Prepare("log", kColumns).outcome, Outcome::Ok);
    ASSERT_EQ(db->Insert(key, Rows(20001, 20002)).outcome, Outcome::Ok);
    EXPECT_EQ(server->Sql("SELECT count(*) FROM log"), "20002");
}

TEST_F(PostgresTest, AStoppedServerIsUnreachableAtOnceAndTakesTheRowsWhenItIsBack) {
    auto db = Open(server->Url());
    ASSERT_EQ(db->Prepare("log", kColumns).outcome, Outcome::Ok);
    ASSERT_EQ(db->Insert(key, Rows(1, 10)).outcome, Outcome::Ok);
    // "immediate" is a crash: the connection the backend holds breaks under it; "fast" is an
    // orderly shutdown, which ends the sessions with 57P01.
    for (const char* mode : {"immediate", "fast"}) {
        SCOPED_TRACE(mode);
        const int64_t first = std::stoll(server->Sql("SELECT max(seq) FROM log")) + 1;
        ASSERT_TRUE(server->Stop(mode));
        const auto start = std::chrono::steady_clock::now();
        auto lost = db->Insert(key, Rows(first, first + 9));
        EXPECT_EQ(lost.outcome, Outcome::Unreachable) << Name(lost.outcome) << ": " << lost.why;
        // Each call while it is down tries again, and is told again.
        auto stillDown = db->Prepare("log", kColumns);
        EXPECT_EQ(stillDown.outcome, Outcome::Unreachable) << Name(stillDown.outcome) << ": " << stillDown.why;
        EXPECT_NE(stillDown.why.find(server->Dir()), std::string::npos) << stillDown.why;
        // A socket that is gone answers at once: nothing waits out a timeout here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

        ASSERT_TRUE(server->Restart());
        auto back = db->Prepare("log", kColumns);
        ASSERT_EQ(back.outcome, Outcome::Ok) << back.why;
        ASSERT_EQ(db->Insert(key, Rows(first, first + 9)).outcome, Outcome::Ok);
    }
    EXPECT_EQ(server->Sql("SELECT count(*), count(DISTINCT seq), max(seq) FROM log"), "30|30|30");
}

// A TCP relay to the server's socket that can go silent, as a network does when a cable is pulled:
// nothing more passes either way, and no reset comes. Connections made while it is silent get no
// answer either; Speak() drops the connections that went silent and relays new ones again.
class SilentRelay {
public:
    explicit SilentRelay(std::string socketPath) : socketPath_(std::move(socketPath)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Relay(); });
    }
    ~SilentRelay() {
        stop_ = true;
        thread_.join();
        for (auto& pair : pairs_) {
            close(pair.first);
            close(pair.second);
        }
        close(listener_);
    }
    int Port() const { return port_; }
    void Silence() { silent_ = true; }
    // Returns once the silent connections are gone, so that a connection made next is relayed.
    void Speak() {
        std::unique_lock<std::mutex> lock(mutex_);
        dropSilent_ = true;
        dropped_.wait(lock, [this] { return !dropSilent_; });
    }

private:
    void Relay() {
        while (!stop_) {
            if (dropSilent_) {
                for (auto& pair : pairs_) {
                    close(pair.first);
                    close(pair.second);
                }
                pairs_.clear();
                std::lock_guard<std::mutex> lock(mutex_);
                silent_ = false;
                dropSilent_ = false;
                dropped_.notify_all();
            }
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            if (!silent_)
                for (auto& pair : pairs_) {
                    fds.push_back({pair.first, POLLIN, 0});
                    fds.push_back({pair.second, POLLIN, 0});
                }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) Accept();
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto& pair = pairs_[(i - 1) / 2];
                const int from = fds[i].fd;
                const int to = from == pair.first ? pair.second : pair.first;
                char buffer[65536];
                const ssize_t n = read(from, buffer, sizeof buffer);
                if (n <= 0 || write(to, buffer, static_cast<std::size_t>(n)) != n) {
                    shutdown(pair.first, SHUT_RDWR);
                    shutdown(pair.second, SHUT_RDWR);
                }
            }
        }
    }
    void Accept() {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        const int server = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(client);
            close(server);
            return;
        }
        pairs_.emplace_back(client, server);
    }

    std::string socketPath_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> dropSilent_{false};
    std::mutex mutex_;
    std::condition_variable dropped_;
    std::vector<std::pair<int, int>> pairs_;  // the relay's thread alone touches these
};

TEST_F(PostgresTest, ANetworkGoneSilentEndsInTheBoundAndTheRowsLandOnceWhenItIsBack) {
    SilentRelay relay(server->Dir() + "/.s.PGSQL.5432");
    const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(relay.Port()) +
                            "/korvane?sslmode=disable&connect_timeout=2";
    auto db = Open(url, {10, 1500});
    auto ready = db->Prepare("log", kColumns);
    ASSERT_EQ(ready.outcome, Outcome::Ok) << ready.why;
    ASSERT_EQ(db->Insert(key, Rows(1, 5)).outcome, Outcome::Ok);

    relay.Silence();
    auto start = std::chrono::steady_clock::now();
    auto lost = db->Insert(key, Rows(6, 10));
    EXPECT_EQ(lost.outcome, Outcome::Unreachable) << Name(lost.outcome) << ": " << lost.why;
    EXPECT_NE(lost.why.find("no answer within 1500 ms"), std::string::npos) << lost.why;
    // A new connection into the silence ends at the URL's connect_timeout.
    auto stillLost = db->Prepare("log", kColumns);
    EXPECT_EQ(stillLost.outcome, Outcome::Unreachable) << Name(stillLost.outcome) << ": " << stillLost.why;
    EXPECT_NE(stillLost.why.find("no answer within 2 s"), std::string::npos) << stillLost.why;
    // Generous: a hang would be forever, the bounds are 1.5 s and 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

    relay.Speak();
    auto back = db->Prepare("log", kColumns);
    ASSERT_EQ(back.outcome, Outcome::Ok) << back.why;
    ASSERT_EQ(db->Insert(key, Rows(6, 10)).outcome, Outcome::Ok);
    EXPECT_EQ(server->Sql("SELECT count(*), count(DISTINCT seq) FROM log"), "10|10");
}

TEST_F(PostgresTest, APasswordIsNeverShown) {
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"postgresql://station:hunter2@db.example:5433/lab?sslmode=require",
         "postgresql://station@db.example:5433/lab?sslmode=require"},
        {"postgres://station:hunter2@/lab", "postgres://station@/lab"},
        {"postgresql://station@db/lab?password=hunter2&sslmode=verify-full",
         "postgresql://station@db/lab?sslmode=verify-full"},
        {"postgresql://db/lab?sslmode=require&pass%77ord=hunter2", "postgresql://db/lab?sslmode=require"},
        {"postgresql://st%3Aation:hunter2@db/lab", "postgresql://st%3Aation@db/lab"},
        {"host=db dbname=lab user=station password=hunter2", "postgresql: user=station dbname=lab host=db"},
        {"host=db password='hunter2 with spaces' dbname=lab", "postgresql: dbname=lab host=db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Open(c.url)->Describe(), c.shown);
    }

    // The real thing: the password in the URL, then in a password file (as ~/.pgpass).
    const std::string secret = "station-secret";
    const std::string withPassword = "postgresql://station:" + secret + "@/korvane?host=" + server->Dir();
    auto db = Open(withPassword);
    auto made = db->Prepare("log", kColumns);
    ASSERT_EQ(made.outcome, Outcome::Ok) << made.why;
    EXPECT_EQ(db->Describe().find(secret), std::string::npos) << db->Describe();
    const std::string passfile = server->Dir() + "/pgpass";
    {
        std::ofstream(passfile) << server->Dir() << ":5432:korvane:station:" << secret << "\n";
    }
    ASSERT_EQ(chmod(passfile.c_str(), 0600), 0);
    setenv("PGPASSFILE", passfile.c_str(), 1);
    auto fromFile = Open(server->Url("station"))->Prepare("log", kColumns);
    EXPECT_EQ(fromFile.outcome, Outcome::Ok) << fromFile.why;
    setenv("PGPASSFILE", "/nonexistent", 1);

    // Nor in what it says when things go wrong: a wrong password, a server gone, a URL it cannot read.
    const std::string wrong = "postgresql://station:wrong-" + secret + "@/korvane?host=" + server->Dir();
    std::vector<std::string> whys{Open(wrong)->Prepare("log", kColumns).why};
    ASSERT_TRUE(server->Stop());
    whys.push_back(db->Insert(key, Rows(1, 1)).why);
    whys.push_back(Open(withPassword)->Prepare("log", kColumns).why);
    whys.push_back(Open("postgresql://station:" + secret + "%zz@/korvane")->Prepare("log", kColumns).why);
    for (const std::string& why : whys) {
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(why.find(secret), std::string::npos) << why;
    }
}

TEST(PostgresOutcome, WhatATryMayMendAndWhatItCannot) {
    struct Case {
        const char* sqlstate;
        Outcome outcome;
    };
    const Case cases[] = {
        {"08006", Outcome::Unreachable},  // connection failure
        {"08001", Outcome::Unreachable},  // could not connect
        {"57P01", Outcome::Unreachable},  // the server shutting down
        {"57P03", Outcome::Unreachable},  // starting up
        {"53100", Outcome::Unreachable},  // its disk full
        {"53300", Outcome::Unreachable},  // too many connections
        {"58030", Outcome::Unreachable},  // its input or output failed
        {"40001", Outcome::Unreachable},  // a conflict with another transaction
        {"57014", Outcome::Unreachable},  // cancelled by its statement timeout
        {"", Outcome::Unreachable},       // a connection that broke before it said why
        {"42501", Outcome::Refused},      // no right
        {"42P01", Outcome::Refused},      // no such table
        {"28P01", Outcome::Refused},      // a wrong password
        {"3D000", Outcome::Refused},      // no such database
        {"22P02", Outcome::Refused},      // a value the column does not take
        {"57P04", Outcome::Refused},      // the database dropped
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::cli::store::OutcomeOfSqlstate(c.sqlstate), c.outcome) << "'" << c.sqlstate << "'";
}

}  // namespace
}  // namespace kv::test
