// Logs as their users read them: in a spreadsheet, from instruments that end lines with CR LF.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

namespace fs = std::filesystem;

using kv::test::ReadFile;

// The CSV's records, each split at its commas (the logs here quote nothing).
std::vector<std::vector<std::string>> Records(const std::string& csv) {
    std::vector<std::vector<std::string>> records;
    std::size_t pos = 0;
    while (pos < csv.size()) {
        std::size_t end = csv.find("\r\n", pos);
        if (end == std::string::npos) break;
        std::vector<std::string> fields;
        std::string row = csv.substr(pos, end - pos);
        std::size_t start = 0;
        for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1)
            fields.push_back(row.substr(start, comma - start));
        fields.push_back(row.substr(start));
        records.push_back(fields);
        pos = end + 2;
    }
    return records;
}

class Log : public kv::test::SheetDir {};

// The column of one cell over the rows, the header left out.
std::vector<std::string> Column(const std::vector<std::vector<std::string>>& records, std::size_t index) {
    std::vector<std::string> column;
    for (std::size_t i = 1; i < records.size(); ++i) column.push_back(index < records[i].size() ? records[i][index] : "?");
    return column;
}

TEST_F(Log, TheLoggingExampleReadsEveryCrLfAnswerWhole) {
    const std::string example = std::string(KORVANE_SOURCE_DIR) + "/examples/logging.sheet";
    // Only the reading is named: each pass calculates again the steps it refers to (the flush, then
    // the query), in order, and never the OpenMode cell.
    kv::test::Outcome run = kv::test::RunXlsheet(
        {"--strict", "--json", "--test-clock", "0:0", "--every", "1000", "--count", "4", "--csv", Path("log.csv"),
         example, "A4"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::vector<std::string>> records = Records(ReadFile(Path("log.csv")));
    ASSERT_EQ(records.size(), 5u) << run.out;
    EXPECT_EQ(records[0], (std::vector<std::string>{"time (UTC)", "ms", "A4"}));
    EXPECT_EQ(Column(records, 2), std::vector<std::string>(4, "21.5"));
    std::string cells;
    for (const std::string& line : kv::test::Lines(run.out)) {
        std::size_t at = line.find("{\"cell\":\"");
        if (at != std::string::npos) cells += line.substr(at + 9, 2) + " ";
    }
    EXPECT_EQ(cells, "A1 A2 A3 A4 A2 A3 A4 A2 A3 A4 A2 A3 A4 ") << run.out;

    // The same query read by ReadComLine alone: the LF that ends each answer is the next pass's
    // line, so every other reading is empty. This is what the example's FlushInQue is for.
    kv::test::Outcome plain = kv::test::RunXlsheet(
        {"--strict", "--test-clock", "0:0", "--every", "1000", "--count", "4",
         Sheet("A1: =OpenMode(\"LOOP2:9600,n,8,1\")\n"
               "A2: =SendCom(A1, \"21.5\\r\\n\")\n"
               "A3: =ReadComLine(A1, 20)\n"),
         "A2", "A3"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(Column(Records(plain.out), 3), (std::vector<std::string>{"21.5", "", "21.5", ""}));
}

// Naming the OpenMode cell would open its port again at every pass: the log is refused before it
// starts, and the message says what to name instead.
TEST_F(Log, ALogThatNamesAnOpenModeCellIsRefused) {
    std::string sheet = Sheet("A1: =OpenMode(\"LOOP2:9600,n,8,1\")\nA2: =ReadComLine(A1, 20)\n");
    for (std::vector<std::string> cells : {std::vector<std::string>{"A1"}, {"A2", "a1=port"}}) {
        std::vector<std::string> args = {"--test-clock", "0:0", "--every", "1000", "--count", "2", sheet};
        args.insert(args.end(), cells.begin(), cells.end());
        kv::test::Outcome run = kv::test::RunXlsheet(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");  // refused before the add-in was loaded: no row, no port opened
        EXPECT_NE(run.err.find("xlsheet: A1 is an OpenMode cell, which a log calculates once: its port stays open for "
                               "the whole log. Name the cells that read the port instead (such as =ReadComLine(A1, 80))"),
                  std::string::npos)
            << run.err;
    }
}

TEST_F(Log, ASpreadsheetReadsTheTimeColumnAsDatesAndTimes) {
    // LibreOffice's own CSV import, headless, in a profile of its own that goes with the test.
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
    std::string csv = Path("log.csv");
    kv::test::Outcome run = kv::test::RunXlsheet({"--strict", "--test-clock", "0:0", "--every", "250", "--count",
                                                  "3", "--csv", csv, Sheet("A1: =ComTimeOut(0)\n"), "A1"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::vector<std::string>> records = Records(ReadFile(csv));
    ASSERT_EQ(records.size(), 4u);

    std::string command = "cd '" + dir_ + "' && timeout 100 soffice -env:UserInstallation=file://" + dir_ +
                          "/profile --headless --convert-to fods --outdir '" + dir_ +
                          "' log.csv >soffice.log 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(Path("soffice.log"));
    std::string sheet = ReadFile(Path("log.fods"));
    ASSERT_FALSE(sheet.empty()) << ReadFile(Path("soffice.log"));
    // Each row's first cell is a date and time, to the second what the log wrote.
    std::regex date(R"re(office:value-type="date" office:date-value="([^"]*)")re");
    std::vector<std::string> dates;
    for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), date); it != std::sregex_iterator(); ++it)
        dates.push_back((*it)[1].str().substr(0, 19));
    std::vector<std::string> expected;
    for (std::size_t i = 1; i < records.size(); ++i) expected.push_back(records[i][0].substr(0, 19));
    EXPECT_EQ(dates, expected) << ReadFile(csv);
}

// What a logger's users expect of its header and its end: names for the columns, the zone of the time
// column said, a status that tells a script its port is dead, and no note about ports a log keeps open.
TEST_F(Log, TheHeaderNamesItsColumnsAndSaysItsTimeZone) {
    const std::string sheet = Sheet("A1: =OpenMode(\"LOOP2:9600,n,8,1\")\n"
                                    "A2: Temperature\n"
                                    "B2: =ComTimeOut(0)\n"
                                    "B3: =cbInQue(A1)\n"
                                    "C3: =cbOutQue(A1)\n");
    struct Case {
        std::vector<std::string> args;  // before the sheet and the cells
        std::vector<std::string> cells;
        std::string header;
    };
    const std::vector<Case> cases = {
        // The label the sheet puts beside a cell names its column; the command line's name wins.
        {{}, {"B2", "B3"}, "time (UTC),ms,Temperature,B3"},
        {{}, {"B2=setting", "B3=queue", "C3"}, "time (UTC),ms,setting,queue,C3"},
        {{}, {"B3=in, bytes"}, "time (UTC),ms,\"in, bytes\""},
        {{"--local-time"}, {"B3"}, "time (local UTC+02:00),ms,B3"},
    };
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, whatever the machine's zone
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--strict", "--test-clock", "0:0", "--every", "1000", "--count", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(sheet);
        args.insert(args.end(), c.cells.begin(), c.cells.end());
        kv::test::Outcome run = kv::test::RunXlsheet(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.substr(0, run.out.find("\r\n")), c.header);
        // No note at the end: the log kept its port open between passes, as a log does.
        EXPECT_EQ(run.err, "");
    }
    // Local time is the wall clock's, two hours on from UTC.
    kv::test::Outcome utc = kv::test::RunXlsheet({"--test-clock", "0:0", "--every", "1000", "--count", "1", sheet, "B3"});
    kv::test::Outcome local =
        kv::test::RunXlsheet({"--local-time", "--test-clock", "0:0", "--every", "1000", "--count", "1", sheet, "B3"});
    unsetenv("TZ");
    std::string utcHour = Records(utc.out).at(1).at(0).substr(11, 2);
    std::string localHour = Records(local.out).at(1).at(0).substr(11, 2);
    EXPECT_EQ((std::stoi(utcHour) + 2) % 24, std::stoi(localHour)) << utc.out << local.out;
}

TEST_F(Log, TheExitStatusSaysWhenTheLastRowHeldOnlyErrors) {
    struct Case {
        std::string sheet;
        int status;
    };
    const std::vector<Case> cases = {
        // A port that does not exist: every logged cell is an error.
        {"A1: =OpenMode(\"NOSUCH:9600,n,8,1\")\nA2: =cbInQue(A1)\nA3: =ReadCom(A1, 5)\n", 4},
        // One good value in the row is enough.
        {"A1: =OpenMode(\"NOSUCH:9600,n,8,1\")\nA2: =cbInQue(A1)\nA3: =ComTimeOut(0)\n", 0},
        {"A1: =OpenMode(\"LOOP2:9600,n,8,1\")\nA2: =cbInQue(A1)\nA3: =ReadCom(A1, 5)\n", 0},
    };
    for (const Case& c : cases) {
        kv::test::Outcome run =
            kv::test::RunXlsheet({"--test-clock", "0:0", "--every", "1000", "--count", "2", Sheet(c.sheet), "A2", "A3"});
        EXPECT_EQ(run.status, c.status) << c.sheet << run.err;
        EXPECT_EQ(run.err.find("left port"), std::string::npos) << run.err;
        if (c.status == 4) {
            EXPECT_NE(run.err.find("the last row held only error values"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
