// xlsheet at a terminal, as a person runs it: the sheet's cells with their formulas, the console as
// it is typed into, and a log that no message box can halt.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/terminal.h"
#include "tests/cli/sheetdir.h"

namespace {

using kv::test::Terminal;
using kv::test::TerminalSetup;
using kv::test::WithoutCr;

using kv::test::Lines;

class AtATerminal : public kv::test::SheetDir {};

// ---------------------------------------------------------------------------------------------
// make demo, typed at a terminal: it ends by itself (a box that waited for Enter would hold it until
// the deadline), and says before its last boxes that they are meant.
TEST_F(AtATerminal, MakeDemoEndsByItselfAndSaysItsBoxesAreMeant) {
    TerminalSetup setup;
    setup.program = "make";
    Terminal terminal({"-s", "-C", KORVANE_SOURCE_DIR, "demo", std::string("BUILD=") + KORVANE_BUILD_DIR, "JOBS=2"},
                      setup);
    ASSERT_EQ(terminal.Wait(), 0) << terminal.Screen();
    std::string screen = WithoutCr(terminal.Screen());
    EXPECT_EQ(screen.find("press Enter"), std::string::npos) << screen;
    std::size_t meant = screen.find("D1: \"Next, on purpose: a port that does not exist, and its boxes\"");
    std::size_t reason = screen.find("xlsheet: NOSUCH: no device of that name");
    std::size_t box = screen.find("+--[ OpenComm ]");
    ASSERT_NE(meant, std::string::npos) << screen;
    EXPECT_LT(meant, reason) << screen;
    EXPECT_LT(reason, box) << screen;
    EXPECT_NE(screen.find("D2: #VALUE!"), std::string::npos) << screen;
    std::size_t closed = screen.find("E1: 0");
    EXPECT_NE(closed, std::string::npos) << screen;
    // Then the scale's recorded stream, each line a row with its fields, to the recording's last line.
    std::size_t header = screen.find("time (UTC),ms,scale,note,status,mode,weight (g)\n");
    ASSERT_NE(header, std::string::npos) << screen;
    EXPECT_LT(closed, header) << screen;
    std::vector<std::string> rows;
    for (const std::string& line : Lines(screen.substr(header))) {
        if (line.find(",\"") != std::string::npos) rows.push_back(line.substr(line.find(",\"")));
    }
    ASSERT_EQ(rows.size(), 20u) << screen;
    EXPECT_EQ(rows[0], ",\"ST,GS,+0000.0 g\",,ST,GS,0");
    EXPECT_EQ(rows[7], ",\"US,GS,+0120.4 g\",,US,GS,120.4");
    EXPECT_EQ(rows[19], ",\"ST,GS,+0000.0 g\",,ST,GS,0");
}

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
// The console, typed into line by line.

class Console : public AtATerminal {
protected:
    // A console with its own home (for the history file) and a terminal type that has arrow keys.
    std::unique_ptr<Terminal> Start() {
        TerminalSetup setup;
        setup.env = {{"HOME", dir_}, {"TERM", "xterm"}};
        auto terminal = std::make_unique<Terminal>(std::vector<std::string>{"--strict"}, setup);
        EXPECT_TRUE(terminal->WaitFor("xlsheet> ")) << terminal->Screen();
        seen_ = 0;
        terminal->WaitFor("xlsheet> ", 0, &seen_);
        return terminal;
    }
    // Types keys and waits for `answer`, then for the next prompt; false when either never came.
    bool Enter(Terminal& terminal, const std::string& keys, const std::string& answer) {
        terminal.Type(keys);
        std::size_t end = 0;
        if (!terminal.WaitFor(answer, seen_, &end)) return false;
        return terminal.WaitFor("xlsheet> ", end, &seen_);
    }

    std::size_t seen_ = 0;
};

TEST_F(Console, QuitAndExitEndIt) {
    for (const std::string word : {"quit", "exit", "  Quit ", "EXIT"}) {
        auto console = Start();
        EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "2000\r\n")) << console->Screen();
        console->Type(word + "\r");
        EXPECT_EQ(console->Wait(), 0) << word << console->Screen();
    }
}

// A cell line whose content is a call without its '=' keeps a text, and is told so.
TEST_F(Console, ACallWithoutItsEqualsSignIsToldAsAText) {
    auto console = Start();
    EXPECT_TRUE(Enter(*console, "A1: ComTimeOut(5)\r",
                      "xlsheet: <console>:1: A1 is taken as a text, not a formula: a formula starts with '=' "
                      "(A1: =ComTimeOut(5))"))
        << console->Screen();
    EXPECT_TRUE(Enter(*console, "A1\r", "\"ComTimeOut(5)\"\r\n")) << console->Screen();
    console->Type("quit\r");
    EXPECT_EQ(console->Wait(), 0) << console->Screen();
}

// help at a narrow terminal: no line is cut or runs past the width, and the lines after a function's
// first are indented under it.
TEST_F(Console, HelpWrapsToTheTerminalsWidth) {
    TerminalSetup setup;
    setup.env = {{"HOME", dir_}, {"TERM", "xterm"}};
    setup.columns = 40;
    Terminal console({"--strict"}, setup);
    ASSERT_TRUE(console.WaitFor("xlsheet> ", 0, &seen_)) << console.Screen();
    for (const char* asked : {"help\r", "help ReadCom\r"}) {
        std::size_t start = seen_;
        console.Type(asked);
        ASSERT_TRUE(console.WaitFor("\r\nxlsheet> ", start, &seen_)) << console.Screen();
        std::string shown = WithoutCr(console.Screen().substr(start, seen_ - start));
        std::vector<std::string> lines = Lines(shown);
        ASSERT_GT(lines.size(), 3u) << shown;
        lines.erase(lines.begin());  // the line typed
        lines.pop_back();            // the next prompt
        std::string words;
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), 40u) << line;
            bool first = line.find('(') != std::string::npos && line[0] != ' ';
            bool argument = line.rfind("  ", 0) == 0 && line[2] != ' ';
            EXPECT_TRUE(first || argument || line.rfind("    ", 0) == 0) << line;
            words += " " + line.substr(line.find_first_not_of(' '));
        }
        // Nothing lost in the wrapping.
        EXPECT_NE(words.find("ReadCom(ComID,N)  Reads until at least N bytes have come (N at most 256)"),
                  std::string::npos)
            << words;
    }
    console.Type("quit\r");
    EXPECT_EQ(console.Wait(), 0) << console.Screen();
}

// A receive queue that filled while the person typed is told once, by the first call that finds it.
TEST_F(Console, AFullReceiveQueueIsToldOnce) {
    std::string fill = Path("fill.bin");
    std::ofstream(fill, std::ios::binary) << std::string(2100, 'x');
    TerminalSetup setup;
    setup.env = {{"HOME", dir_}, {"TERM", "xterm"}};
    Terminal console({"--strict", "--test-clock", "0:1"}, setup);
    ASSERT_TRUE(console.WaitFor("xlsheet> ", 0, &seen_)) << console.Screen();
    EXPECT_TRUE(Enter(console, "A1: =OpenMode(\"LOOP2:115200,n,8,1,xon=off\")\r", "A1: 0\r\n"));
    EXPECT_TRUE(Enter(console, "A2: =SendFromFile(A1, \"" + fill + "\")\r", "A2: 2100\r\n"));
    EXPECT_TRUE(Enter(console, "A3: =OpenMode(\"LOOP3:9600,n,8,1\")\r", "A3: 1\r\n"));
    EXPECT_TRUE(Enter(console, "ReadComLine(A3, 10)\r", "\"\"\r\n"));
    std::size_t before = seen_;
    EXPECT_TRUE(Enter(console, "cbInQue(A1)\r", "2048\r\n"));
    EXPECT_TRUE(Enter(console, "cbInQue(A1)\r", "2048\r\n"));
    std::string shown = console.Screen().substr(before);
    const std::string note = "xlsheet: port 0 (LOOP2): the receive queue is full (2048 bytes)";
    std::size_t at = shown.find(note);
    EXPECT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.find(note, at + 1), std::string::npos) << shown;
    EXPECT_TRUE(Enter(console, "FlushInQue(A1)\r", "0\r\n"));
    console.Type("exit\r");
    EXPECT_EQ(console.Wait(), 0) << console.Screen();
}

TEST_F(Console, CalculatesEachLineUntilEndOfInput) {
    auto console = Start();
    EXPECT_TRUE(Enter(*console, "A1: =ComTimeOut(500)\r", "A1: 2000\r\n"));
    EXPECT_TRUE(Enter(*console, "ComTimeOut(A1)\r", "500\r\n"));  // a bare formula, with a reference
    EXPECT_TRUE(Enter(*console, "=ComTimeOut(0)\r", "2000\r\n"));
    // A mistake is told and the console goes on.
    EXPECT_TRUE(Enter(*console, "SendCom(\r", "<console>:4: a call is not closed"));
    EXPECT_TRUE(Enter(*console, "A2:=ComTimeOut(5)\r",
                      "<console>:5: the cell reference must be followed by a colon and one space"));
    // A name no function has is told, and calculated all the same.
    EXPECT_TRUE(Enter(*console, "Nope(1)\r",
                      "xlsheet: <console>:6: no function is named Nope (the formula gives #NAME?)\r\n#NAME?\r\n"));
    EXPECT_TRUE(Enter(*console, "B1: 250\r", ""));
    EXPECT_TRUE(Enter(*console, "ComTimeOut(B1)\r", "2000\r\n"));
    // Each of the two boxes waits for Enter.
    console->Type("OpenMode(\"NOSUCH:9600,n,8,1\")\r");
    ASSERT_TRUE(console->WaitFor("[ OK: press Enter ]", seen_, &seen_)) << console->Screen();
    console->Type("\r");
    ASSERT_TRUE(console->WaitFor("[ OK: press Enter ]", seen_, &seen_)) << console->Screen();
    EXPECT_TRUE(Enter(*console, "\r", "#VALUE!\r\n"));
    EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "250\r\n"));
    console->Type("\x04");
    EXPECT_EQ(console->Wait(), 0) << console->Screen();
    // Answers stand alone: no formula beside them.
    EXPECT_EQ(console->Screen().find("  # "), std::string::npos) << console->Screen();
}

TEST_F(Console, UpRecallsEarlierLinesAndTheHistoryOutlivesTheRun) {
    // ComTimeOut answers the timeout before it, so each answer shows which line ran before.
    {
        auto console = Start();
        EXPECT_TRUE(Enter(*console, "ComTimeOut(500)\r", "2000\r\n"));
        EXPECT_TRUE(Enter(*console, "ComTimeOut(700)\r", "500\r\n"));
        // Up twice, then Enter: the first line again.
        EXPECT_TRUE(Enter(*console, "\x1b[A\x1b[A\r", "\r\n700\r\n"));
        EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "500\r\n"));
        console->Type("\x04");
        EXPECT_EQ(console->Wait(), 0) << console->Screen();
    }
    std::ifstream history(Path(".xlsheet_history"));
    std::string all((std::istreambuf_iterator<char>(history)), {});
    EXPECT_NE(all.find("ComTimeOut(700)"), std::string::npos) << all;
    // What was typed to a device is the user's alone.
    EXPECT_EQ(std::filesystem::status(Path(".xlsheet_history")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A new run finds the lines of the last: Up goes past this run's line to ComTimeOut(0), then
    // to the ComTimeOut(500) before it.
    auto console = Start();
    EXPECT_TRUE(Enter(*console, "ComTimeOut(300)\r", "2000\r\n"));
    EXPECT_TRUE(Enter(*console, "\x1b[A\x1b[A\x1b[A\r", "\r\n300\r\n"));
    EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "500\r\n"));
    console->Type("\x04");
    EXPECT_EQ(console->Wait(), 0) << console->Screen();
}

TEST_F(Console, TheUsualEditingKeysWork) {
    auto console = Start();
    // Ctrl-A goes to the start of the line, Left moves back, Backspace deletes, Ctrl-E to the end.
    EXPECT_TRUE(Enter(*console, "omTimeOut(300)\x01" "C\r", "2000\r\n"));
    EXPECT_TRUE(Enter(*console, "ComTimeOut(40000\x7f\x7f)\r", "300\r\n"));
    EXPECT_TRUE(Enter(*console, "ComTimeOut(5)\x1b[D\x1b[D0\x05\r", "400\r\n"));  // ComTimeOut(05)
    EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "5\r\n"));
    console->Type("\x04");
    EXPECT_EQ(console->Wait(), 0) << console->Screen();
}

TEST_F(Console, HelpListsTheFunctionsOneLineEachAndTabCompletesTheirNames) {
    auto console = Start();
    // One line for each of the thirteen functions, from the help table, in the add-in's order.
    console->Type("help\r");
    ASSERT_TRUE(console->WaitFor("cbOutQue(ComID)  Returns the number of bytes still waiting", seen_)) << console->Screen();
    ASSERT_TRUE(console->WaitFor("xlsheet> ", seen_, &seen_));
    std::string listing = WithoutCr(console->Screen());
    std::size_t lines = 0;
    for (const std::string& line : Lines(listing))
        if (line.find(")  ") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 13u) << listing;
    EXPECT_NE(listing.find("OpenMode(ModeString)  Opens the serial port"), std::string::npos) << listing;
    // One function with its arguments.
    EXPECT_TRUE(Enter(*console, "help sendcom\r", "  Str: the text to send")) << console->Screen();
    // Tab completes a name (case aside) and opens its call.
    EXPECT_TRUE(Enter(*console, "ComTime\t0)\r", "2000\r\n")) << console->Screen();
    EXPECT_TRUE(Enter(*console, "A1: =comtimeo\t250)\r", "A1: 2000\r\n")) << console->Screen();
    EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "250\r\n")) << console->Screen();
    console->Type("\x04");
    EXPECT_EQ(console->Wait(), 0) << console->Screen();
}

TEST_F(Console, ALineTypedWhileABoxWaitsIsCalculatedNotLost) {
    auto console = Start();
    console->Type("OpenMode(\"NOSUCH:9600,n,8,1\")\r");
    ASSERT_TRUE(console->WaitFor("[ OK: press Enter ]", seen_, &seen_)) << console->Screen();
    // The person types the next formula before reading the box: it is the box's OK, and is told,
    // and calculated after the line in hand.
    console->Type("ComTimeOut(300)\r");
    ASSERT_TRUE(console->WaitFor("the box took ComTimeOut(300) as its OK; it is calculated next", seen_, &seen_))
        << console->Screen();
    ASSERT_TRUE(console->WaitFor("[ OK: press Enter ]", seen_, &seen_)) << console->Screen();
    EXPECT_TRUE(Enter(*console, "\r", "#VALUE!\r\nxlsheet> ComTimeOut(300)\r\n2000\r\n")) << console->Screen();
    EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "300\r\n")) << console->Screen();
    console->Type("\x04");
    EXPECT_EQ(console->Wait(), 0) << console->Screen();
}

TEST_F(Console, CtrlCAtThePromptDiscardsTheLineAndTheConsoleGoesOn) {
    auto console = Start();
    console->Type("ComTimeOut(777");
    ASSERT_TRUE(console->WaitFor("ComTimeOut(777", seen_)) << console->Screen();
    console->Type("\x03");
    ASSERT_TRUE(console->WaitFor("^C", seen_, &seen_)) << console->Screen();
    ASSERT_TRUE(console->WaitFor("xlsheet> ", seen_, &seen_)) << console->Screen();
    // The discarded line was never calculated: the timeout is still the one at load.
    EXPECT_TRUE(Enter(*console, "ComTimeOut(0)\r", "2000\r\n")) << console->Screen();
    console->Type("\x04");
    EXPECT_EQ(console->Wait(), 0) << console->Screen();
}

// ---------------------------------------------------------------------------------------------
// A log started from a terminal.

TEST_F(AtATerminal, ALogsMessageBoxesNeverWaitForEnter) {
    // The first pass shows two boxes (a device that does not exist), and every pass one more (a
    // reading from the port that never opened); no one presses Enter, and every row is written all
    // the same.
    TerminalSetup setup;
    setup.stdoutOnTerminal = false;
    setup.stderrOnTerminal = false;
    Terminal terminal({"--strict", "--test-clock", "0:0", "--every", "100", "--count", "3",
                       Sheet("A1: =OpenMode(\"NOSUCH:9600,n,8,1\")\nA2: =cbInQue(A1)\n"), "A2"},
                      setup);
    // Status 4: the last row held only error values, as every row of a port that never opened.
    ASSERT_EQ(terminal.Wait(), 4) << terminal.Err();
    EXPECT_EQ(Lines(WithoutCr(terminal.Out())).size(), 4u) << terminal.Out();
    std::size_t boxes = 0;
    for (std::size_t at = 0; (at = terminal.Err().find("[ OK ]", at)) != std::string::npos; ++at) ++boxes;
    EXPECT_EQ(boxes, 5u) << terminal.Err();
    EXPECT_EQ(terminal.Err().find("press Enter"), std::string::npos) << terminal.Err();
}

}  // namespace
