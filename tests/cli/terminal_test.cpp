// xlsheet at a terminal, as a person runs it: the sheet's cells with their formulas, the console as
// it is typed into, and a log that no message box can halt.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/terminal.h"

namespace {

using kv::test::Terminal;
using kv::test::TerminalSetup;
using kv::test::WithoutCr;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class AtATerminal : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "xlsheet-tty-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Sheet(const std::string& text, const std::string& name = "test.sheet") {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }

    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// A sheet's cells on a terminal.

TEST_F(AtATerminal, EachCellShowsTheFormulaThatGaveItCutToTheWidth) {
    const std::string sheet = Sheet(
        "A1: =OpenMode(\"LOOP1:9600,n,8,1\")\n"
        "A2: =SendCom(A1, \"AT\\r\")\n"
        "A3: =ReadCom(A1, A2)\n"
        "A4: =CloseCom(A1)\n");
    struct Case {
        unsigned short columns;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {80,
         {"A1: 0  # =OpenMode(\"LOOP1:9600,n,8,1\")", "A2: 3  # =SendCom(A1, \"AT\\r\")",
          "A3: \"AT\\x0d\"  # =ReadCom(A1, A2)", "A4: 0  # =CloseCom(A1)"}},
        // 24 columns: the formulas are cut, ending in "...", and no line is longer.
        {24,
         {"A1: 0  # =OpenMode(\"L...", "A2: 3  # =SendCom(A1,...", "A3: \"AT\\x0d\"  # =Read...",
          "A4: 0  # =CloseCom(A1)"}},
        // Too narrow for a formula to say anything: the value alone, never cut.
        {12, {"A1: 0", "A2: 3", "A3: \"AT\\x0d\"", "A4: 0"}},
    };
    for (const Case& c : cases) {
        TerminalSetup setup;
        setup.stderrOnTerminal = false;
        setup.columns = c.columns;
        Terminal terminal({"--strict", "--test-clock", "0:1", sheet}, setup);
        ASSERT_EQ(terminal.Wait(), 0) << terminal.Err();
        EXPECT_EQ(Lines(WithoutCr(terminal.Screen())), c.lines) << c.columns << " columns";
        for (const std::string& line : Lines(WithoutCr(terminal.Screen())))
            EXPECT_LE(line.size(), c.columns) << line;
    }
}

TEST_F(AtATerminal, AFormulasControlBytesAreShownEscaped) {
    TerminalSetup setup;
    setup.stderrOnTerminal = false;
    Terminal terminal({"--strict", Sheet("A1: =ComTimeOut(\"\x1b[2J\")\n")}, setup);
    ASSERT_EQ(terminal.Wait(), 0) << terminal.Err();
    EXPECT_EQ(WithoutCr(terminal.Screen()), "A1: 2000  # =ComTimeOut(\"\\x1b[2J\")\n");
}

// ---------------------------------------------------------------------------------------------
// A log started from a terminal.

TEST_F(AtATerminal, ALogsMessageBoxesNeverWaitForEnter) {
    // Every pass shows two boxes (a device that does not exist); no one presses Enter, and every
    // row is written all the same.
    TerminalSetup setup;
    setup.stdoutOnTerminal = false;
    setup.stderrOnTerminal = false;
    Terminal terminal({"--strict", "--test-clock", "0:0", "--every", "100", "--count", "3",
                       Sheet("A1: =OpenMode(\"NOSUCH:9600,n,8,1\")\n"), "A1"},
                      setup);
    ASSERT_EQ(terminal.Wait(), 0) << terminal.Err();
    EXPECT_EQ(Lines(WithoutCr(terminal.Out())).size(), 4u) << terminal.Out();
    std::size_t boxes = 0;
    for (std::size_t at = 0; (at = terminal.Err().find("[ OK ]", at)) != std::string::npos; ++at) ++boxes;
    EXPECT_EQ(boxes, 6u) << terminal.Err();
    EXPECT_EQ(terminal.Err().find("press Enter"), std::string::npos) << terminal.Err();
}

}  // namespace
