// xlsheet end to end: the built binary run as a child process with the built korvane.xll, its
// standard output, standard error and exit status. Every run is --strict, so a host ledger that is
// not clean at exit fails the run.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/functionhelp.h"
#include "tests/cli/run.h"
#include "tests/cli/sheetdir.h"
#include "tests/support/fixture.h"

namespace {

using kv::test::Lines;
using kv::test::Outcome;
using kv::test::ReadFile;

// An event without its "t" member (milliseconds since the start), which every event ends with; the
// times are checked on their own.
std::string WithoutTime(const std::string& event) {
    std::smatch m;
    if (!std::regex_match(event, m, std::regex(R"((\{.*),"t":\d+\})"))) {
        ADD_FAILURE() << "no \"t\" at the end of " << event;
        return event;
    }
    return m[1].str() + "}";
}
std::vector<std::string> WithoutTimes(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& e : events) out.push_back(WithoutTime(e));
    return out;
}
uint64_t TimeOf(const std::string& event) {
    std::smatch m;
    if (!std::regex_search(event, m, std::regex(R"(,"t":(\d+)\}$)"))) return UINT64_MAX;
    return std::stoull(m[1].str());
}

void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class Xlsheet : public kv::test::SheetDir {
protected:
    // xlsheet --strict ARGS, with the input on a pipe.
    static Outcome Xl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "--strict");
        return kv::test::RunXlsheet(args, input);
    }
    // A sheet calculated with --json: its events (their times left out), and the run must end well.
    std::vector<std::string> Events(const std::string& text, std::vector<std::string> extra = {}) {
        extra.push_back("--json");
        extra.push_back(Sheet(text));
        Outcome run = Xl(extra);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return WithoutTimes(Lines(run.out));
    }
};

// ---------------------------------------------------------------------------------------------
// The JSON contract.

TEST_F(Xlsheet, JsonGivesOneEventPerCalculatedCellOfEachType) {
    std::vector<std::string> events = Events(
        "A1: 750\n"
        "A2: =ComTimeOut(A1)\n"
        "A3: =SetEOLChar(\"\\r\")\n"
        "A4: =A1\n"
        "A5: =\"say \"\"hi\"\"\"\n"
        "A6: =TRUE\n"
        "A7: =NoSuchFunction(1)\n"
        "A8: =Z99\n"
        "A9: =SetEOLChar(13)\n"
        "B1: =0.5\n"
        "B2: =ComTimeOut(0)\n",
        {"--quiet"});  // the sheet's slips are on purpose; their warnings are tested on their own
    std::vector<std::string> expected = {
        R"({"cell":"A2","type":"num","value":2000})",
        R"({"cell":"A3","type":"int","value":13})",
        R"({"cell":"A4","type":"num","value":750})",
        R"({"cell":"A5","type":"str","value":"say \"hi\""})",
        R"({"cell":"A6","type":"bool","value":true})",
        R"({"cell":"A7","type":"err","value":"#NAME?"})",
        R"({"cell":"A8","type":"nil","value":null})",
        R"({"cell":"A9","type":"err","value":"#VALUE!"})",
        R"({"cell":"B1","type":"num","value":0.5})",
        R"({"cell":"B2","type":"num","value":750})",
    };
    EXPECT_EQ(events, expected);
}

// A ComID that names no open port: the cells show what they always did, each call's note says why.
TEST_F(Xlsheet, ACallOnAPortNotOpenIsNotedOncePerCall) {
    std::string sheet = Sheet(
        "A1: =ComTimeOut(50)\n"
        "A2: =ReadCom(5, 1)\n"
        "A3: =ReadComLine(5, 10)\n"
        "A4: =cbInQue(5)\n");
    Outcome run = Xl({sheet});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "A1: 2000\nA2: \"\"\nA3: \"\"\nA4: 0\n");
    EXPECT_EQ(run.err, "xlsheet: port 5 is not open\nxlsheet: port 5 is not open\nxlsheet: port 5 is not open\n");
    std::vector<std::string> events = WithoutTimes(Lines(Xl({"--json", sheet}).out));
    EXPECT_EQ(std::count(events.begin(), events.end(), R"({"note":{"text":"port 5 is not open"}})"), 3);
}

TEST_F(Xlsheet, JsonTextsAreBytesEachTheCharacterOfItsCode) {
    std::string bytes = "caf\xe9\x01\t\"\\\x7f\xff~";
    std::vector<std::string> events = Events("A1: " + bytes + "\nA2: =A1\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"cell":"A2","type":"str","value":"caf\u00e9\u0001\t\"\\\u007f\u00ff~"})");
}

TEST_F(Xlsheet, JsonReportsMessageBoxesWithTheirOwnerWhereTheyHappen) {
    std::vector<std::string> events = Events(
        "A1: =FlushInQue(-1)\n"  // before any OpenMode the add-in knows no window: owner 0
        "A2: =OpenMode(\"NOSUCH:9600,n,8,1\")\n"
        "A3: =FlushInQue(-1)\n");
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0], R"({"box":{"owner":0,"caption":"FlushInQue","text":"Device -1 is not open!","style":0}})");
    EXPECT_EQ(events[1], R"({"cell":"A1","type":"err","value":"#VALUE!"})");
    EXPECT_EQ(events[2], R"x({"note":{"device":"NOSUCH","text":"no device of that name (a path such as /dev/ttyUSB0, COM1 to COM9, LOOP1 to LOOP9)"}})x");
    std::smatch m;
    std::regex box(R"(\{"box":\{"owner":([1-9][0-9]*),"caption":"OpenComm","text":"Cannot open Communications to: NOSUCH","style":48\}\})");
    ASSERT_TRUE(std::regex_match(events[3], m, box)) << events[3];
    std::string owner = m[1];
    EXPECT_EQ(events[4], R"({"box":{"owner":)" + owner +
                             R"(,"caption":"Reason for Error","text":"The Device identifier (NOSUCH) is invalid or unsupported!","style":48}})");
    EXPECT_EQ(events[5], R"({"cell":"A2","type":"err","value":"#VALUE!"})");
    EXPECT_EQ(events[6], R"({"box":{"owner":)" + owner +
                             R"(,"caption":"FlushInQue","text":"Device -1 is not open!","style":0}})");
    EXPECT_EQ(events[7], R"({"cell":"A3","type":"err","value":"#VALUE!"})");
}

TEST_F(Xlsheet, AddAndRemoveShowTheAddinManagersAlerts) {
    std::vector<std::string> events = Events("A1: =ComTimeOut(0)\n", {"--add", "--remove"});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::regex_match(
        events[0], std::regex(R"(\{"alert":\{"text":"Thank you for choosing BRENNOCK's KORVANE\.XLL\\n built on [A-Z][a-z]{2} [ 0-9]\d \d{4} at \d\d:\d\d:\d\d by Tolvar","type":2\}\})")))
        << events[0];
    EXPECT_EQ(events[1], R"({"cell":"A1","type":"num","value":2000})");
    EXPECT_EQ(events[2], R"({"alert":{"text":"Thank you for using BRENNOCK's\nKORVANE.XLL","type":2}})");
    // Without the options the add-in manager stays silent.
    EXPECT_EQ(Events("A1: =ComTimeOut(0)\n").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The sheet, through the binary.

TEST_F(Xlsheet, ContentsAreTakenAsASpreadsheetTakesThem) {
    struct Case {
        std::string content;
        std::string json;  // the type and value of a formula that refers to the cell
    };
    const std::vector<Case> cases = {
        {"750", R"("num","value":750)"},        {"-3", R"("num","value":-3)"},
        {"1.5", R"("num","value":1.5)"},        {"1E3", R"("num","value":1000)"},
        {"inf", R"("str","value":"inf")"},      {"nan", R"("str","value":"nan")"},
        {"0x10", R"("str","value":"0x10")"},    {"\\r", R"("str","value":"\\r")"},
        {"'123", R"("str","value":"123")"},     {" 7", R"("str","value":" 7")"},
        {"", R"("nil","value":null)"},          {"TRUE", R"("str","value":"TRUE")"},
    };
    std::string text;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string n = std::to_string(i + 1);
        text += "A" + n + ": " + cases[i].content + "\nB" + n + ": =$A$" + n + "\n";
        expected.push_back(R"({"cell":"B)" + n + R"(","type":)" + cases[i].json + "}");
    }
    EXPECT_EQ(Events(text), expected);
}

TEST_F(Xlsheet, CellsAreCalculatedInFileOrderWithReferredFormulasFirst) {
    // ComTimeOut answers the timeout before the call, so each value shows what ran before it.
    std::vector<std::string> events = Events(
        "A1: =ComTimeOut(A3)\n"  // needs A3 first: ComTimeOut(500) -> 2000, then this -> 500
        "A2: =ComTimeOut(0)\n"   // the timeout A1 set: 2000
        "A3: =ComTimeOut(500)\n"
        "A4: =NoSuchFunction(A5, A6)\n"  // the referred cells in the order of the arguments
        "A5: =ComTimeOut(100)\n"
        "A6: =ComTimeOut(200)\n"
        "A7: =ComTimeOut(0)\n",
        {"--quiet"});
    std::vector<std::string> expected = {
        R"({"cell":"A3","type":"num","value":2000})", R"({"cell":"A1","type":"num","value":500})",
        R"({"cell":"A2","type":"num","value":2000})", R"({"cell":"A5","type":"num","value":2000})",
        R"({"cell":"A6","type":"num","value":100})",  R"({"cell":"A4","type":"err","value":"#NAME?"})",
        R"({"cell":"A7","type":"num","value":200})",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(Xlsheet, AReferenceToATextReachesTheAddinAsAReference) {
    std::vector<std::string> events = Events(
        "A1: \\r\n"
        "B1: =SetEOLChar(A1)\n"
        "B2: =SetEOLChar(\"\\r\")\n"
        "B3: =SetEOLChar(A2)\n"  // a formula's text result is passed as a reference as well
        "A2: =A1\n"
        "B4: =SetEOLChar(\"\\x\")\n");  // leaves the terminator as it is: 13 from B2
    std::vector<std::string> expected = {
        R"({"cell":"B1","type":"err","value":"#VALUE!"})", R"({"cell":"B2","type":"int","value":13})",
        R"({"cell":"A2","type":"str","value":"\\r"})",     R"({"cell":"B3","type":"err","value":"#VALUE!"})",
        R"({"cell":"B4","type":"int","value":13})",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(Xlsheet, ParseErrorsNameTheFileAndLineAndCalculateNothing) {
    struct Case {
        std::string text;
        std::string where;  // after the file name
    };
    const std::vector<Case> cases = {
        {"A1: =ComTimeOut(100)\nA1: 2\n", ":2: A1 is given twice (first on line 1)"},
        {"# note\n\nA1: =ComTimeOut(100)\nhello\n", ":4: expected a cell such as"},
        {"A1: =ComTimeOut(100)\nA2: =ComTimeOut(\n", ":2: a call is not closed"},
        {"A1: =ComTimeOut(100)\nA2: =ComTimeOut(A3)\nA3: =ComTimeOut(A2)\n", ":2: circular reference: A2 -> A3 -> A2"},
        {"A1:x\n", ":1: the cell reference must be followed by a colon and one space"},
    };
    for (const Case& c : cases) {
        std::string path = Sheet(c.text);
        Outcome run = Xl({"--json", path});
        EXPECT_EQ(run.status, 2) << c.text;
        EXPECT_EQ(run.out, "") << c.text;
        EXPECT_EQ(run.err.rfind("xlsheet: " + path + c.where, 0), 0u) << c.text << " gave: " << run.err;

        Outcome piped = Xl({"--json", "-"}, c.text);
        EXPECT_EQ(piped.status, 2);
        EXPECT_EQ(piped.err.rfind("xlsheet: <stdin>" + c.where, 0), 0u) << piped.err;
    }
}

TEST_F(Xlsheet, TheSheetComesFromStandardInputForDashOrNoSheet) {
    const std::string text = "A1: =ComTimeOut(0)\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "-"},
                                                 std::vector<std::string>{"--json"}}) {
        Outcome run = Xl(args, text);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(WithoutTimes(Lines(run.out)), std::vector<std::string>{R"({"cell":"A1","type":"num","value":2000})"});
    }
}

// ---------------------------------------------------------------------------------------------
// The readable form.

TEST_F(Xlsheet, WithoutJsonCellsAreReadableAndBoxesFramedOnStandardError) {
    std::string sheet = Sheet("A1: =ComTimeOut(0)\n"
                              "A2: =\"OK\"\n"
                              "A3: =OpenMode(\"NOSUCH:9600,n,8,1\")\n"
                              "A4: =Z1\n"
                              "A5: =SetEOLChar(\"\\r\")\n");
    Outcome run = Xl({sheet});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "A1: 2000\nA2: \"OK\"\nA3: #VALUE!\nA4: (empty)\nA5: 13\n");
    std::vector<std::string> err = Lines(run.err);
    // The warning about Z1 comes before the first cell; the driver's note and the boxes follow.
    ASSERT_EQ(err.size(), 8u) << run.err;
    EXPECT_EQ(err[0], "xlsheet: " + sheet + ":4: A4 refers to Z1, which the sheet does not give: an empty cell");
    err.erase(err.begin());
    EXPECT_EQ(err[0], "xlsheet: NOSUCH: no device of that name (a path such as /dev/ttyUSB0, COM1 to COM9, LOOP1 to LOOP9)");
    EXPECT_EQ(err[1].rfind("+--[ OpenComm ]---", 0), 0u) << err[1];
    EXPECT_EQ(err[2], "| (!) Cannot open Communications to: NOSUCH");
    EXPECT_EQ(err[3].back(), ']');
    EXPECT_EQ(err[4].rfind("+--[ Reason for Error ]---", 0), 0u) << err[4];
    EXPECT_EQ(err[5], "| (!) The Device identifier (NOSUCH) is invalid or unsupported!");
}

// Texts from a sheet or a device reach the terminal with their control bytes escaped: in a box, in
// an error, in a note; line feeds and tabs still lay a box out.
TEST_F(Xlsheet, ControlBytesMeantForAPersonAreShownEscaped) {
    const std::string clear = "\x1b[2J";
    Outcome box = Xl({Sheet("A1: =ReadToFile(0, \"" + dir_ + "/" + clear + "/x\", 1)\n")});
    EXPECT_EQ(box.err.find('\x1b'), std::string::npos) << box.err;
    EXPECT_NE(box.err.find("Cannot open file: " + dir_ + "/\\x1b[2J/x"), std::string::npos) << box.err;

    Outcome error = Xl({Path(clear + "\t.sheet")});
    EXPECT_EQ(error.status, 2);
    EXPECT_EQ(error.err.find('\x1b'), std::string::npos) << error.err;
    EXPECT_NE(error.err.find("cannot read the sheet " + dir_ + "/\\x1b[2J\t.sheet"), std::string::npos) << error.err;

    Outcome json = Xl({"--json", Sheet("A1: =ReadToFile(0, \"" + dir_ + "/" + clear + "/x\", 1)\n")});
    EXPECT_NE(json.out.find("Cannot open file: " + dir_ + "/\\u001b[2J/x"), std::string::npos) << json.out;
}

// The driver's reasons come before the add-in's boxes of the same call: on standard error, or as a
// note event with --json; a device name from the sheet is shown escaped.
// The boxes are the add-in's fixed texts; the reason is the line that helps, and a device that is not
// there points at the list of those that are.
TEST_F(Xlsheet, TheDriversReasonComesBeforeTheBoxes) {
    std::string missing = dir_ + "/ttyX\x1b[2J";
    std::string sheet = Sheet("A1: =OpenMode(\"" + missing + ":9600,n,8,1\")\n"
                              "A2: =OpenMode(\"COM3:9600,n,8,1\")\n"
                              "A3: =OpenMode(\"LOOP1:9600,n,8,1.5\")\n");
    std::vector<std::string> mapping = {"--port", "COM3=" + dir_ + "/ttyUSB9"};
    std::vector<std::string> args = mapping;
    args.push_back(sheet);
    Outcome human = Xl(args);
    ASSERT_EQ(human.status, 0) << human.err;
    const std::string listed = " (xlsheet --list-ports lists the ports that are present)\n";
    std::string shown = dir_ + "/ttyX\\x1b[2J";
    std::vector<std::string> err = Lines(human.err);
    ASSERT_EQ(err.size(), 3u * 7u - 3u) << human.err;  // two boxes of three lines after each open's reason
    EXPECT_EQ(err[0], "xlsheet: " + shown + ": does not exist" + listed.substr(0, listed.size() - 1));
    EXPECT_EQ(err[1].rfind("+--[ OpenComm ]", 0), 0u) << human.err;
    EXPECT_EQ(err[5], "| (!) The Device identifier (" + shown + ") is invalid or unsupported!");
    EXPECT_EQ(err[7], "xlsheet: COM3: mapped to " + dir_ + "/ttyUSB9, which does not exist" +
                          listed.substr(0, listed.size() - 1));
    EXPECT_EQ(err[8].rfind("+--[ OpenComm ]", 0), 0u) << human.err;
    // A refusal of the settings, not of the device: its reason first as well, and no pointer.
    EXPECT_EQ(err[14], "xlsheet: LOOP1: 1.5 stop bits need 5 data bits");
    EXPECT_EQ(err[15].rfind("+--[ OpenComm ]", 0), 0u) << human.err;
    EXPECT_EQ(err[16], "| (!) Cannot set the state of: LOOP1");
    EXPECT_EQ(human.err.find('\x1b'), std::string::npos);

    args = mapping;
    args.push_back("--json");
    args.push_back(sheet);
    std::vector<std::string> events = WithoutTimes(Lines(Xl(args).out));
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events[0], R"({"note":{"device":")" + dir_ + R"(/ttyX\u001b[2J","text":"does not exist)" +
                             listed.substr(0, listed.size() - 1) + R"("}})");
    EXPECT_EQ(events[1].rfind(R"({"box":)", 0), 0u) << events[1];
    EXPECT_EQ(events[3], R"({"cell":"A1","type":"err","value":"#VALUE!"})");
    EXPECT_EQ(events[4], R"({"note":{"device":"COM3","text":"mapped to )" + dir_ + R"(/ttyUSB9, which does not exist)" +
                             listed.substr(0, listed.size() - 1) + R"("}})");
    EXPECT_EQ(events[8], R"({"note":{"device":"LOOP1","text":"1.5 stop bits need 5 data bits"}})");
}

TEST_F(Xlsheet, AlertsAreFramedLineByLine) {
    Outcome run = Xl({"--remove", Sheet("A1: 1\n")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> err = Lines(run.err);
    ASSERT_EQ(err.size(), 4u) << run.err;
    EXPECT_EQ(err[0].rfind("+--[ Alert ]---", 0), 0u);
    EXPECT_EQ(err[1], "| Thank you for using BRENNOCK's");
    EXPECT_EQ(err[2], "| KORVANE.XLL");
}

// ---------------------------------------------------------------------------------------------
// Options and exit statuses.

TEST_F(Xlsheet, ExitStatuses) {
    std::string good = Sheet("A1: =ComTimeOut(0)\n", "good.sheet");
    std::string bad = Sheet("A1: =ComTimeOut(\n", "bad.sheet");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error ("" for none at all)
    };
    const std::vector<Case> cases = {
        {{good}, 0, ""},
        {{"--json", good}, 0, ""},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
        {{bad}, 2, "bad.sheet:1:"},
        {{Path("absent.sheet")}, 2, "cannot read the sheet"},
        {{Path("")}, 2, "Is a directory"},  // the test's own directory given as the sheet
        {{"--every", "100", "--count", "1", "--csv", Path("no/such/dir/log.csv"), good, "A1"}, 1,
         "cannot write the log"},
        {{"--bogus", good}, 2, "unknown option --bogus"},
        {{"--port", "COM1", good}, 2, "NAME=DEVICE"},
        {{"--port", "A:B=LOOP1", good}, 2, "cannot hold ':'"},
        {{"--every", "0", good, "A1"}, 2, "--every"},
        {{"--every", "100", good}, 2, "the cells to log"},
        {{"--every", "100", good, "B7"}, 2, "B7 is not a formula cell"},
        {{"--count", "3", good}, 2, "--count needs --every"},
        {{good, "A1"}, 2, "need --every"},
        {{"--addin", Path("missing.xll"), good}, 1, "cannot load the add-in"},
        {{"--addin", Path("missing.xll"), bad}, 2, "bad.sheet:1:"},  // the sheet is read first
    };
    for (const Case& c : cases) {
        Outcome run = Xl(c.args);
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
        if (c.err.empty())
            EXPECT_EQ(run.err, "") << shown;
        else
            EXPECT_NE(run.err.find(c.err), std::string::npos) << shown << " gave: " << run.err;
    }
    EXPECT_NE(Xl({"--help"}).out.find("--list-functions"), std::string::npos);
    EXPECT_EQ(Xl({"--version"}).out.rfind("xlsheet ", 0), 0u);
}

TEST_F(Xlsheet, ALedgerLeftUncleanIsReportedAndFailsAStrictRun) {
    // This add-in keeps the text of its file name that the host handed it in XLAUTOOPEN.
    std::string faulty = std::string(KORVANE_BUILD_DIR) + "/faulty-addin.xll";
    std::string sheet = Sheet("A1: 1\n");
    Outcome strict = Xl({"--addin", faulty, sheet});
    EXPECT_EQ(strict.status, 3);
    EXPECT_NE(strict.err.find("xlsheet: ledger: text \""), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("faulty-addin.xll"), std::string::npos) << strict.err;

    Outcome lenient = kv::test::RunXlsheet({"--addin", faulty, sheet});
    EXPECT_EQ(lenient.status, 0);
    EXPECT_EQ(lenient.err, strict.err);  // reported all the same
}

TEST_F(Xlsheet, ListFunctionsGivesTheNameAndEveryRegistration) {
    Outcome run = Xl({"--json", "--list-functions"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 14u) << run.out;
    EXPECT_EQ(lines[0], R"({"addin":"RS232 Communication"})");
    EXPECT_EQ(lines[1], R"({"function":"OpenMode","arguments":"ModeString","category":"RS232 Communication","procedure":"OpenMode","type":"RR"})");
    EXPECT_EQ(lines[7], R"({"function":"ReadToFile","arguments":"ComID,File,N","category":"RS232 Communication","procedure":"ReadToFile","type":"RRRR"})");
    const std::vector<std::string> names = {"OpenMode",   "CloseCom",    "SendCom",    "ReadCom",     "ReadComLine",
                                            "SendFromFile", "ReadToFile", "SetEOLChar", "ComTimeOut", "FlushInQue",
                                            "FlushOutQue", "cbInQue",    "cbOutQue"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(lines[i + 1].rfind(R"({"function":")" + names[i] + "\"", 0), 0u) << lines[i + 1];

    Outcome human = Xl({"--list-functions"});
    ASSERT_EQ(human.status, 0);
    std::vector<std::string> text = Lines(human.out);
    ASSERT_EQ(text.size(), 16u) << human.out;
    EXPECT_EQ(text[0], "RS232 Communication");
    EXPECT_TRUE(std::regex_match(text[15], std::regex(R"(cbOutQue +ComID +RS232 Communication +cbOutQue +RR)"))) << text[15];
}

// The help table's lines say what the functions do where a shorter line would mislead: a ReadCom may
// return more than N bytes, a line may pass N, XON/XOFF is only the default. Each pair is a phrase
// the line must hold and one it must not.
TEST(HelpTable, SaysWhatTheFunctionsDo) {
    const struct {
        const char* entry;
        const char* holds;
        const char* never;
    } cases[] = {
        {"ReadCom", "at least N bytes", "Reads up to N bytes"},
        {"ReadCom", "up to 2N-1", ""},
        {"ReadCom.N", "at least", ""},
        {"ReadComLine", "pass N by up to three", ""},
        {"ReadComLine.N", "pass it by up to three", "the longest line"},
        {"OpenMode", "is the default, and xon=off in the text turns it off", "XON/XOFF flow control both ways;"},
        {"OpenMode.ModeString", "\"COM1:9600,n,8,1,xon=off\"", ""},
    };
    std::vector<kv::host::FunctionHelp> table = kv::host::ParseFunctionHelp(kv::host::EmbeddedFunctionHelp());
    auto text = [&table](const std::string& entry) -> std::string {
        std::size_t dot = entry.find('.');
        for (const kv::host::FunctionHelp& f : table) {
            if (f.name != entry.substr(0, dot)) continue;
            if (dot == std::string::npos) return f.text;
            for (const auto& [argument, help] : f.arguments)
                if (argument == entry.substr(dot + 1)) return help;
        }
        return "";
    };
    for (const auto& c : cases) {
        std::string line = text(c.entry);
        ASSERT_FALSE(line.empty()) << c.entry;
        EXPECT_NE(line.find(c.holds), std::string::npos) << c.entry << ": " << line;
        if (*c.never != '\0') {
            EXPECT_EQ(line.find(c.never), std::string::npos) << c.entry << ": " << line;
        }
    }
}

TEST_F(Xlsheet, ListPortsEndsWithTheBuiltInLoopbacks) {
    Outcome run = Xl({"--list-ports"});
    ASSERT_EQ(run.status, 0);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 9u);
    for (int i = 1; i <= 9; ++i)
        EXPECT_EQ(lines[lines.size() - 10 + static_cast<std::size_t>(i)], "LOOP" + std::to_string(i) + "  (built-in loopback)");
    // Before them each device, with what is known of it on the lines below.
    for (std::size_t i = 0; i + 9 < lines.size(); ++i)
        EXPECT_TRUE(lines[i].rfind("/dev/", 0) == 0 || lines[i].rfind("    ", 0) == 0) << lines[i];
    std::vector<std::string> json = Lines(Xl({"--list-ports", "--json"}).out);
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.back(), R"({"port":"LOOP9","kind":"loopback","names":[]})");
}

TEST_F(Xlsheet, PortMapsANameToADevice) {
    // COM7 opens the loopback LOOP3; the test clock moves the line along without waiting.
    std::vector<std::string> events = Events(
        "A1: =OpenMode(\"com7:9600,n,8,1\")\n"
        "A2: =SendCom(A1, \"ping\\r\")\n"
        "A3: =ReadCom(A1, A2)\n"
        "A4: =CloseCom(A1)\n",
        {"--port", "COM7=LOOP3", "--test-clock", "0:1"});
    std::vector<std::string> expected = {
        R"({"cell":"A1","type":"int","value":0})",             R"({"cell":"A2","type":"int","value":5})",
        R"({"cell":"A3","type":"str","value":"ping\\x0d"})", R"({"cell":"A4","type":"int","value":0})",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(Xlsheet, PortsTheSheetLeftOpenAreClosedAtExitWithANote) {
    Outcome run = Xl({"--json", Sheet("A1: =OpenMode(\"LOOP4:9600,n,8,1\")\n")});
    EXPECT_EQ(run.status, 0);  // not a ledger problem: ports belong to the sheet
    EXPECT_EQ(WithoutTimes(Lines(run.out)), std::vector<std::string>{R"({"cell":"A1","type":"int","value":0})"});
    EXPECT_EQ(run.err, "xlsheet: the sheet left port 0 open; closed at exit\n");
}

// The console and modal boxes on a terminal are in terminal_test.cpp, typed as a person types.

// ---------------------------------------------------------------------------------------------
// Logging.

const char kLogSheet[] =
    "A1: 100\n"
    "A2: =ComTimeOut(A1)\n"   // logged: answers the timeout before it
    "A3: =ComTimeOut(300)\n"  // not logged, and not recalculated: the timeout stays 100 from pass 3
    "A4: =SetEOLChar(A2)\n";  // depends on A2, so it is recalculated (a reference: #VALUE!)

// The rows of a CSV log without their time column, which is checked for its form.
std::vector<std::string> Rows(const std::string& csv) {
    std::vector<std::string> rows;
    std::size_t pos = 0;
    while (pos < csv.size()) {
        std::size_t end = csv.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "a row without CR LF";
        if (end == std::string::npos) break;
        std::string row = csv.substr(pos, end - pos);
        pos = end + 2;
        if (!rows.empty()) {
            std::size_t comma = row.find(',');
            EXPECT_TRUE(std::regex_match(row.substr(0, comma),
                                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
                << row;
            row = row.substr(comma + 1);
        }
        rows.push_back(row);
    }
    return rows;
}

TEST_F(Xlsheet, LogRecalculatesTheCellsAndTheirDependentsAtTheGivenPace) {
    std::string csv = Path("log.csv");
    Outcome run = Xl({"--json", "--test-clock", "5000:0", "--every", "250", "--count", "4", "--csv", csv,
                  Sheet(kLogSheet), "A2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> rows = Rows(ReadFile(csv));
    std::vector<std::string> expected = {
        "time (UTC),ms,A2,A4", "0,2000,#VALUE!", "250,300,#VALUE!", "500,100,#VALUE!", "750,100,#VALUE!",
    };
    EXPECT_EQ(rows, expected);
    // The events show what each pass calculated: everything first, then A2 and A4 only.
    std::vector<std::string> cells;
    for (const std::string& line : Lines(run.out)) cells.push_back(line.substr(0, 13));
    std::vector<std::string> expectedCells = {
        R"({"cell":"A2",)", R"({"cell":"A3",)", R"({"cell":"A4",)", R"({"cell":"A2",)", R"({"cell":"A4",)",
        R"({"cell":"A2",)", R"({"cell":"A4",)", R"({"cell":"A2",)", R"({"cell":"A4",)",
    };
    EXPECT_EQ(cells, expectedCells);
}

TEST_F(Xlsheet, LogOnStandardOutputIsTheCsvAlone) {
    Outcome run = Xl({"--test-clock", "0:0", "--every", "1000", "--count", "3", Sheet(kLogSheet), "A2"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected = {"time (UTC),ms,A2,A4", "0,2000,#VALUE!", "1000,300,#VALUE!",
                                         "2000,100,#VALUE!"};
    EXPECT_EQ(Rows(run.out), expected);
}

TEST_F(Xlsheet, EveryEventSaysWhenItCameInMillisecondsSinceTheStart) {
    // The test clock stands still but for the log's waits, so each pass's events carry its slot.
    std::string csv = Path("log.csv");
    Outcome run = Xl({"--json", "--test-clock", "5000:0", "--every", "250", "--count", "3", "--csv", csv,
                      Sheet(std::string(kLogSheet) + "A5: =OpenMode(A2)\n"), "A2"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const std::string& e : Lines(run.out)) got.emplace_back(e.substr(0, 9), TimeOf(e));
    // A5 tries to open a device named by a number and shows two boxes and the driver's reason in
    // every pass: boxes and notes are timed like cells.
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (uint64_t t : {0, 250, 500}) {
        std::vector<std::string> kinds = {R"({"cell":")", R"({"cell":")", R"({"note":{)", R"({"box":{")",
                                          R"({"box":{")", R"({"cell":")"};
        if (t == 0) kinds.insert(kinds.begin(), R"({"cell":")");  // A3, in the first pass only
        for (const std::string& kind : kinds) expected.emplace_back(kind, t);
    }
    EXPECT_EQ(got, expected) << run.out;
}

// Texts a spreadsheet would take for formulas when it opens the log, each one as a device's answer
// (through the loopback) and as a constant formula's value.
const char kFormulaSheet[] =
    "A1: =OpenMode(\"LOOP1:9600,n,8,1\")\n"
    "A2: =SendCom(A1, \"=HYPERLINK(\"\"http://example.invalid\"\",\"\"ok\"\")\\r\")\n"
    "A3: =ReadComLine(A1, 80)\n"
    "B1: =\"@SUM(1)\"\n"
    "B2: =\"+cmd\"\n"
    "B3: =\"-2+3+cmd\"\n"
    "B4: =\"-12.5\"\n"
    "B5: =\"+2\"\n"
    "B6: =\"plain = text\"\n"
    "B7: =\"=1+1\"\n";
const std::vector<std::string> kFormulaCells = {"A3", "B1", "B2", "B3", "B4", "B5", "B6", "B7"};

TEST_F(Xlsheet, LogTextsThatLookLikeFormulasGetAnApostrophe) {
    std::vector<std::string> args = {"--test-clock", "0:1", "--every", "10", "--count", "1", Sheet(kFormulaSheet)};
    args.insert(args.end(), kFormulaCells.begin(), kFormulaCells.end());
    Outcome run = Xl(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows = Rows(run.out);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows[1],
              "0,\"'=HYPERLINK(\"\"http://example.invalid\"\",\"\"ok\"\")\","
              "'@SUM(1),'+cmd,'-2+3+cmd,-12.5,+2,plain = text,'=1+1");
    // JSON has no formulas to fear: its texts stay as they are.
    Outcome json = Xl({"--json", Sheet(kFormulaSheet)});
    EXPECT_NE(json.out.find(R"({"cell":"B7","type":"str","value":"=1+1",)"), std::string::npos) << json.out;
}

// The log opened by LibreOffice's own CSV import (headless, a throwaway profile): not one cell
// becomes a formula, and the number stays a number.
TEST_F(Xlsheet, LibreOfficeImportsTheLogWithoutAFormula) {
    std::string soffice;
    for (const char* candidate : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"}) {
        if (access(candidate, X_OK) == 0) {
            soffice = candidate;
            break;
        }
    }
    if (soffice.empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed: package libreoffice-calc";
    std::string csv = Path("log.csv");
    std::vector<std::string> args = {"--test-clock", "0:1", "--every", "10", "--count", "1", "--csv", csv,
                                     Sheet(kFormulaSheet)};
    args.insert(args.end(), kFormulaCells.begin(), kFormulaCells.end());
    Outcome run = Xl(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string command = "timeout 300 " + soffice + " -env:UserInstallation=file://" + Path("profile") +
                          " --headless --convert-to fods --outdir " + dir_ + " " + csv + " >" +
                          Path("soffice.out") + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(Path("soffice.out"));
    std::string sheet = ReadFile(Path("log.fods"));
    ASSERT_NE(sheet.find("<table:table-cell"), std::string::npos) << sheet;
    EXPECT_EQ(sheet.find("table:formula"), std::string::npos) << "a text became a formula";
    EXPECT_NE(sheet.find("&apos;=HYPERLINK("), std::string::npos);
    EXPECT_NE(sheet.find(R"(office:value-type="float" office:value="-12.5")"), std::string::npos);
}

// The log never overwrites the sheet, by whatever path; a file that holds rows is replaced only with
// --overwrite; --append goes on after a header of the same columns and refuses another.
TEST_F(Xlsheet, TheLogIsNeverTheSheetAndAppendsOnlyToItsOwnColumns) {
    std::string sheet = Sheet(kLogSheet, "mylog.sheet");
    std::filesystem::create_hard_link(sheet, Path("hard.link"));
    std::filesystem::create_symlink(sheet, Path("soft.link"));
    for (const std::string& same : {sheet, dir_ + "/./mylog.sheet", Path("hard.link"), Path("soft.link")}) {
        SCOPED_TRACE(same);
        Outcome run = Xl({"--test-clock", "0:0", "--every", "10", "--count", "2", "--csv", same, sheet, "A2"});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("is the sheet itself"), std::string::npos) << run.err;
        EXPECT_EQ(ReadFile(sheet), kLogSheet);
    }
    Outcome fromInput = Xl({"--test-clock", "0:0", "--every", "10", "--count", "2", "--overwrite", "--csv", sheet,
                            "-", "A2"},
                           kLogSheet);
    EXPECT_EQ(fromInput.status, 0) << "a sheet on a pipe is no file the log could be";

    std::string csv = Path("log.csv");
    auto log = [&](std::vector<std::string> extra, const char* cell) {
        std::vector<std::string> args = {"--test-clock", "0:0", "--every", "10", "--count", "2", "--csv", csv};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Sheet(kLogSheet));
        args.push_back(cell);
        return Xl(args);
    };
    WriteFileText(csv, "old contents\r\n");
    Outcome again = log({}, "A2");
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("the log " + csv + " holds rows already: give --append to go on after them, or "
                             "--overwrite to start it afresh"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(ReadFile(csv), "old contents\r\n");
    WriteFileText(csv, "");
    ASSERT_EQ(log({}, "A2").status, 0) << "an empty file holds no rows to lose";
    WriteFileText(csv, "old contents\r\n");
    ASSERT_EQ(log({"--overwrite"}, "A2").status, 0);
    EXPECT_EQ(Rows(ReadFile(csv)), (std::vector<std::string>{"time (UTC),ms,A2,A4", "0,2000,#VALUE!", "10,300,#VALUE!"}));
    ASSERT_EQ(log({"--append"}, "A2").status, 0);
    EXPECT_EQ(Rows(ReadFile(csv)), (std::vector<std::string>{"time (UTC),ms,A2,A4", "0,2000,#VALUE!", "10,300,#VALUE!",
                                                              "0,2000,#VALUE!", "10,300,#VALUE!"}));
    std::string before = ReadFile(csv);
    Outcome other = log({"--append"}, "A3");
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("its columns are time (UTC),ms,A2,A4, not time (UTC),ms,A3"), std::string::npos) << other.err;
    EXPECT_EQ(ReadFile(csv), before);
    std::filesystem::remove(csv);
    ASSERT_EQ(log({"--append"}, "A3").status, 0);  // a new file gets its header
    EXPECT_EQ(Rows(ReadFile(csv)).front(), "time (UTC),ms,A3");

    EXPECT_EQ(Xl({"--append", "--every", "10", sheet, "A2"}).status, 2);
    EXPECT_EQ(Xl({"--overwrite", "--every", "10", sheet, "A2"}).status, 2);
    Outcome both = log({"--append", "--overwrite"}, "A3");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--append and --overwrite go one at a time"), std::string::npos) << both.err;
}

// A long log keeps no history: its memory after 100,000 rows is what it was after 10,000.
TEST_F(Xlsheet, ALongLogRunsInFlatMemory) {
    // Under AddressSanitizer freed memory is held back for a while; a small quarantine keeps that
    // from passing for growth.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        std::string options = std::string(asan) + ":quarantine_size_mb=1";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    std::string sheet = Sheet(
        "A1: =OpenMode(\"LOOP1:9600,n,8,1\")\n"
        "A2: =SendCom(A1, \"21.5\\r\")\n"
        "A3: =ReadComLine(A1, 20)\n");
    auto run = [&](const char* rows) {
        return Xl({"--test-clock", "0:0", "--every", "1", "--count", rows, sheet, "A2", "A3"});
    };
    Outcome shorter = run("10000");
    Outcome longer = run("100000");
    ASSERT_EQ(shorter.status, 0) << shorter.err;
    ASSERT_EQ(longer.status, 0) << longer.err;
    std::size_t rows = 0;
    for (std::size_t at = longer.out.find("\r\n"); at != std::string::npos; at = longer.out.find("\r\n", at + 2)) ++rows;
    EXPECT_EQ(rows, 100001u);
    // Recording every call-back cost about 0.8 KiB a row (72 MiB more here).
    EXPECT_LT(longer.maxRssKb - shorter.maxRssKb, 8 * 1024)
        << shorter.maxRssKb << " KiB after 10,000 rows, " << longer.maxRssKb << " KiB after 100,000";
}

// A signal between passes (here, while the log waits a minute for its next one) ends the log cleanly:
// the rows written are whole, the add-in is closed and unloaded, and the status is 0.
TEST_F(Xlsheet, ASignalBetweenPassesEndsTheLogCleanly) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::string csv = Path("log.csv");
        // No --count: the log runs until it is interrupted.
        kv::test::Child child({"--strict", "--json", "--every", "60000", "--csv", csv, Sheet(kLogSheet), "A2"}, "");
        std::string line;
        int events = 0;
        // The third event is the first pass's A4: reported once its calculation had ended.
        while (events < 3 && child.ReadLine(&line)) ++events;
        ASSERT_EQ(events, 3);
        child.Signal(signal);
        Outcome run = child.Finish();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");  // the ledger is clean: the add-in was closed and unloaded
        std::string log = ReadFile(csv);
        EXPECT_EQ(Rows(log), (std::vector<std::string>{"time (UTC),ms,A2,A4", "0,2000,#VALUE!"}));
        std::filesystem::remove(csv);  // the next signal's log is a new one
    }
}

}  // namespace
