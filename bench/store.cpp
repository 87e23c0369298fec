// Rows 18a to 19b: xlsheet's logs into a SQLite database, run as a user runs them.
//   korvane-bench-store capture [SECONDS]   rows 18a, 18b: a capture of 1,000 lines/s from a pty for
//                                           SECONDS (60): the rows stored against the lines sent, and
//                                           xlsheet's CPU
//   korvane-bench-store kill [TIMES]        rows 19a, 19b: a log of a row every 2 ms killed with
//                                           SIGKILL TIMES times (20): the file intact each time, and
//                                           the rows lost (those in the CSV beside it, not in the table)
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"

namespace kv::bench {

namespace {

// Capture multiplies this by its seconds to get the line count, so the "1,000 lines/s" written
// into its result row has to change with it.
constexpr int kLinesPerSecond = 1000;

// i counts from 0, so DeviceLine(7) is "ST,GS,+7.5 g". Each index gives a different line, and
// Capture uses the same function to send and to check, so a lost or swapped row shows as a
// mismatch.
std::string DeviceLine(uint64_t i) { return "ST,GS,+" + std::to_string(i) + ".5 g"; }

// The rows of a query, each value as text.
std::vector<std::vector<std::string>> Query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    // Read-only without the create flag, so a database that was never written is a failure here,
    // not a new empty file.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) Fail("cannot open " + path);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            // SQL NULL comes back as a null pointer, which a std::string can't be built from, so
            // it becomes "". The text is copied now because the next step invalidates the pointer.
            row.push_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
        }
        rows.push_back(row);
    }
    // The statement goes first: sqlite3_close refuses a connection that still has one open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

int Capture(int seconds) {
    Pty pty;
    TempDir dir;
    std::string sheet = dir.File("scale.sheet");
    std::string db = dir.File("lab.db");
    WriteFile(sheet, "A1: =OpenMode(\"SCALE:115200,n,8,1\")\n");
    // Widened before the multiplication, so a long run can't overflow int. 60 seconds gives 60000
    // lines, the same number passed as --count.
    uint64_t total = static_cast<uint64_t>(seconds) * kLinesPerSecond;
    pid_t pid = Spawn(XLSHEET, {"--port", "SCALE=" + pty.Path(), "--capture", "--count", std::to_string(total), "--db",
                       "sqlite:" + db, "--table", "scale", "--station", "bench", sheet, "A1=line"});
    // The clock and the stream start only after this, so start-up time is not part of elapsed.
    WaitForOpenMode(pty);

    Clock::time_point begin = Clock::now();
    std::size_t xoffs = 0;
    uint64_t sent = total;
    StreamLines(pty, total, kLinesPerSecond, DeviceLine, &xoffs);
    rusage usage{};
    int status = WaitForExit(pid, &usage);
    double elapsed = Seconds(Clock::now() - begin);
    std::vector<std::vector<std::string>> rows = Query(db, "SELECT seq, line FROM scale ORDER BY seq");
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < rows.size(); ++i) {
        if (rows[i][0] == std::to_string(i + 1) && rows[i][1] == DeviceLine(i)) continue;
        if (++wrong <= 5) std::cerr << "store: row " << i + 1 << " is " << rows[i][1] << ", not " << DeviceLine(i) << std::endl;
    }
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    double share = cpu / elapsed * 100;
    std::cerr << "store: " << sent << " lines sent, " << rows.size() << " rows stored, " << wrong
              << " not as sent, exit status " << WEXITSTATUS(status) << ", CPU " << Fixed(cpu, 2) << " s over "
              << Fixed(elapsed, 1) << " s" << std::endl;
    // The size must be checked as well, since an empty or short table can have no wrong row. The
    // CPU share has no part in the exit code.
    bool all = rows.size() == sent && wrong == 0;
    Print({"18a", "`xlsheet --capture --db sqlite:`, 1,000 lines/s from a pty for " + std::to_string(seconds) +
                      " s: rows stored (not as sent)",
           std::to_string(rows.size()) + " of " + std::to_string(sent) + " (" + std::to_string(wrong) + ")", "-", "-",
           "100%, 0 wrong", Met(all)});
    Print({"18b", "the same: xlsheet's CPU (user + system over the run)", Fixed(share, 1) + "% of a core", "-", "-",
           "≤ 10%", Met(share <= 10)});
    return all ? 0 : 1;
}

// All rounds share one database and one spool path, so each start after the first meets what the
// previous kill left. The station name tells the rounds' rows apart, and each round has its own
// CSV.
int Kill(int times) {
    TempDir dir;
    std::string sheet = dir.File("clock.sheet");
    std::string db = dir.File("lab.db");
    WriteFile(sheet, "A1: =ComTimeOut(0)\n");
    int intact = 0;
    uint64_t mostLost = 0;
    uint64_t widest = 0;  // ms between the first and the last row lost in a run
    uint64_t stored = 0;
    for (int round = 0; round < times; ++round) {
        std::string csv = dir.File("log" + std::to_string(round) + ".csv");
        std::string station = "round-" + std::to_string(round);
        pid_t pid = Spawn(XLSHEET, {"--every", "2", "--db", "sqlite:" + db, "--spool", dir.File("lab.spool"), "--table", "clock",
                           "--station", station, "--csv", csv, "--quiet", sheet, "A1"});
        // A different moment of the batch each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(400 + 37 * round));
        kill(pid, SIGKILL);
        int status = 0;
        // Reaping the child makes sure it is gone before its database and CSV are read.
        waitpid(pid, &status, 0);
        bool ok = Query(db, "PRAGMA integrity_check") == std::vector<std::vector<std::string>>{{"ok"}};
        intact += ok ? 1 : 0;
        // max(seq) over no rows is NULL, so coalesce makes it 0, equal to the count when a kill
        // came before the first commit.
        auto counts = Query(db, "SELECT count(*), coalesce(max(seq), 0) FROM clock WHERE station = '" + station + "'");
        uint64_t inDb = std::stoull(counts[0][0]);
        if (counts[0][1] != counts[0][0]) std::cerr << "store: round " << round << " has a gap" << std::endl;
        std::vector<uint64_t> ms;
        std::string text = ReadFile(csv);
        // Starts after the header line. A last row cut off by the kill has no line end and is not
        // counted. With no line end at all, npos + 2 wraps to 1, the search fails and ms stays
        // empty.
        for (std::size_t at = text.find("\r\n") + 2, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
            std::string row = text.substr(at, end - at);
            std::size_t comma = row.find(',');
            // The second field: in "1,24,x" the commas are at 1 and 4, so two characters from 2
            // give 24.
            ms.push_back(std::stoull(row.substr(comma + 1, row.find(',', comma + 1) - comma - 1)));
        }
        // Unsigned, so a table with more rows than the CSV must be caught before subtracting.
        uint64_t lost = ms.size() > inDb ? ms.size() - inDb : 0;
        // The stored rows are taken as the first inDb of the CSV, so ms[inDb] is the first one
        // lost. With 300 in the CSV and 260 stored, 40 are lost, and at 2 ms apart they span 78
        // ms.
        if (lost != 0) widest = std::max(widest, ms.back() - ms[inDb]);
        mostLost = std::max(mostLost, lost);
        stored += inDb;
        std::cerr << "store: round " << round << ": " << (ok ? "intact" : "NOT INTACT") << ", " << inDb << " rows stored, "
                  << lost << " lost" << std::endl;
    }
    Print({"19a", "`kill -9` of `xlsheet --every 2 --db sqlite:` " + std::to_string(times) + " times: file intact",
           std::to_string(intact) + "/" + std::to_string(times), "-", "-", "intact every time", Met(intact == times)});
    // Judged by the time the lost rows span, not by their number; the exit code depends on
    // integrity alone.
    Print({"19b", "the same: rows lost per kill (a batch holds the rows of 100 ms)",
           "at most " + std::to_string(mostLost) + " (" + std::to_string(stored) + " stored), spanning at most " +
               std::to_string(widest) + " ms",
           "-", "-", "≤ 1 batch", Met(widest <= 100)});
    return intact == times ? 0 : 1;
}

}  // namespace

}  // namespace kv::bench

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    // atoi gives 0 for text that isn't a number, so that, zero and negatives all fall back to the
    // defaults below.
    int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (what == "capture") return kv::bench::Capture(n > 0 ? n : 60);
    if (what == "kill") return kv::bench::Kill(n > 0 ? n : 20);
    std::cerr << "usage: korvane-bench-store capture [SECONDS] | kill [TIMES]" << std::endl;
    return 2;
}
