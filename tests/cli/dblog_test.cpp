// Logs and captures into a database (--db), xlsheet run as a user runs it, the SQLite file read
// back beside it: the table and its types, a table of other columns, the spool while the database
// is away and when it fills, and a kill in the middle of a log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/store/url.h"
#include "tests/cli/dbquery.h"
#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Query;
using Rows = std::vector<std::vector<std::string>>;

class DbLog : public kv::test::SheetDir {
protected:
    // The loopback answers each pass's query; B1 a number, B2 an error at every pass.
    std::string Meter(const std::string& name = "meter.sheet") {
        return Sheet("A1: =OpenMode(\"LOOP2:9600,n,8,1\")\n"
                     "A2: =FlushInQue(A1)\n"
                     "A3: =SendCom(A1+0*A2, \"21.5\\r\\n\")\n"
                     "A4: =ReadComLine(A1+0*A3, 20)\n"
                     "B1: =cbInQue(A1)*2+0.5\n"
                     "B2: =ReadComLine(-1, 5)\n",
                     name);
    }
    std::vector<std::string> Args(std::vector<std::string> args, const std::string& sheet, std::vector<std::string> cells) {
        std::vector<std::string> all = {"--test-clock", "0:0", "--station", "bench-3"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(sheet);
        all.insert(all.end(), cells.begin(), cells.end());
        return all;
    }
};

TEST_F(DbLog, ALogsRowsLandInTheTableTypedWithErrorsAsNullAndANote) {
    std::string db = Path("site.db");
    std::string sheet = Meter("Line 2.sheet");
    kv::test::Outcome run = kv::test::RunXlsheet(
        Args({"--every", "1000", "--count", "3", "--db", "sqlite:" + db}, sheet, {"A4=reading", "B1", "B2"}));
    ASSERT_EQ(run.status, 0) << run.err;
    // No CSV on standard output: the cells are shown, as with --csv FILE.
    EXPECT_EQ(run.out.find("time (UTC)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("A4: \"21.5\""), std::string::npos) << run.out;
    // The table is named after the sheet; its spool lies beside it.
    EXPECT_EQ(Query(db, "SELECT name, type FROM pragma_table_info('line_2')"),
              (Rows{{"station", "TEXT"},
                    {"run", "TEXT"},
                    {"seq", "BIGINT"},
                    {"time", "TIMESTAMP"},
                    {"ms", "BIGINT"},
                    {"reading", "TEXT"},
                    {"B1", "DOUBLE PRECISION"},
                    {"B2", "TEXT"},
                    {"note", "TEXT"}}));
    EXPECT_TRUE(std::filesystem::exists(Path("Line 2.spool")));
    EXPECT_EQ(Query(db, "SELECT station, seq, ms, CAST(round((julianday(time) - julianday(min(time) OVER ())) * 86400000) "
                        "AS INTEGER), reading, typeof(B1), B1, B2, note FROM line_2 ORDER BY seq"),
              (Rows{{"bench-3", "1", "0", "0", "21.5", "real", "0.5", "NULL", "B2: #VALUE!"},
                    {"bench-3", "2", "1000", "1000", "21.5", "real", "0.5", "NULL", "B2: #VALUE!"},
                    {"bench-3", "3", "2000", "2000", "21.5", "real", "0.5", "NULL", "B2: #VALUE!"}}));
    // One run, named by its start in UTC and the process.
    Rows runs = Query(db, "SELECT DISTINCT run FROM line_2");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(std::regex_match(runs[0][0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z/\d+)"))) << runs[0][0];
}

TEST_F(DbLog, ACapturesLinesLandAsTextsWithTheirNote) {
    std::string db = Path("site.db");
    std::string sheet = Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =SendCom(A1, \"+12.5 g\\r\\n'b\\r\\n\")\n");
    kv::test::Outcome run = kv::test::RunXlsheet(
        Args({"--capture", "--count", "2", "--db", "sqlite:" + db, "--table", "scale", "--csv", Path("c.csv")}, sheet,
             {"A1=weight"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Query(db, "SELECT name, type FROM pragma_table_info('scale') WHERE name IN ('weight', 'note')"),
              (Rows{{"weight", "TEXT"}, {"note", "TEXT"}}));
    // The bytes as they came (the CSV's apostrophe is for spreadsheets), the note of a line that
    // waited before the capture began kept.
    Rows rows = Query(db, "SELECT seq, weight, coalesce(note, '') FROM scale ORDER BY seq");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "+12.5 g");
    EXPECT_EQ(rows[1][1], "'b");
    EXPECT_EQ(kv::test::Unwaited(rows[0][2]), "");
    // The CSV beside it has the same rows.
    EXPECT_NE(kv::test::ReadFile(Path("c.csv")).find(",'+12.5 g,"), std::string::npos);
}

// A scale's lines, split at ',': a reading, an overload, one field short, one in another unit and
// one field over, one with no weight; as SendCom's text writes them (\\r\\n a CR LF).
constexpr const char* kScaleLines =
    "ST,+0120.5 g,ok\\r\\nOL,------,x\\r\\nST,+0121.0 g\\r\\nST,12 kg,ok,extra\\r\\nUS, ,ok\\r\\n";

TEST_F(DbLog, ACapturesFieldsAreColumnsNamedAsTheHeaderNumbersAsDoublesAndNothingIsLost) {
    std::string db = Path("site.db");
    std::string sheet =
        Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =SendCom(A1, \"" + std::string(kScaleLines) + "\")\n");
    kv::test::Outcome run = kv::test::RunXlsheet(Args({"--capture", "--count", "5", "--fields", ",", "--names",
                                                       "state,weight,flag", "--db", "sqlite:" + db, "--table", "scale",
                                                       "--csv", Path("c.csv")},
                                                      sheet, {"A1=line"}));
    ASSERT_EQ(run.status, 0) << run.err;
    // The CSV's header, the unit in the name, without time and ms.
    EXPECT_NE(kv::test::ReadFile(Path("c.csv")).find("time (UTC),ms,line,note,state,weight (g),flag\r\n"),
              std::string::npos);
    EXPECT_EQ(Query(db, "SELECT name, type FROM pragma_table_info('scale')"),
              (Rows{{"station", "TEXT"},
                    {"run", "TEXT"},
                    {"seq", "BIGINT"},
                    {"time", "TIMESTAMP"},
                    {"ms", "BIGINT"},
                    {"line", "TEXT"},
                    {"note", "TEXT"},
                    {"state", "TEXT"},
                    {"weight (g)", "DOUBLE PRECISION"},
                    {"flag", "TEXT"}}));
    Rows rows = Query(db, "SELECT seq, line, state, typeof(\"weight (g)\"), \"weight (g)\", flag, coalesce(note, '') "
                          "FROM scale ORDER BY seq");
    ASSERT_EQ(rows.size(), 5u);
    for (auto& row : rows) row.back() = kv::test::Unwaited(row.back());
    EXPECT_EQ(rows,
              (Rows{{"1", "ST,+0120.5 g,ok", "ST", "real", "120.5", "ok", ""},
                    // A text where the column holds numbers: NULL, and the note holds the text.
                    {"2", "OL,------,x", "OL", "null", "NULL", "x", "weight (g): \"------\""},
                    // A field short: NULL, and the note says so as the CSV's does.
                    {"3", "ST,+0121.0 g", "ST", "real", "121.0", "NULL", "2 fields, the header has 3"},
                    // A field over: in the line, whole; another unit: kept as the text it was.
                    {"4", "ST,12 kg,ok,extra", "ST", "null", "NULL", "ok",
                     "4 fields, the header has 3; field 2 in kg, its column in g: kept as text; weight (g): \"12 kg\""},
                    // Nothing where a number goes: NULL, nothing to note.
                    {"5", "US, ,ok", "US", "null", "NULL", "ok", ""}}));
}

TEST_F(DbLog, ACapturesFieldsFromTheDevicesLabelsWithADecimalCommaOrAskedLandTyped) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string sent;  // by the sheet, before the capture, as SendCom writes it
        Rows columns;      // after the key columns, time and ms
        Rows rows;         // the fields
    };
    const Case cases[] = {
        {"the device's labels, ';' and a decimal comma",
         {"--capture", "--count", "2", "--fields", ";", "--decimal", ","},
         "Clock;Temp\\r\\n10:00:01;21,5 C\\r\\n10:00:02;-0,5\\r\\n",
         {{"A1", "TEXT"}, {"note", "TEXT"}, {"Clock", "TEXT"}, {"Temp (C)", "DOUBLE PRECISION"}},
         {{"10:00:01", "21.5"}, {"10:00:02", "-0.5"}}},
        // The loopback answers each query with the query itself.
        {"an asking capture, auto",
         {"--capture", "--ask", "T;21,5 C\\r\\n", "--every", "1000", "--count", "2", "--fields", "auto", "--decimal", ","},
         "",
         {{"A1", "TEXT"}, {"note", "TEXT"}, {"field 1", "TEXT"}, {"field 2 (C)", "DOUBLE PRECISION"}},
         {{"T", "21.5"}, {"T", "21.5"}}},
    };
    for (const Case& c : cases) {
        std::string db = Path("site.db");
        std::filesystem::remove(db);
        std::string sheet = Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\n" +
                                  (c.sent.empty() ? "" : "A2: =SendCom(A1, \"" + c.sent + "\")\n"));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--db", "sqlite:" + db, "--table", "t", "--spool", Path("t.spool")});
        kv::test::Outcome run = kv::test::RunXlsheet(Args(args, sheet, {"A1"}));
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
        EXPECT_EQ(Query(db, "SELECT name, type FROM pragma_table_info('t') WHERE cid > 4"), c.columns) << c.what;
        std::string first = c.columns[2][0], second = c.columns[3][0];
        EXPECT_EQ(Query(db, "SELECT \"" + first + "\", \"" + second + "\" FROM t WHERE typeof(\"" + second +
                                "\") = 'real' ORDER BY seq"),
                  c.rows)
            << c.what;
    }
}

TEST_F(DbLog, ACapturesFieldsThatCannotBeTheTablesColumnsRefuseItAsSoonAsThatIsKnown) {
    struct Case {
        const char* what;
        std::string sent;
        std::vector<std::string> names;
        std::string table;  // made before
        std::string message;
        bool beforeStart;  // known before the first line: the add-in is not even loaded
    };
    const Case cases[] = {
        {"a table whose column of the lines holds numbers",
         kScaleLines,
         {},
         "CREATE TABLE scale (station TEXT, run TEXT, seq BIGINT, time TIMESTAMP, ms BIGINT, line DOUBLE PRECISION, "
         "note TEXT, \"field 1\" TEXT)",
         "xlsheet: the table \"scale\" of sqlite:" + Path("site.db") +
             " has other columns than the log: its column \"line\" is DOUBLE PRECISION, not TEXT\n",
         true},
        {"a table of other columns",
         kScaleLines,
         {"--names", "state,weight,flag"},
         "CREATE TABLE scale (station TEXT, run TEXT, seq BIGINT, time TIMESTAMP, ms BIGINT, line TEXT, note TEXT, "
         "state TEXT, \"weight (g)\" TEXT, flag TEXT)",
         "xlsheet: the table \"scale\" of sqlite:" + Path("site.db") +
             " has other columns than the log: its column \"weight (g)\" is TEXT, not DOUBLE PRECISION",
         false},
        {"the device's labels name a column as the table's own", "Time,Temp\\r\\n10:00:01,21.5\\r\\n", {}, "",
         "xlsheet: --db: two columns of the table would be named Time: name the fields otherwise with --names", false},
    };
    for (const Case& c : cases) {
        std::string db = Path("site.db");
        std::filesystem::remove(db);
        if (!c.table.empty()) kv::test::Exec(db, c.table);
        std::string csv = Path("c.csv");
        std::filesystem::remove(csv);
        std::string sheet =
            Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =SendCom(A1, \"" + c.sent + "\")\n");
        std::vector<std::string> args = {"--capture", "--count", "1", "--fields", ",", "--db", "sqlite:" + db,
                                         "--table", "scale", "--csv", csv, "--overwrite"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        kv::test::Outcome run = kv::test::RunXlsheet(Args(args, sheet, {"A1=line"}));
        EXPECT_EQ(run.status, 2) << c.what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        // Refused before a row of it was written anywhere.
        if (c.beforeStart) {
            EXPECT_EQ(run.out, "") << c.what;
            EXPECT_FALSE(std::filesystem::exists(csv)) << c.what;
        } else {
            EXPECT_NE(run.out.find("A2: "), std::string::npos) << c.what << ": " << run.out;
            EXPECT_EQ(kv::test::ReadFile(csv), "") << c.what;
        }
        if (!c.table.empty()) EXPECT_EQ(Query(db, "SELECT count(*) FROM scale"), (Rows{{"0"}})) << c.what;
        else EXPECT_FALSE(std::filesystem::exists(db)) << c.what;
    }
}

TEST_F(DbLog, ACaptureOfFieldsThatGotNoLineMakesNoTableThatTheNextRunsFieldsWouldDifferFrom) {
    struct Case {
        const char* what;
        std::string sheet;
        std::vector<std::string> args;
        int status;
        std::string err;  // what the end says of the rows not stored
    };
    const Case cases[] = {
        // The port is gone at once: the capture ends without a line, so without a row.
        {"a port gone", "A2: =CloseCom(A1)\n", {"--count", "1"}, 4, ""},
        // The loopback sends each query back, and with no line end it is no answer: rows, but no
        // line, so neither a unit nor a number for the fields the names give.
        {"queries with no answer",
         "",
         {"--ask", "X", "--every", "1000", "--count", "2"},
         0,
         "xlsheet: no line of the capture named its fields, so the table \"scale\" of sqlite:" + Path("site.db") +
             " is not made: its 2 rows without a line are not stored"},
    };
    for (const Case& c : cases) {
        std::string db = Path("site.db");
        std::filesystem::remove(db);
        std::vector<std::string> args = {"--capture", "--fields", ",", "--names", "status,weight", "--db", "sqlite:" + db};
        std::vector<std::string> first = args;
        first.insert(first.end(), c.args.begin(), c.args.end());
        kv::test::Outcome none = kv::test::RunXlsheet(
            Args(first, Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\n" + c.sheet, "scale.sheet"), {"A1"}));
        EXPECT_EQ(none.status, c.status) << c.what << ": " << none.err;
        if (!c.err.empty()) {
            EXPECT_NE(none.err.find(c.err), std::string::npos) << c.what << ": " << none.err;
        }
        EXPECT_FALSE(std::filesystem::exists(db) &&
                     Query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'scale'") == Rows{{"1"}})
            << c.what;
        args.insert(args.end(), {"--count", "1"});
        kv::test::Outcome lines = kv::test::RunXlsheet(Args(
            args, Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =SendCom(A1, \"ST,+1.5 g\\r\\n\")\n", "scale.sheet"),
            {"A1"}));
        EXPECT_EQ(lines.status, 0) << c.what << ": " << lines.err;
        EXPECT_EQ(Query(db, "SELECT status, \"weight (g)\" FROM scale"), (Rows{{"ST", "1.5"}})) << c.what;
    }
}

TEST_F(DbLog, ATableOfOtherColumnsRefusesTheLogBeforeItStarts) {
    std::string db = Path("site.db");
    kv::test::Exec(db, "CREATE TABLE meter (station TEXT, run TEXT, seq BIGINT, time TIMESTAMP, ms BIGINT, "
                       "reading DOUBLE PRECISION, note TEXT, UNIQUE (station, run, seq))");
    kv::test::Outcome run = kv::test::RunXlsheet(
        Args({"--every", "1000", "--count", "3", "--db", "sqlite:" + db, "--csv", Path("log.csv")}, Meter(), {"A4=reading"}));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");  // the add-in was never loaded: no cell, no port opened
    EXPECT_NE(run.err.find("xlsheet: the table \"meter\" of sqlite:" + db +
                           " has other columns than the log: its column \"reading\" is DOUBLE PRECISION, not TEXT"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(Path("log.csv")));
    EXPECT_EQ(Query(db, "SELECT count(*) FROM meter"), (Rows{{"0"}}));
}

TEST_F(DbLog, RowsWaitInTheSpoolWhileTheDatabaseIsAwayAndTheNextRunSendsThemFirst) {
    // The database's folder is not there yet: a disk not mounted, a share not reachable.
    std::string db = Path("share/site.db");
    std::string sheet = Meter();
    std::vector<std::string> args = {"--every", "1000", "--db", "sqlite:" + db, "--count"};
    auto count = [](std::vector<std::string> a, const std::string& n) {
        a.push_back(n);
        return a;
    };
    kv::test::Outcome away = kv::test::RunXlsheet(Args(count(args, "3"), sheet, {"A4=reading"}));
    EXPECT_EQ(away.status, 5) << away.err;
    std::string spool = Path("meter.spool");
    EXPECT_EQ(kv::test::Lines(away.err).size(), 2u) << away.err;
    EXPECT_NE(away.err.find("cannot open it: unable to open database file (SQLite code 14): the rows go to the spool " +
                            spool + " until sqlite:" + db + " is back"),
              std::string::npos)
        << away.err;
    EXPECT_NE(away.err.find("xlsheet: 3 rows are still in the spool " + spool +
                            ": the next run of this log sends them (exit status 5)"),
              std::string::npos)
        << away.err;

    std::filesystem::create_directory(Path("share"));
    kv::test::Outcome back = kv::test::RunXlsheet(Args(count(args, "2"), sheet, {"A4=reading"}));
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("holds 3 rows for sqlite:" + db + " that an earlier run left: they are sent first"),
              std::string::npos)
        << back.err;
    EXPECT_NE(back.err.find("sqlite:" + db + " is back: the 3 rows of the spool are stored"), std::string::npos)
        << back.err;
    // In the order they were made: the first run's three, then the second's two.
    Rows rows = Query(db, "SELECT run, seq FROM meter ORDER BY rowid");
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> seqs;
    for (const auto& row : rows) seqs.push_back(row[1]);
    EXPECT_EQ(seqs, (std::vector<std::string>{"1", "2", "3", "1", "2"}));
    EXPECT_EQ(rows[0][0], rows[2][0]);
    EXPECT_NE(rows[2][0], rows[3][0]);
    EXPECT_EQ(Query(spool, "SELECT count(*) FROM spool"), (Rows{{"0"}}));
}

TEST_F(DbLog, AFullSpoolEndsTheLogSayingSoAndKeepsWhatItHolds) {
    std::string db = Path("share/site.db");
    kv::test::Outcome run = kv::test::RunXlsheet(Args(
        {"--every", "1", "--db", "sqlite:" + db, "--test-spool-pages", "12"}, Sheet("A1: =ComTimeOut(0)\n"), {"A1"}));
    EXPECT_EQ(run.status, 1) << run.err;
    std::string spool = Path("test.spool");
    EXPECT_NE(run.err.find("xlsheet: the spool " + spool + " cannot take more rows: database or disk is full"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Query(spool, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    Rows held = Query(spool, "SELECT count(*), min(seq), max(seq) FROM spool");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_GT(std::stoi(held[0][0]), 100);
    EXPECT_EQ(held[0][1], "1");
    EXPECT_EQ(held[0][2], held[0][0]);  // every row up to the last batch that fitted, none missing
    EXPECT_NE(run.err.find("xlsheet: " + held[0][0] + " rows are still in the spool " + spool), std::string::npos)
        << run.err;
}

TEST_F(DbLog, AKilledLogLeavesTheFileWholeLosingAtMostTheBatchInFlight) {
    std::string db = Path("site.db");
    std::string csv = Path("log.csv");
    // The real clock: a row every 2 ms, beside a CSV that has each row before the database does.
    kv::test::Child child({"--every", "2", "--db", "sqlite:" + db, "--csv", csv, "--quiet", "--station", "s",
                           Sheet("A1: =ComTimeOut(0)\n"), "A1"},
                          "");
    std::string stored = "0";
    for (int polls = 0; polls < 3000 && std::stoi(stored) < 300; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(db)) continue;
        Rows count = Query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'test'");
        if (count.empty() || count[0][0] != "1") continue;
        stored = Query(db, "SELECT count(*) FROM test")[0][0];
    }
    child.Signal(SIGKILL);
    kv::test::Outcome killed = child.Finish();
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_GE(std::stoi(stored), 300) << killed.err;

    EXPECT_EQ(Query(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    Rows rows = Query(db, "SELECT count(*), min(seq), max(seq) FROM test");
    uint64_t inDb = std::stoull(rows[0][0]);
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][2], rows[0][0]);  // no gap: what is lost is the tail
    // The CSV's whole rows (its last line may be cut by the kill), the header first.
    std::vector<uint64_t> ms;
    std::string text = kv::test::ReadFile(csv);
    for (std::size_t at = text.find("\r\n") + 2, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string row = text.substr(at, end - at);
        std::size_t comma = row.find(',');
        ms.push_back(std::stoull(row.substr(comma + 1, row.find(',', comma + 1) - comma - 1)));
    }
    ASSERT_GE(ms.size(), inDb);
    if (ms.size() > inDb) {
        EXPECT_LE(ms.back() - ms[inDb], 100u) << ms.size() - inDb << " rows lost, from ms " << ms[inDb];
    }
}

TEST_F(DbLog, ADatabaseLockedInTheMiddleOfALogIsCaughtUpInOrderWhenFreed) {
    std::string db = Path("site.db");
    std::string csv = Path("log.csv");
    kv::test::Child child({"--every", "20", "--db", "sqlite:" + db, "--csv", csv, "--station", "s",
                           Sheet("A1: =ComTimeOut(0)\n"), "A1"},
                          "");
    // Another writer takes the file's lock once some rows are in: the log's commits wait it out,
    // then spool.
    for (int polls = 0; polls < 3000; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(db)) continue;
        Rows tables = Query(db, "SELECT count(*) FROM sqlite_master WHERE name = 'test'");
        if (!tables.empty() && tables[0][0] == "1" && std::stoi(Query(db, "SELECT count(*) FROM test")[0][0]) >= 10) break;
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);  // the log may be in the middle of a commit
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(child.WaitForError("the rows go to the spool " + Path("test.spool") + " until sqlite:" + db + " is back"));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(child.WaitForError("sqlite:" + db + " is back: the "));
    child.Signal(SIGINT);
    kv::test::Outcome run = child.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    std::size_t away = 0, back = 0;
    for (const std::string& line : kv::test::Lines(run.err)) {
        away += line.find("the rows go to the spool") != std::string::npos;
        back += line.find(" is back: the ") != std::string::npos;
    }
    EXPECT_EQ(away, 1u) << run.err;
    EXPECT_EQ(back, 1u) << run.err;
    // Every row of the CSV is in the table once, in the order made.
    std::size_t rows = kv::test::Lines(kv::test::ReadFile(csv)).size() - 1;
    EXPECT_EQ(Query(db, "SELECT count(*), count(DISTINCT seq), max(seq) FROM test"),
              (Rows{{std::to_string(rows), std::to_string(rows), std::to_string(rows)}}));
    EXPECT_EQ(Query(db, "SELECT count(*) FROM test a JOIN test b ON b.rowid = a.rowid + 1 WHERE b.seq <> a.seq + 1"),
              (Rows{{"0"}}));
}

TEST_F(DbLog, ACtrlCBetweenPassesLosesNoRow) {
    std::string db = Path("site.db");
    std::string csv = Path("log.csv");
    kv::test::Child child({"--every", "20", "--db", "sqlite:" + db, "--csv", csv, "--quiet", Sheet("A1: =ComTimeOut(0)\n"),
                           "A1"},
                          "");
    // Some rows in, then Ctrl-C with the last batch most likely still in hand.
    for (int polls = 0; polls < 3000; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (kv::test::Lines(kv::test::ReadFile(csv)).size() > 20) break;
    }
    child.Signal(SIGINT);
    kv::test::Outcome run = child.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    std::size_t rows = kv::test::Lines(kv::test::ReadFile(csv)).size() - 1;
    ASSERT_GE(rows, 20u);
    EXPECT_EQ(Query(db, "SELECT count(*), max(seq) FROM test"),
              (Rows{{std::to_string(rows), std::to_string(rows)}}));
}

TEST_F(DbLog, OptionsThatCannotGoWithADatabaseAreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    std::string sheet = Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =cbInQue(A1)\nB2: =cbInQue(A1)\n");
    const Case cases[] = {
        {{"--every", "10", "--db", "postgresql://db.example/lab", sheet, "A2"},
         "--db postgresql://db.example/lab: PostgreSQL support is not built in"},
        {{"--every", "10", "--db", "mysql://db/lab", sheet, "A2"}, "--db mysql://db/lab: wants sqlite:PATH or postgresql://"},
        {{"--every", "10", "--db", "sqlite:", sheet, "A2"}, "--db sqlite:: sqlite: needs the path of its file"},
        {{"--db", "sqlite:x.db", sheet}, "--db needs --every or --capture"},
        {{"--every", "10", "--table", "t", sheet, "A2"}, "--table needs --db URL"},
        {{"--every", "10", "--spool", "s", sheet, "A2"}, "--spool needs --db URL"},
        {{"--capture", "--protocol", "directives", "--db", "sqlite:x.db", sheet, "A1"},
         "--protocol directives writes its rows to CSV only"},
        {{"--every", "10", "--db", "sqlite:x.db", sheet, "A2=note"}, "two columns of the table would be named note"},
        {{"--every", "10", "--db", "sqlite:x.db", sheet, "A2=temp", "B2=TEMP"}, "two columns of the table would be named TEMP"},
        {{"--every", "10", "--db", "sqlite:" + Path("x.db"), "--spool", Path("x.db"), sheet, "A2"},
         "--db and the spool are both"},
        {{"--every", "10", "--db", "sqlite:x.db", "-", "A2"}, "--db with a sheet from standard input needs --table NAME"},
    };
    for (const Case& c : cases) {
        // Where PostgreSQL is built in, that URL is a log (PostgresLog's tests run them).
        if (kv::cli::store::PostgresBuiltIn() && std::string(c.message).find("postgresql://db") != std::string::npos)
            continue;
        // A sheet on standard input is this one too.
        kv::test::Outcome run = kv::test::RunXlsheet(c.args, kv::test::ReadFile(sheet));
        EXPECT_EQ(run.status, 2) << c.message << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.message;
    }
}

}  // namespace
