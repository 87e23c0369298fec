// A recording as a port: a sheet that opens replay://examples/scale-recording.csv reads the recorded
// lines with ReadComLine, and a capture of the replay gives the recording's lines back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Lines;
using kv::test::ReadFile;
using kv::test::RunXlsheet;

const std::string kRecording = std::string(KORVANE_SOURCE_DIR) + "/examples/scale-recording.csv";

// The line column of a capture log, in its order: the third field of each row (quoted, as every
// line of the scale holds commas).
std::vector<std::string> LineColumn(const std::string& csv) {
    std::vector<std::string> lines;
    std::vector<std::string> rows = Lines(csv);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        std::size_t open = row.find(",\"");
        std::size_t close = open == std::string::npos ? open : row.find("\",", open + 2);
        if (close == std::string::npos) continue;
        lines.push_back(row.substr(open + 2, close - open - 2));
    }
    return lines;
}

class Replay : public kv::test::SheetDir {};

TEST_F(Replay, ASheetReadsTheRecordedLinesAsFromADevice) {
    std::vector<std::string> recorded = LineColumn(ReadFile(kRecording));
    ASSERT_EQ(recorded.size(), 20u);
    std::string sheet =
        "A1: =OpenMode(\"replay://" + kRecording + "?speed=20&eol=lf:9600,n,8,1\")\n"
        "A2: =ComTimeOut(2000)\n"
        "A3: =ReadComLine(A1, 100)\n"
        "A4: =ReadComLine(A1, 100)\n"
        "A5: =ReadComLine(A1, 100)\n"
        "A6: =SendCom(A1, \"Z\\r\\n\")\n"
        "A7: =CloseCom(A1)\n";
    kv::test::Outcome run = RunXlsheet({Sheet(sheet)});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> out = Lines(run.out);
    ASSERT_EQ(out.size(), 7u) << run.out << run.err;
    EXPECT_EQ(out[0], "A1: 0");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[2 + i], "A" + std::to_string(3 + i) + ": \"" + recorded[i] + "\"");
    EXPECT_EQ(out[5], "A6: 3");  // taken, and dropped
    EXPECT_EQ(out[6], "A7: 0");
}

TEST_F(Replay, ACaptureOfTheReplayGivesTheRecordingsLinesBack) {
    std::string sheet = "A1: =OpenMode(\"replay://" + kRecording + "?speed=50:9600,n,8,1\")\n";
    std::string csv = Path("again.csv");
    kv::test::Outcome run = RunXlsheet({"--capture", "--count", "20", "--csv", csv, Sheet(sheet), "A1=scale"});
    EXPECT_EQ(run.status, 0) << run.err;
    // CR LF ends each line, so the capture finds no empty line between them.
    EXPECT_EQ(LineColumn(ReadFile(csv)), LineColumn(ReadFile(kRecording)));
}

TEST_F(Replay, AFileThatIsNoCaptureLogRefusesTheOpenWithTheReason) {
    std::string sheet = "A1: =OpenMode(\"replay://" + Sheet("A1: 1\n", "other.sheet") + ":9600,n,8,1\")\n";
    kv::test::Outcome run = RunXlsheet({Sheet(sheet)});
    EXPECT_NE(run.err.find("not a capture log"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("A1: #VALUE!"), std::string::npos) << run.out;
}

TEST_F(Replay, ThePortMapTakesAReplayAndJudgesItsOptionsAtOnce) {
    kv::test::Outcome list = RunXlsheet({"--list-ports", "--port", "SCALE=replay://" + kRecording});
    EXPECT_EQ(list.status, 0) << list.err;
    std::vector<std::string> lines = Lines(list.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "replay://" + kRecording + "  (a recording, played back; opened by SCALE)"),
              lines.end())
        << list.out;
    kv::test::Outcome bad = RunXlsheet({"--port", "SCALE=replay://x.csv?loop=2", Sheet("A1: 1\n")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("SCALE=replay://x.csv?loop=2: loop=2 is neither 0 nor 1"), std::string::npos) << bad.err;
}

}  // namespace
