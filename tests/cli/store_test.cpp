// The store of database logs alone: the SQLite backend against real files, the spool, and the
// driver's batches, spooling and catching up on the log's own times with a backend that goes away
// when the test says.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/store/backend.h"
#include "cli/store/driver.h"
#include "cli/store/spool.h"
#include "cli/store/sql.h"
#include "tests/cli/dbquery.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

namespace store = kv::cli::store;

using kv::test::Exec;
using kv::test::Query;

store::Value Int(int64_t i) {
    store::Value v;
    v.kind = store::Value::Kind::Int;
    v.integer = i;
    return v;
}
store::Value Real(double d) {
    store::Value v;
    v.kind = store::Value::Kind::Real;
    v.real = d;
    return v;
}
store::Value Text(std::string s) {
    store::Value v;
    v.kind = store::Value::Kind::Text;
    v.text = std::move(s);
    return v;
}

const std::vector<store::Column> kColumns = {{"time", store::Type::Timestamp},
                                             {"ms", store::Type::BigInt},
                                             {"temp", store::Type::Double},
                                             {"reading", store::Type::Text},
                                             {"note", store::Type::Text}};

// A row of kColumns made at `ms`.
std::vector<store::Value> RowAt(int64_t ms) {
    return {Int(1767225600000 + ms), Int(ms), Real(20 + ms / 1000.0), Text("r" + std::to_string(ms)), {}};
}

class Store : public kv::test::SheetDir {};

TEST_F(Store, SqliteMakesTheTableWithTheKeyAndTheColumnsTypes) {
    std::string path = Path("log.db");
    // A name no one would type unquoted: it stays a name.
    const std::string table = "line \"2\"; DROP TABLE x";
    std::unique_ptr<store::Backend> db = store::OpenSqlite(path);
    ASSERT_EQ(db->Prepare(table, kColumns).outcome, store::Outcome::Ok) << db->Prepare(table, kColumns).why;
    EXPECT_EQ(db->Describe(), "sqlite:" + path);
    EXPECT_EQ(Query(path, "SELECT name, type FROM pragma_table_info('line \"2\"; DROP TABLE x')"),
              (std::vector<std::vector<std::string>>{{"station", "TEXT"},
                                                     {"run", "TEXT"},
                                                     {"seq", "BIGINT"},
                                                     {"time", "TIMESTAMP"},
                                                     {"ms", "BIGINT"},
                                                     {"temp", "DOUBLE PRECISION"},
                                                     {"reading", "TEXT"},
                                                     {"note", "TEXT"}}));
    EXPECT_EQ(Query(path, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
    // The unique key is on the key columns.
    EXPECT_EQ(Query(path, "SELECT group_concat(i.name) FROM pragma_index_list('line \"2\"; DROP TABLE x') l, "
                          "pragma_index_info(l.name) i WHERE l.\"unique\""),
              (std::vector<std::vector<std::string>>{{"station,run,seq"}}));
}

TEST_F(Store, ATableOfOtherColumnsIsRefusedNamingTheDifference) {
    struct Case {
        const char* table;  // as someone made it
        const char* why;    // what the refusal says
    };
    const Case cases[] = {
        {"(station TEXT, run TEXT, seq BIGINT, time TIMESTAMP, ms BIGINT, temp DOUBLE PRECISION, note TEXT)",
         "it lacks the column \"reading\" (TEXT)"},
        {"(station TEXT, run TEXT, seq BIGINT, time TIMESTAMP, ms BIGINT, temp DOUBLE PRECISION, reading TEXT, "
         "note TEXT, humidity TEXT)",
         "it has the column \"humidity\" (TEXT), which the log does not make"},
        {"(station TEXT, run TEXT, seq BIGINT, time TIMESTAMP, ms BIGINT, temp TEXT, reading TEXT, note TEXT)",
         "its column \"temp\" is TEXT, not DOUBLE PRECISION"},
        {"(time TIMESTAMP, ms BIGINT, temp DOUBLE PRECISION, reading TEXT, note TEXT)",
         "it lacks the column \"station\" (TEXT)"},
    };
    for (const Case& c : cases) {
        std::string path = Path("refused.db");
        std::filesystem::remove(path);
        Exec(path, std::string("CREATE TABLE t ") + c.table);
        store::Result result = store::OpenSqlite(path)->Prepare("t", kColumns);
        EXPECT_EQ(result.outcome, store::Outcome::Refused) << c.table;
        EXPECT_NE(result.why.find(c.why), std::string::npos) << result.why;
    }
    // The same columns in another order, in other letter case, are the same table.
    std::string path = Path("same.db");
    Exec(path, "CREATE TABLE t (NOTE text, Reading TEXT, temp double precision, ms BIGINT, time TIMESTAMP, "
               "seq BIGINT, run TEXT, station TEXT, UNIQUE (station, run, seq))");
    store::Result same = store::OpenSqlite(path)->Prepare("t", kColumns);
    EXPECT_EQ(same.outcome, store::Outcome::Ok) << same.why;
}

TEST_F(Store, ARowSentTwiceLandsOnce) {
    std::string path = Path("log.db");
    std::unique_ptr<store::Backend> db = store::OpenSqlite(path);
    ASSERT_EQ(db->Prepare("t", kColumns).outcome, store::Outcome::Ok);
    store::Key key{"bench-3", "run-1"};
    auto rows = [](int64_t from, int64_t to) {
        std::vector<store::Row> out;
        for (int64_t seq = from; seq <= to; ++seq) out.push_back({seq, RowAt(seq * 250)});
        return out;
    };
    ASSERT_EQ(db->Insert(key, rows(1, 3)).outcome, store::Outcome::Ok);
    // Its acknowledgement lost, the batch is sent again with the next rows.
    ASSERT_EQ(db->Insert(key, rows(2, 4)).outcome, store::Outcome::Ok);
    // Another run's rows with the same numbers are rows of their own.
    ASSERT_EQ(db->Insert({"bench-3", "run-2"}, rows(1, 1)).outcome, store::Outcome::Ok);
    EXPECT_EQ(Query(path, "SELECT run, seq, time, ms, temp, reading, note FROM t ORDER BY run, seq"),
              (std::vector<std::vector<std::string>>{
                  {"run-1", "1", "2026-01-01 00:00:00.250", "250", "20.25", "r250", "NULL"},
                  {"run-1", "2", "2026-01-01 00:00:00.500", "500", "20.5", "r500", "NULL"},
                  {"run-1", "3", "2026-01-01 00:00:00.750", "750", "20.75", "r750", "NULL"},
                  {"run-1", "4", "2026-01-01 00:00:01.000", "1000", "21.0", "r1000", "NULL"},
                  {"run-2", "1", "2026-01-01 00:00:00.250", "250", "20.25", "r250", "NULL"}}));
}

TEST_F(Store, AFileThatCannotBeOpenedYetIsUnreachableAndOneThatIsNoDatabaseRefused) {
    std::string path = Path("later/log.db");
    std::unique_ptr<store::Backend> db = store::OpenSqlite(path);
    EXPECT_EQ(db->Prepare("t", kColumns).outcome, store::Outcome::Unreachable);
    std::filesystem::create_directory(Path("later"));
    EXPECT_EQ(db->Prepare("t", kColumns).outcome, store::Outcome::Ok);

    std::string text = Sheet("A1: =ComTimeOut(0)\n", "not.db");
    store::Result result = store::OpenSqlite(text)->Prepare("t", kColumns);
    EXPECT_EQ(result.outcome, store::Outcome::Refused) << result.why;
    EXPECT_EQ(kv::test::Lines(kv::test::ReadFile(text)), std::vector<std::string>{"A1: =ComTimeOut(0)"});
}

// A database that is there or away as the test says, and that keeps rows as the unique key does:
// each (run, seq) once. `*now` is the log's time, so each insert knows when it came.
class FakeDatabase : public store::Backend {
public:
    explicit FakeDatabase(const uint64_t* now) : now_(now) {}
    store::Result Prepare(const std::string&, const std::vector<store::Column>&) override {
        ++prepares;
        if (refuse) return {store::Outcome::Refused, "the table has other columns"};
        if (down) return {store::Outcome::Unreachable, "the server is down"};
        return {};
    }
    store::Result Insert(const store::Key& key, const std::vector<store::Row>& rows) override {
        ++inserts;
        if (down) return {store::Outcome::Unreachable, "the server is down"};
        for (const store::Row& row : rows) {
            auto [it, fresh] = rows_.emplace(std::make_pair(key.run, row.seq), row.values);
            if (fresh) order.push_back({key.run, row.seq, *now_});
        }
        if (loseAck > 0) {
            --loseAck;
            return {store::Outcome::Unreachable, "the connection broke before the commit was acknowledged"};
        }
        return {};
    }
    std::string Describe() const override { return "fake:db"; }

    struct Stored {
        std::string run;
        int64_t seq;
        uint64_t at;  // when it was stored
    };
    bool down = false;
    bool refuse = false;
    int loseAck = 0;
    int prepares = 0;
    int inserts = 0;
    std::vector<Stored> order;  // each row once, in the order it was stored

private:
    const uint64_t* now_;
    std::map<std::pair<std::string, int64_t>, std::vector<store::Value>> rows_;
};

class Driven : public Store {
protected:
    // A driver over a fake database (kept in db_) and a real spool.
    std::unique_ptr<store::Driver> Make(const std::string& run = "run-1", uint32_t spoolPages = 0) {
        auto db = std::make_unique<FakeDatabase>(&now_);
        db_ = db.get();
        std::string why;
        std::unique_ptr<store::Spool> spool = store::Spool::Open(Path("log.spool"), "fake:db\nt", &why, spoolPages);
        EXPECT_TRUE(spool) << why;
        return std::make_unique<store::Driver>(std::move(db), std::move(spool),
                                               store::DriverSetup{"t", kColumns, {"bench-3", run}},
                                               [this](const std::string& note) { notes_.push_back(note); });
    }
    // Rows every `everyMs` from now_ to `until`, the log's ticks between them every millisecond.
    void Run(store::Driver& driver, uint64_t until, uint64_t everyMs, uint64_t* made) {
        for (; now_ < until; ++now_) {
            if (now_ % everyMs == 0) {
                ASSERT_TRUE(driver.Add(now_, RowAt(static_cast<int64_t>(now_)))) << driver.Why();
                ++*made;
            } else {
                ASSERT_TRUE(driver.Tick(now_)) << driver.Why();
            }
        }
    }
    uint64_t now_ = 0;
    FakeDatabase* db_ = nullptr;
    std::vector<std::string> notes_;
};

TEST_F(Driven, RowsAreCommittedInBatchesNoRowWaitingLongerThanABatch) {
    std::unique_ptr<store::Driver> driver = Make();
    ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Ok);
    uint64_t made = 0;
    Run(*driver, 2000, 2, &made);
    for (const FakeDatabase::Stored& row : db_->order) {
        uint64_t madeAt = static_cast<uint64_t>(row.seq - 1) * 2;
        EXPECT_LE(row.at - madeAt, store::kBatchMs) << "row " << row.seq;
    }
    // Batches, not a transaction per row: 1000 rows in about 20.
    EXPECT_LE(db_->inserts, 21);
    EXPECT_GE(db_->order.size(), made - 50);  // only the last batch is still in hand
    // The wait the log is told leads to the next batch's commit.
    EXPECT_LE(driver->WaitAtMost(now_, 50), store::kBatchMs);
    ASSERT_TRUE(driver->Finish(now_));
    EXPECT_EQ(db_->order.size(), made);
    EXPECT_TRUE(notes_.empty());
}

TEST_F(Driven, WhileTheDatabaseIsAwayRowsAreSpooledThenSentInOrderWithOneNoteEachWay) {
    std::unique_ptr<store::Driver> driver = Make();
    ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Ok);
    uint64_t made = 0;
    Run(*driver, 1000, 10, &made);
    std::size_t direct = db_->order.size();  // stored before it went away
    db_->down = true;
    int before = db_->prepares;
    Run(*driver, 20000, 10, &made);
    // Tried again less and less often (after 1, 2, 4, 8 s), not at every row.
    EXPECT_LE(db_->prepares - before, 5);
    EXPECT_GE(driver->Spooled(), 1800u);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], "the server is down: the rows go to the spool " + Path("log.spool") + " until fake:db is back");
    db_->down = false;
    // Up to the note that it is back: every row stored since it went away came from the spool.
    std::size_t fromSpool = 0;
    while (notes_.size() == 1 && now_ < 60000) {
        Run(*driver, now_ + 1, 10, &made);
        fromSpool = db_->order.size() - direct;
    }
    Run(*driver, 60000, 10, &made);
    ASSERT_TRUE(driver->Finish(now_));
    EXPECT_EQ(driver->Spooled(), 0u);
    ASSERT_EQ(db_->order.size(), made);
    for (std::size_t i = 0; i < db_->order.size(); ++i) ASSERT_EQ(db_->order[i].seq, static_cast<int64_t>(i + 1));
    ASSERT_EQ(notes_.size(), 2u);
    // The count caught up: every row that went through the spool.
    EXPECT_GE(fromSpool, 1900u);
    EXPECT_EQ(notes_[1], "fake:db is back: the " + std::to_string(fromSpool) + " rows of the spool are stored");
}

TEST_F(Driven, ABatchWhoseAcknowledgementWasLostLandsOnceInTheRealTable) {
    // The real table behind a connection that breaks after the commit, before its answer.
    class LosesOneAck : public store::Backend {
    public:
        explicit LosesOneAck(std::unique_ptr<store::Backend> real) : real_(std::move(real)) {}
        store::Result Prepare(const std::string& t, const std::vector<store::Column>& c) override { return real_->Prepare(t, c); }
        store::Result Insert(const store::Key& key, const std::vector<store::Row>& rows) override {
            store::Result result = real_->Insert(key, rows);
            if (result.outcome != store::Outcome::Ok || lost_) return result;
            lost_ = true;
            return {store::Outcome::Unreachable, "no answer to the commit"};
        }
        std::string Describe() const override { return real_->Describe(); }

    private:
        std::unique_ptr<store::Backend> real_;
        bool lost_ = false;
    };
    std::string path = Path("log.db");
    std::string why;
    store::Driver driver(std::make_unique<LosesOneAck>(store::OpenSqlite(path)),
                         store::Spool::Open(Path("log.spool"), "t", &why), {"t", kColumns, {"bench-3", "run-1"}},
                         [this](const std::string& note) { notes_.push_back(note); });
    ASSERT_EQ(driver.Start(0).outcome, store::Outcome::Ok);
    for (now_ = 0; now_ < 5000; now_ += 10) ASSERT_TRUE(driver.Add(now_, RowAt(static_cast<int64_t>(now_))));
    ASSERT_TRUE(driver.Finish(now_));
    EXPECT_EQ(driver.Spooled(), 0u);
    EXPECT_EQ(Query(path, "SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM t"),
              (std::vector<std::vector<std::string>>{{"500", "500", "1", "500"}}));
    EXPECT_EQ(notes_.size(), 2u);  // away, and back
}

TEST_F(Driven, RowsLeftInTheSpoolAtTheEndGoFirstInTheNextRun) {
    uint64_t made = 0;
    {
        std::unique_ptr<store::Driver> driver = Make("run-1");
        ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Ok);
        db_->down = true;
        Run(*driver, 3000, 10, &made);
        ASSERT_TRUE(driver->Finish(now_));
        EXPECT_EQ(driver->Spooled(), made);  // what the end reports (the exit status)
    }
    now_ = 0;
    notes_.clear();
    std::unique_ptr<store::Driver> driver = Make("run-2");
    ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Ok);
    uint64_t second = 0;
    Run(*driver, 1000, 10, &second);
    ASSERT_TRUE(driver->Finish(now_));
    ASSERT_EQ(db_->order.size(), made + second);
    for (std::size_t i = 0; i < db_->order.size(); ++i) {
        bool first = i < made;
        EXPECT_EQ(db_->order[i].run, first ? "run-1" : "run-2") << i;
        EXPECT_EQ(db_->order[i].seq, static_cast<int64_t>(first ? i + 1 : i - made + 1)) << i;
    }
    ASSERT_EQ(notes_.size(), 2u);
    EXPECT_NE(notes_[0].find("holds " + std::to_string(made) + " rows for fake:db that an earlier run left"),
              std::string::npos)
        << notes_[0];
    EXPECT_EQ(notes_[1], "fake:db is back: the " + std::to_string(made) + " rows of the spool are stored");
}

TEST_F(Driven, ADatabaseThatRefusesStopsTheLogKeepingItsRows) {
    std::unique_ptr<store::Driver> driver = Make();
    db_->refuse = true;
    EXPECT_EQ(driver->Start(0).outcome, store::Outcome::Refused);
    EXPECT_FALSE(driver->Add(0, RowAt(0)));

    // Away at the start, then back with a table of other columns: the log stops, its rows spooled.
    std::filesystem::remove(Path("log.spool"));
    driver = Make();
    db_->down = true;
    ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Unreachable);
    uint64_t made = 0;
    Run(*driver, 500, 10, &made);
    db_->down = false;
    db_->refuse = true;
    bool stopped = false;
    for (; now_ < 5000 && !stopped; now_ += 10) stopped = !driver->Add(now_, RowAt(static_cast<int64_t>(now_)));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(driver->Why(), "the table has other columns");
    EXPECT_GE(driver->Spooled(), made);
    EXPECT_TRUE(db_->order.empty());
}

TEST_F(Driven, AFullSpoolSaysSoAndKeepsWhatItHolds) {
    std::unique_ptr<store::Driver> driver = Make("run-1", 8);
    db_->down = true;
    ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Unreachable);
    uint64_t held = 0;
    bool full = false;
    for (; now_ < 600000 && !full; ++now_) {
        held = driver->Spooled();
        full = !(now_ % 2 == 0 ? driver->Add(now_, RowAt(static_cast<int64_t>(now_))) : driver->Tick(now_));
    }
    ASSERT_TRUE(full) << "the spool never filled";
    EXPECT_NE(driver->Why().find("the spool " + Path("log.spool") + " cannot take more rows"), std::string::npos)
        << driver->Why();
    EXPECT_NE(driver->Why().find("database or disk is full"), std::string::npos) << driver->Why();
    ASSERT_GT(held, 0u);
    EXPECT_EQ(driver->Spooled(), held);
    driver.reset();

    // What it held is whole, and goes out in order in the next run.
    EXPECT_EQ(Query(Path("log.spool"), "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    now_ = 0;
    driver = Make("run-2");
    ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Ok);
    ASSERT_TRUE(driver->Finish(0));
    ASSERT_EQ(db_->order.size(), held);
    for (std::size_t i = 0; i < held; ++i) EXPECT_EQ(db_->order[i].seq, static_cast<int64_t>(i + 1));
}

TEST_F(Driven, RowsThatAnotherRunSentMeanwhileAreNotAwaitedForever) {
    uint64_t made = 0;
    {
        std::unique_ptr<store::Driver> driver = Make("run-1");
        db_->down = true;
        ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Unreachable);
        Run(*driver, 1000, 10, &made);
        ASSERT_TRUE(driver->Finish(now_));
    }
    // A second run of the same log, started while the database is away, counts the spool's rows;
    // a third, on the same spool, sends them meanwhile.
    now_ = 0;
    std::unique_ptr<store::Driver> driver = Make("run-2");
    db_->down = true;
    ASSERT_EQ(driver->Start(0).outcome, store::Outcome::Unreachable);
    EXPECT_EQ(driver->Spooled(), made);
    std::string why;
    std::unique_ptr<store::Spool> other = store::Spool::Open(Path("log.spool"), "fake:db\nt", &why);
    ASSERT_TRUE(other) << why;
    std::vector<store::SpooledRow> rows;
    ASSERT_TRUE(other->Oldest(made, &rows, &why)) << why;
    ASSERT_EQ(rows.size(), made);
    ASSERT_TRUE(other->Remove(rows.back().id, &why)) << why;
    db_->down = false;
    ASSERT_TRUE(driver->Finish(5000));
    EXPECT_EQ(driver->Spooled(), 0u);
}

TEST(StoreSpool, ValuesComeBackAsTheyWent) {
    std::vector<store::Value> values = {{}, Int(-5), Real(0.1), Text(std::string("a\0b\"c", 5)), Text("")};
    std::vector<store::Value> back;
    ASSERT_TRUE(store::DecodeValues(store::EncodeValues(values), &back));
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(back[i].kind, values[i].kind) << i;
        EXPECT_EQ(back[i].integer, values[i].integer) << i;
        EXPECT_EQ(back[i].real, values[i].real) << i;
        EXPECT_EQ(back[i].text, values[i].text) << i;
    }
    // A cut or foreign blob is no row.
    std::string bytes = store::EncodeValues(values);
    EXPECT_FALSE(store::DecodeValues(bytes.substr(0, bytes.size() - 3), &back));
    EXPECT_FALSE(store::DecodeValues("X", &back));
}

}  // namespace
