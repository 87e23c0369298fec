// Warnings for a sheet that almost certainly says other than what was meant: told on standard error
// (or as JSON notes), silenced by --quiet, and never a change to what is calculated.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"

namespace {

namespace fs = std::filesystem;

using kv::test::Lines;

class Warnings : public kv::test::SheetDir {};

TEST_F(Warnings, EachSlipIsToldWithItsLineAndNothingCalculatedChanges) {
    struct Case {
        std::string sheet;
        std::string cells;    // standard output, with or without the warning
        std::string warning;  // standard error after "xlsheet: ", with "@" standing for "FILE:"
    };
    const std::vector<Case> cases = {
        {"A1: =OpenMode(\"LOOP1:9600,n,8,1\")\nA2: =SendCom(B1, \"x\")\nA3: =CloseCom(A1)\n",
         "A1: 0\nA2: 1\nA3: 0\n",
         "@2: A2 refers to B1, which the sheet does not give: an empty cell (as a ComID it is port 0)"},
        {"A1: 5\nA2: =ComTimeOut(A9)\n", "A2: 2000\n",
         "@2: A2 refers to A9, which the sheet does not give: an empty cell"},
        {"A1:  =ComTimeOut(5)\nA2: =A1\n", "A2: \" =ComTimeOut(5)\"\n",
         "@1: A1 starts with a blank before '=', so it is a text, not a formula"},
        {"A1: \t=ComTimeOut(5)\nA2: =A1\n", "A2: \"\\x09=ComTimeOut(5)\"\n",
         "@1: A1 starts with a blank before '=', so it is a text, not a formula"},
        {"A4: =Nope(ComTimeOut(5))\nA5: =ComTimeOut(0)\n", "A4: #NAME?\nA5: 2000\n",
         "@1: no function is named Nope (A4 gives #NAME?)"},
        // A name as the whole formula gives #NAME?; as an argument, the call decides what the cell shows.
        {"A1: =Five\n", "A1: #NAME?\n", "@1: Five is neither a cell nor a function call (A1 gives #NAME?)"},
        {"A1: =ComTimeOut(Five)\n", "A1: 2000\n",
         "A1: Five is neither a cell nor a function call: ComTimeOut gets #NAME? as its MilliSec, and A1 shows 2000 "
         "(a text goes in quotes: \"Five\")"},
        {"A1: =OpenMode(LOOP1)\n", "A1: #VALUE!\n",
         "A1: LOOP1 is neither a cell nor a function call: OpenMode gets #NAME? as its ModeString, and A1 shows "
         "#VALUE! (a text goes in quotes: \"LOOP1\")"},
        {"A1: =ComTimeOut(ComTimeOut(Five))\n", "A1: 2000\n",
         "A1: Five is neither a cell nor a function call: ComTimeOut gets #NAME? as its MilliSec, and A1 shows 2000 "
         "(a text goes in quotes: \"Five\")"},
        // A call without its '='; a text that merely has parentheses is no slip.
        {"A1: ComTimeOut(5)\nA2: =A1\n", "A2: \"ComTimeOut(5)\"\n",
         "@1: A1 is taken as a text, not a formula: a formula starts with '=' (A1: =ComTimeOut(5))"},
        {"A1: sendcom (A9, \"x\")\nA2: =A1\n", "A2: \"sendcom (A9, \"\"x\"\")\"\n",
         "@1: A1 is taken as a text, not a formula: a formula starts with '=' (A1: =sendcom (A9, \"x\"))"},
        {"\xEF\xBB\xBF" "A1: =ComTimeOut(0)\n", "A1: 2000\n", "@1: the sheet starts with a UTF-8 byte order mark; skipped"},
    };
    for (const Case& c : cases) {
        std::string path = Sheet(c.sheet);
        kv::test::Outcome run = kv::test::RunXlsheet({"--strict", path});
        EXPECT_EQ(run.status, 0) << c.sheet << run.err;
        EXPECT_EQ(run.out, c.cells) << c.sheet;
        std::string warning = c.warning[0] == '@' ? path + ":" + c.warning.substr(1) : c.warning;
        EXPECT_EQ(run.err, "xlsheet: " + warning + "\n") << c.sheet;

        kv::test::Outcome quiet = kv::test::RunXlsheet({"--strict", "--quiet", path});
        EXPECT_EQ(quiet.status, 0);
        EXPECT_EQ(quiet.out, c.cells) << c.sheet;
        EXPECT_EQ(quiet.err, "") << c.sheet;
    }
}

// A log calculates its cells every pass; what a cell shows for a name is told once.
TEST_F(Warnings, ALogTellsWhatACellShowsOnce) {
    kv::test::Outcome run = kv::test::RunXlsheet(
        {"--test-clock", "0:1", "--every", "10", "--count", "3", Sheet("A1: =ComTimeOut(Five)\n"), "A1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(kv::test::Lines(run.err),
              std::vector<std::string>{"xlsheet: A1: Five is neither a cell nor a function call: ComTimeOut gets "
                                       "#NAME? as its MilliSec, and A1 shows 2000 (a text goes in quotes: \"Five\")"});
}

TEST_F(Warnings, ASheetThatSaysWhatItMeansGetsNone) {
    kv::test::Outcome run = kv::test::RunXlsheet(
        {"--strict", Sheet("# a comment\nA1: 750\nA2: =ComTimeOut(A1)\nA3: ' =text on purpose\nA4: =cbInQue(-1)\n"
                           "A5: Hello (world)\nA6: 'OpenMode(\"LOOP1\")\n")});
    EXPECT_EQ(run.status, 0);
    // The box of cbInQue(-1) is the add-in's; no warning comes before it.
    EXPECT_EQ(run.err.rfind("+--[ cbInQue ]", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("xlsheet:"), std::string::npos) << run.err;
}

// With --json the warnings move to standard output, ahead of the first cell and in the order of
// the sheet's lines, and standard error stays empty. The test clock stands at 0, so whole lines
// can be compared, "t" included.
TEST_F(Warnings, WithJsonTheyAreNoteEvents) {
    std::string path = Sheet("A1: =Nope()\nA2: =ComTimeOut(B7)\n");
    kv::test::Outcome run = kv::test::RunXlsheet({"--strict", "--json", "--test-clock", "0:0", path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The J delimiter is needed because the first note's text contains )" after #NAME?, which
    // would end a plain raw string early.
    std::vector<std::string> expected = {
        R"({"note":{"text":")" + path + R"J(:1: no function is named Nope (A1 gives #NAME?)"},"t":0})J",
        R"({"note":{"text":")" + path + R"J(:2: A2 refers to B7, which the sheet does not give: an empty cell"},"t":0})J",
        R"({"cell":"A1","type":"err","value":"#NAME?","t":0})",
        R"({"cell":"A2","type":"num","value":2000,"t":0})",
    };
    EXPECT_EQ(Lines(run.out), expected);
    EXPECT_EQ(kv::test::RunXlsheet({"--json", "--quiet", path}).out.find("note"), std::string::npos);
}

}  // namespace
