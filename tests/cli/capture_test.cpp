// xlsheet --capture: every line that a streaming instrument sends becomes one row, with the time it
// came, in the log's CSV form (and its JSON events). The instrument is a pseudo-terminal's far end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Child;
using kv::test::Lines;
using kv::test::ReadFile;

class Scale {
public:
    Scale() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    }
    ~Scale() {
        if (master_ >= 0) close(master_);
    }
    const std::string& Path() const { return path_; }
    void Send(const std::string& text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    int master_ = -1;
    std::string path_;
};

class Capture : public kv::test::SheetDir {};

// The fields of a CSV row that quotes nothing, CR LF cut off.
std::vector<std::string> Fields(std::string row) {
    if (!row.empty() && row.back() == '\r') row.pop_back();
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(row.substr(start, comma - start));
    fields.push_back(row.substr(start));
    return fields;
}

TEST_F(Capture, EachLineTheDeviceSendsIsOneRowWithItsTime) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string sheet = Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n");
    Child capture({"--strict", "--port", "SCALE=" + scale.Path(), "--capture", "--count", "4", sheet, "A1=weight"}, "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));
    EXPECT_EQ(line, "time (UTC),ms,weight\r");
    // CR LF ends one line; a line in pieces is one line; an empty line is a line the scale sent.
    scale.Send("12.5 g\r\n13.");
    scale.Send("0 g\r\n\r\n13.5 g\r\n14.0 g\r\n");
    std::vector<std::string> rows;
    while (capture.ReadLine(&line)) rows.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // no note about the port the capture kept open
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> weights;
    uint64_t last = 0;
    for (const std::string& row : rows) {
        std::vector<std::string> fields = Fields(row);
        ASSERT_EQ(fields.size(), 3u) << row;
        EXPECT_EQ(fields[0].size(), 23u) << row;  // 2026-12-22T04:19:15.508
        uint64_t ms = std::stoull(fields[1]);
        EXPECT_GE(ms, last);
        last = ms;
        weights.push_back(fields[2]);
    }
    EXPECT_EQ(weights, (std::vector<std::string>{"12.5 g", "13.0 g", "", "13.5 g"}));
}

TEST_F(Capture, WithJsonTheLinesAreEventsAndTheRowsGoToTheFile) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string csv = Path("capture.csv");
    Child capture({"--json", "--port", "SCALE=" + scale.Path(), "--capture", "--count", "2", "--csv", csv,
                   Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n"), "A1"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));  // A1's own cell event: the capture begins after it
    EXPECT_NE(line.find(R"({"cell":"A1","type":"int","value":0)"), std::string::npos) << line;
    scale.Send("=1+1\r\nOK\r\n");
    std::vector<std::string> events;
    while (capture.ReadLine(&line)) events.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind(R"({"line":{"cell":"A1","text":"=1+1","ms":)", 0), 0u) << events[0];
    EXPECT_EQ(events[1].rfind(R"({"line":{"cell":"A1","text":"OK","ms":)", 0), 0u) << events[1];
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "time (UTC),ms,A1\r");
    // A text that a spreadsheet would take for a formula is kept a text, as in the log.
    EXPECT_EQ(Fields(rows[1]).back(), "'=1+1");
    EXPECT_EQ(Fields(rows[2]).back(), "OK");
}

// A row without its time and ms: what follows the second comma, CR cut off.
std::string AfterTime(std::string row) {
    if (!row.empty() && row.back() == '\r') row.pop_back();
    std::size_t first = row.find(',');
    std::size_t second = first == std::string::npos ? first : row.find(',', first + 1);
    return second == std::string::npos ? "<no time>" + row : row.substr(second + 1);
}

TEST_F(Capture, FieldsAreColumnsOfTheirOwnAfterTheLineAndItsNote) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string csv = Path("fields.csv");
    Child capture({"--strict", "--json", "--csv", csv, "--port", "SCALE=" + scale.Path(), "--capture", "--fields", ",",
                   "--names", "status,mode,weight", "--count", "4", Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n"),
                   "A1=line"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));  // A1's own cell: the port is open and raw
    // The header waits for the first line: its units are in it.
    scale.Send("ST,GS,+0120.0 g\r\nUS,\xe9t\xe9 , 0120.5g\r\n");
    scale.Send("ST,GS,+0121.0 g,=1+1\r\nST,GS,12 kg\r\n");
    while (capture.ReadLine(&line)) {
    }
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], "time (UTC),ms,line,note,status,mode,weight (g)\r");
    EXPECT_EQ(AfterTime(rows[1]), "\"ST,GS,+0120.0 g\",,ST,GS,120");
    // Texts exactly as they came, bytes from 0x80 up and spaces too; a number loses its spaces.
    EXPECT_EQ(AfterTime(rows[2]), "\"US,\xe9t\xe9 , 0120.5g\",,US,\xe9t\xe9 ,120.5");
    EXPECT_EQ(AfterTime(rows[3]), "\"ST,GS,+0121.0 g,=1+1\",\"4 fields, the header has 3\",ST,GS,121,'=1+1");
    EXPECT_EQ(AfterTime(rows[4]), "\"ST,GS,12 kg\",\"field 3 in kg, its column in g: kept as text\",ST,GS,12 kg");
}

TEST_F(Capture, AutoTellsItsPickAndTheJsonLinesCarryTheFields) {
    Scale scale;
    ASSERT_FALSE(scale.Path().empty());
    std::string csv = Path("fields.csv");
    Child capture({"--json", "--port", "SCALE=" + scale.Path(), "--capture", "--fields", "auto", "--decimal", ",",
                   "--count", "2", "--csv", csv, Sheet("A1: =OpenMode(\"SCALE:9600,n,8,1\")\n"), "A1"},
                  "");
    std::string line;
    ASSERT_TRUE(capture.ReadLine(&line));  // A1's own cell
    // The instrument names its columns first; two rows are wanted, so auto decides from the two
    // lines that bring them rather than wait for a third.
    scale.Send("Time;Temp\r\n10:00:01;21,5 \xb0" "C\r\n10:00:02;-0,5\r\n");
    std::vector<std::string> events;
    while (capture.ReadLine(&line)) events.push_back(line);
    kv::test::Outcome run = capture.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(events.size(), 4u) << run.err;
    EXPECT_EQ(events[0].rfind(R"({"note":{"text":"--fields auto: the lines of A1 are split at ';'"})", 0), 0u) << events[0];
    EXPECT_EQ(events[1].rfind(R"x({"columns":{"cell":"A1","separator":";","names":["Time","Temp (\u00b0C)"]})x", 0), 0u)
        << events[1];
    EXPECT_EQ(events[2].rfind(R"({"line":{"cell":"A1","text":"10:00:01;21,5 \u00b0C","ms":)", 0), 0u) << events[2];
    EXPECT_NE(events[2].find(R"(,"fields":["10:00:01",21.5]},)"), std::string::npos) << events[2];
    EXPECT_NE(events[3].find(R"(,"fields":["10:00:02",-0.5]},)"), std::string::npos) << events[3];
    std::vector<std::string> rows = Lines(ReadFile(csv));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "time (UTC),ms,A1,note,Time,Temp (\xb0" "C)\r");
    EXPECT_EQ(AfterTime(rows[1]), "\"10:00:01;21,5 \xb0" "C\",,10:00:01,21.5");
    EXPECT_EQ(AfterTime(rows[2]), "\"10:00:02;-0,5\",,10:00:02,-0.5");
}

TEST_F(Capture, ALabelsLineIsNoRowOfTheCount) {
    // The loopback sends the labels and two rows; one row is wanted.
    kv::test::Outcome run = kv::test::RunXlsheet(
        {"--capture", "--count", "1", "--fields", ",",
         Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =SendCom(A1, \"Time,Temp\\r\\n10:00:01,21.5 C\\r\\n10:00:02,21.6 C\\r\\n\")\n"),
         "A1"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows = Lines(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows[0], "time (UTC),ms,A1,note,Time,Temp (C)\r");
    EXPECT_EQ(AfterTime(rows[1]), "\"10:00:01,21.5 C\",,10:00:01,21.5");
}

TEST_F(Capture, FieldsOptionsThatDoNotGoTogetherAreRefused) {
    std::string sheet = Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\nA2: =OpenMode(\"LOOP2:9600,n,8,1\")\n");
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const std::vector<Case> cases = {
        {{"--capture", "--fields", ",", "--decimal", ",", sheet, "A1"}, "a decimal comma needs ';' or tab"},
        {{"--capture", "--fields", "spaces", "--decimal", ",", sheet, "A1"}, "a decimal comma needs ';' or tab"},
        {{"--capture", "--fields", "|", sheet, "A1"}, "--fields wants ',', ';', 'tab', 'spaces' or 'auto', not '|'"},
        {{"--capture", "--fields", ",", sheet, "A1", "A2"}, "--fields splits the lines of one port"},
        {{"--every", "100", "--fields", ",", sheet, "A1"}, "--fields needs --capture"},
        {{"--capture", "--names", "a,b", sheet, "A1"}, "--names needs --fields SEP"},
        {{"--capture", "--fields", ";", "--decimal", "x", sheet, "A1"}, "--decimal wants ',' or '.'"},
        {{"--capture", "--fields", ",", "--names", "a,,b", sheet, "A1"}, "a column's name is empty"},
    };
    for (const Case& c : cases) {
        kv::test::Outcome run = kv::test::RunXlsheet(c.args);
        EXPECT_EQ(run.status, 2) << c.said;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.said;
    }
}

TEST_F(Capture, OnlyOpenModeCellsCanBeCapturedAndAPortThatNeverOpenedIsTold) {
    kv::test::Outcome notOpen = kv::test::RunXlsheet(
        {"--capture", Sheet("A1: =OpenMode(\"LOOP1:9600,n,8,1\")\nA2: =cbInQue(A1)\n"), "A2"});
    EXPECT_EQ(notOpen.status, 2);
    EXPECT_NE(notOpen.err.find("A2 is not an OpenMode cell"), std::string::npos) << notOpen.err;

    kv::test::Outcome missing =
        kv::test::RunXlsheet({"--capture", "--count", "1", Sheet("A1: =OpenMode(\"NOSUCH:9600,n,8,1\")\n"), "A1"});
    EXPECT_EQ(missing.status, 4) << missing.err;
    EXPECT_NE(missing.err.find("A1 opened no port (#VALUE!)"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "time (UTC),ms,A1\r\n");
}

}  // namespace
