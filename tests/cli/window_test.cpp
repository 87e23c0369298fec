// --window N: a capture on a terminal shows its header and last N rows in place, redrawn at each row,
// while its CSV file gets every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/cli/terminal.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Terminal;
using kv::test::TerminalSetup;

class Window : public kv::test::SheetDir {};

// The lines a terminal shows after the bytes: text, CR, LF, cursor up (ESC [ n A) and clear to the end
// of the screen (ESC [ J); any other escape fails the test.
std::vector<std::string> Screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == lines.size()) lines.emplace_back();
        } else if (c == '\x1b') {
            std::size_t end = bytes.find_first_not_of("0123456789", i + 2);
            EXPECT_EQ(bytes[i + 1], '[');
            EXPECT_NE(end, std::string::npos);
            if (end == std::string::npos) break;
            std::string n = bytes.substr(i + 2, end - i - 2);
            if (bytes[end] == 'A') {
                std::size_t up = n.empty() ? 1 : std::stoul(n);
                row = up > row ? 0 : row - up;
            } else if (bytes[end] == 'J') {
                lines[row].resize(std::min(column, lines[row].size()));
                lines.resize(row + 1);
            } else {
                ADD_FAILURE() << "escape " << bytes.substr(i + 1, end - i);
            }
            i = end;
        } else {
            if (lines[row].size() <= column) lines[row].resize(column + 1, ' ');
            lines[row][column++] = c;
        }
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

TEST_F(Window, ACaptureShowsItsLastRowsInPlaceAndItsFileGetsEveryRow) {
    std::string csv = Path("window.csv");
    TerminalSetup setup;
    setup.stderrOnTerminal = false;
    setup.columns = 60;
    // The fourth line holds an escape of its own, which must not reach the terminal as one.
    Terminal terminal({"--strict", "--capture", "--count", "5", "--window", "2", "--csv", csv,
                       Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\n"
                             "A2: =SendCom(A1, \"one\\r\\ntwo\\r\\nthree\\r\\n\\x1b[2Jfour\\r\\n" +
                             std::string(80, 'w') + "\\r\\n\")\n"),
                       "A1=line"},
                      setup);
    ASSERT_EQ(terminal.Wait(), 0) << terminal.Err();
    std::vector<std::string> rows = kv::test::Lines(kv::test::ReadFile(csv));
    ASSERT_EQ(rows.size(), 6u);
    std::vector<std::string> screen = Screen(terminal.Screen());
    ASSERT_EQ(screen.size(), 3u) << terminal.Screen();
    EXPECT_EQ(screen[0] + "\r", rows[0]);
    EXPECT_EQ(screen[1] + "\r", "" + rows[4].substr(0, rows[4].find('\x1b')) + "\\x1b[2Jfour,\r");
    EXPECT_EQ(screen[2], rows[5].substr(0, 59));  // cut to the terminal's width, less its last column
    // Each row was drawn as it came: the first rows were shown, then drawn over.
    EXPECT_NE(terminal.Screen().find(",one,"), std::string::npos);
    EXPECT_NE(terminal.Screen().find("\x1b[3A"), std::string::npos);
}

TEST_F(Window, ANoteOnTheTerminalStaysAboveTheWindow) {
    TerminalSetup setup;  // standard error on the terminal too
    Terminal terminal({"--capture", "--protocol", "directives", "--count", "4", "--window", "1", "--csv",
                       Path("window.csv"),
                       Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\n"
                             "A2: =SendCom(A1, \"DATA,1\\r\\nMSG,sensor warm\\r\\nDATA,2\\r\\nDATA,3\\r\\n\")\n"),
                       "A1=line"},
                      setup);
    ASSERT_EQ(terminal.Wait(), 0) << terminal.Screen();
    std::vector<std::string> screen = Screen(terminal.Screen());
    std::vector<std::string> shown;  // each line without the row's time
    for (const std::string& line : screen) shown.push_back(line.substr(line.find(',') + 1));
    ASSERT_EQ(screen.size(), 5u) << terminal.Screen();
    EXPECT_EQ(shown[0], "ms,line,note,row");
    EXPECT_EQ(shown[1].substr(shown[1].find(',') + 1), "\"DATA,1\",,2,1");  // the MSG's note comes before its row
    EXPECT_EQ(screen[2], "xlsheet: A1 says: sensor warm");
    EXPECT_EQ(shown[3], "ms,line,note,row");
    EXPECT_EQ(shown[4].substr(shown[4].find(',') + 1), "\"DATA,3\",,4,3");
}

TEST_F(Window, WithoutATerminalTheRowsGoToTheFileAndTheWindowIsTold) {
    std::string csv = Path("window.csv");
    kv::test::Outcome run =
        kv::test::RunXlsheet({"--capture", "--count", "1", "--window", "3", "--csv", csv,
                              Sheet("A1: =OpenMode(\"LOOP3:9600,n,8,1\")\nA2: =SendCom(A1, \"one\\r\\n\")\n"), "A1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("--window: standard output is no terminal"), std::string::npos) << run.err;
    EXPECT_EQ(kv::test::Lines(kv::test::ReadFile(csv)).size(), 2u);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--capture", "--window", "3", Sheet("A1: =1\n"), "A1"},  // no --csv FILE
             {"--capture", "--window", "0", "--csv", csv, Sheet("A1: =1\n"), "A1"},
             {"--capture", "--window", "3", "--json", "--csv", csv, Sheet("A1: =1\n"), "A1"},
             {"--window", "3", Sheet("A1: =1\n")},
         }) {
        kv::test::Outcome refused = kv::test::RunXlsheet(args);
        EXPECT_EQ(refused.status, 2) << args[1];
        EXPECT_NE(refused.err.find("--window"), std::string::npos) << refused.err;
    }
}

}  // namespace
