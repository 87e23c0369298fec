// xlsheet's logs and captures into a real PostgreSQL server of the test's own (--db postgresql://),
// read back with psql: the typed table, and the server stopped and started in the middle of a log,
// with nothing lost, nothing twice and one note each way.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"
#include "tests/support/pgserver.h"

namespace kv::test {
namespace {

// Runs xlsheet as a child process against a live server and judges the run by its exit status, its
// stderr and the tables it left. The fixture gives a test a sheet directory and a server; the test
// writes a sheet, passes the server's URL and a spool path in that directory, then queries the
// result. Query results come back as plain text, columns joined by '|' and rows by newlines, so
// one string comparison checks values, row count and order together. Where no --table is given,
// the table takes the sheet file's stem: meter.sheet fills meter.
class PostgresLog : public SheetDir {
protected:
    void SetUp() override {
        SheetDir::SetUp();
        // Both variables go before the server starts, so child processes inherit the change: a
        // password file or PGPASSWORD of the user running the tests would otherwise feed libpq
        // clients credentials that no test gave.
        setenv("PGPASSFILE", "/nonexistent", 1);
        unsetenv("PGPASSWORD");
        KV_START_PGSERVER(server);
    }
    // Owned by the fixture, which gtest builds anew for a test, so tables left by one test do not
    // meet those of the next.
    std::unique_ptr<PgServer> server;
};

// How often `text` occurs in `in`.
int Count(const std::string& in, const std::string& text) {
    int n = 0;
    // Resumes one character after a hit, so overlapping hits count too: "aa" is found twice in
    // "aaa".
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
}

TEST_F(PostgresLog, ALogAndACaptureLandInTypedTables) {
    const std::string url = server->Url();
    // The 0*A2 and 0*A3 terms leave the port number as it is but make the cells depend on each
    // other: flush, then send, then read back over the loopback. B1 gives 0.5 from an empty queue,
    // a fraction that calls for a floating-point column; B2 reads from port -1 to get an error in
    // each pass.
    const std::string meter = Sheet("A1: =OpenMode(\"LOOP2:9600,n,8,1\")\n"
                                    "A2: =FlushInQue(A1)\n"
                                    "A3: =SendCom(A1+0*A2, \"21.5\\r\\n\")\n"
                                    "A4: =ReadComLine(A1+0*A3, 20)\n"
                                    "B1: =cbInQue(A1)*2+0.5\n"
                                    "B2: =ReadComLine(-1, 5)\n",
                                    "meter.sheet");
    Outcome log = RunXlsheet({"--test-clock", "0:0", "--station", "bench-3", "--every", "1000", "--count", "3", "--db",
                              url, "--spool", Path("meter.spool"), meter, "A4=reading", "B1", "B2"});
    ASSERT_EQ(log.status, 0) << log.err;
    // B2 has no value in any row, yet its column must exist, as text.
    EXPECT_EQ(server->Sql("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'meter' "
                          "ORDER BY ordinal_position"),
              "station|text\nrun|text\nseq|bigint\ntime|timestamp with time zone\nms|bigint\nreading|text\n"
              "B1|double precision\nB2|text\nnote|text");
    // Times are taken relative to the earliest row, so the start date does not matter: one second
    // after it gives 1000, which must equal ms. "B1" and "B2" need their quotes, as PostgreSQL
    // folds bare names to lower case. The failed cell is NULL, and its error stands in the note.
    EXPECT_EQ(server->Sql("SELECT station, seq, ms, round(extract(epoch FROM time - min(time) OVER ()) * 1000), reading, "
                          "\"B1\", \"B2\" IS NULL, note FROM meter ORDER BY seq"),
              "bench-3|1|0|0|21.5|0.5|t|B2: #VALUE!\n"
              "bench-3|2|1000|1000|21.5|0.5|t|B2: #VALUE!\n"
              "bench-3|3|2000|2000|21.5|0.5|t|B2: #VALUE!");

    // The last line's degree sign is Latin-1, no text of PostgreSQL's: it is stored as xlsheet shows it.
    const std::string scale = Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\n"
                                    "A2: =SendCom(A1, \"+12.5 g\\r\\n'b\\r\\n21\\xb0C\\r\\n\")\n",
                                    "scale.sheet");
    // The table name has a capital and a space, and the second line begins with a single quote, so
    // both names and values must survive quoting.
    Outcome capture = RunXlsheet({"--station", "bench-3", "--capture", "--count", "3", "--db", url, "--table", "Scale 1",
                                  "--spool", Path("scale.spool"), scale, "A1=weight"});
    ASSERT_EQ(capture.status, 0) << capture.err;
    EXPECT_EQ(server->Sql("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'Scale 1' "
                          "AND column_name IN ('time', 'weight') ORDER BY ordinal_position"),
              "time|timestamp with time zone\nweight|text");
    EXPECT_EQ(server->Sql("SELECT seq, weight FROM \"Scale 1\" ORDER BY seq"), "1|+12.5 g\n2|'b\n3|21\\xb0C");
}

TEST_F(PostgresLog, ATableOfOtherColumnsRefusesTheLogBeforeItStarts) {
    // The other columns are those a log makes; A1 alone differs, being text where the cell gives a
    // number.
    ASSERT_EQ(server->Sql("CREATE TABLE clock (station text, run text, seq bigint, time timestamptz, ms bigint, "
                          "\"A1\" text, note text, UNIQUE (station, run, seq))"),
              "");
    Outcome run = RunXlsheet({"--test-clock", "0:0", "--every", "1000", "--count", "2", "--db", server->Url(), "--spool",
                              Path("clock.spool"), Sheet("A1: =ComTimeOut(0)\n", "clock.sheet"), "A1"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("\"A1\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(server->Url()), std::string::npos) << run.err;
    EXPECT_EQ(server->Sql("SELECT count(*) FROM clock"), "0");
}

TEST_F(PostgresLog, ACapturesFieldsLandTypedAndATableOfOtherColumnsRefusesItAsSoonAsThatIsKnown) {
    // A scale's lines, split at ',': a reading and an overload.
    const std::string sheet = Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\n"
                                    "A2: =SendCom(A1, \"ST,+0120.5 g\\r\\nOL,------\\r\\n\")\n",
                                    "scale.sheet");
    const auto capture = [&](const std::string& table) {
        return RunXlsheet({"--capture", "--count", "2", "--fields", ",", "--names", "state,weight", "--db",
                           server->Url(), "--table", table, "--spool", Path("scale.spool"), sheet, "A1=line"});
    };
    Outcome made = capture("scale");
    ASSERT_EQ(made.status, 0) << made.err;
    // Skips station, run, seq, time and ms. The fields stand after note, and the weight's column
    // carries the unit found in the line.
    EXPECT_EQ(server->Sql("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'scale' "
                          "AND ordinal_position > 5 ORDER BY ordinal_position"),
              "line|text\nnote|text\nstate|text\nweight (g)|double precision");
    // "+0120.5 g" becomes the number 120.5, its unit moved to the column name. "------" is no
    // number, so the second weight is NULL, which prints as nothing after the last '|'.
    EXPECT_EQ(server->Sql("SELECT seq, state, \"weight (g)\" FROM scale ORDER BY seq"), "1|ST|120.5\n2|OL|");

    struct Case {
        const char* what;
        const char* create;  // the table as it stands before the capture
        const char* message;
        bool beforeStart;  // known before the first line: no cell is calculated
    };
    // The type of the lines' column is known from the start. That of "weight (g)" depends on the
    // text of a line, so the second refusal can come only after a cell was calculated.
    const Case cases[] = {
        {"its column of the lines holds numbers",
         "(station text, run text, seq bigint, time timestamptz, ms bigint, line double precision, note text)",
         "its column \"line\" is double precision, not text", true},
        {"its field's column holds texts",
         "(station text, run text, seq bigint, time timestamptz, ms bigint, line text, note text, state text, "
         "\"weight (g)\" text, UNIQUE (station, run, seq))",
         "its column \"weight (g)\" is text, not double precision", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(server->Sql(std::string("DROP TABLE IF EXISTS other; CREATE TABLE other ") + c.create), "");
        Outcome refused = capture("other");
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("the table \"other\" of " + server->Url() + " has other columns than the log: " +
                                   c.message),
                  std::string::npos)
            << refused.err;
        // Output on stdout means that a cell was calculated before the refusal.
        EXPECT_EQ(refused.out.empty(), c.beforeStart) << refused.out;
        EXPECT_EQ(server->Sql("SELECT count(*) FROM other"), "0");
    }
}

TEST_F(PostgresLog, TheServerStoppedAndStartedInTheMiddleOfALogLosesNothingAndStoresNothingTwice) {
    // The station's password in the URL: it must show nowhere.
    const std::string secret = "station-secret";
    const std::string url = "postgresql://station:" + secret + "@/korvane?host=" + server->Dir();
    // The same address without the password, as the notes are expected to show it.
    const std::string shown = server->Url("station");
    const std::string csv = Path("log.csv");
    // The real clock: a row every 20 ms, beside a CSV that has every row the log made.
    Child child({"--every", "20", "--db", url, "--spool", Path("log.spool"), "--csv", csv, "--station",
                 "bench-3", Sheet("A1: =ComTimeOut(0)\n", "log.sheet"), "A1"},
                "");
    // Gives 0 for a result that is not a plain number, such as before the table exists, where
    // std::stoi could throw.
    const auto stored = [this] {
        const std::string n = server->Sql("SELECT count(*) FROM log");
        return n.find_first_not_of("0123456789") == std::string::npos && !n.empty() ? std::stoi(n) : 0;
    };
    // Less one for the header line.
    const auto made = [&csv] { return Count(ReadFile(csv), "\r\n") - 1; };
    // At most 300 polls of 50 ms, 15 s besides the queries; the assertion after it tells a timeout
    // from success.
    for (int polls = 0; polls < 300 && stored() < 20; ++polls) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(stored(), 20);

    ASSERT_TRUE(server->Stop());
    // The log must have noticed the loss before the rows are counted, or some of the 25 below
    // could have been made while it still took the server to be there.
    ASSERT_TRUE(child.WaitForError("the rows go to the spool"));
    // Rows made while it is away, more than a batch.
    const int before = made();
    for (int polls = 0; polls < 300 && made() < before + 25; ++polls)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(server->Restart());
    ASSERT_TRUE(child.WaitForError(" is back: the "));
    // And some after it, stored as they come.
    const int back = stored();
    for (int polls = 0; polls < 300 && stored() < back + 10; ++polls)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child.Signal(SIGINT);
    // The CSV and the table are compared only after the process has ended; during the log they
    // could differ by rows still on their way.
    Outcome end = child.Finish();
    EXPECT_EQ(end.status, 0) << end.err;

    // Every row the CSV has, once, in order: seq 1 to N, with the CSV's ms.
    const std::string text = ReadFile(csv);
    std::string csvMs;
    int rows = 0;
    // Starts behind the header's line end and steps from one CR LF to the next.
    for (std::size_t at = text.find("\r\n") + 2, endOfRow; (endOfRow = text.find("\r\n", at)) != std::string::npos;
         at = endOfRow + 2) {
        const std::string row = text.substr(at, endOfRow - at);
        const std::size_t comma = row.find(',');
        // Takes the second field, between the first two commas, and joins the values as string_agg
        // does below: rows at 0, 20 and 40 ms give "0,20,40".
        csvMs += (rows++ ? "," : "") + row.substr(comma + 1, row.find(',', comma + 1) - comma - 1);
    }
    // The floor is the sum of the phases: 20 rows before the stop, 25 while the server was away,
    // 10 after its return.
    ASSERT_GT(rows, 55);
    // With 60 rows this is "60|60|1|60|1": as many distinct numbers as rows, from 1 to 60, leave
    // no room for a gap or a duplicate. The last 1 shows that the reconnect began no new run.
    EXPECT_EQ(server->Sql("SELECT count(*), count(DISTINCT seq), min(seq), max(seq), count(DISTINCT run) FROM log"),
              std::to_string(rows) + "|" + std::to_string(rows) + "|1|" + std::to_string(rows) + "|1");
    EXPECT_EQ(server->Sql("SELECT string_agg(ms::text, ',' ORDER BY seq) FROM log"), csvMs);

    // One note when it went, one when it was back with the count; the password in neither.
    EXPECT_EQ(Count(end.err, "the rows go to the spool"), 1) << end.err;
    EXPECT_EQ(Count(end.err, shown + " is back: the "), 1) << end.err;
    EXPECT_EQ(end.err.find(secret), std::string::npos) << end.err;
}

}  // namespace
}  // namespace kv::test
