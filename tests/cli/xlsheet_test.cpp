// xlsheet end to end: the built binary run as a child process with the built korvane.xll, its
// standard output, standard error and exit status. Every run is --strict, so a host ledger that is
// not clean at exit fails the run.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run.h"

namespace {

using kv::test::Outcome;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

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

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Xlsheet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "xlsheet-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Sheet(const std::string& text, const std::string& name = "test.sheet") {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    // xlsheet --strict ARGS, with the input on a pipe.
    static Outcome Xl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "--strict");
        return kv::test::RunXlsheet(args, input);
    }
    // A sheet calculated with --json: its events, and the run must end well. The sheets here make
    // slips on purpose; the notes that tell them are tested on their own (--quiet).
    std::vector<std::string> Events(const std::string& text, std::vector<std::string> extra = {}) {
        extra.push_back("--json");
        extra.push_back("--quiet");
        extra.push_back(Sheet(text));
        Outcome run = Xl(extra);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return WithoutTimes(Lines(run.out));
    }

    std::string dir_;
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
        "B2: =ComTimeOut(0)\n");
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
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0], R"({"box":{"owner":0,"caption":"FlushInQue","text":"Device -1 is not open!","style":0}})");
    EXPECT_EQ(events[1], R"({"cell":"A1","type":"err","value":"#VALUE!"})");
    std::smatch m;
    std::regex box(R"(\{"box":\{"owner":([1-9][0-9]*),"caption":"OpenComm","text":"Cannot open Communications to: NOSUCH","style":48\}\})");
    ASSERT_TRUE(std::regex_match(events[2], m, box)) << events[2];
    std::string owner = m[1];
    EXPECT_EQ(events[3], R"({"box":{"owner":)" + owner +
                             R"(,"caption":"Reason for Error","text":"The Device identifier (NOSUCH) is invalid or unsupported!","style":48}})");
    EXPECT_EQ(events[4], R"({"cell":"A2","type":"err","value":"#VALUE!"})");
    EXPECT_EQ(events[5], R"({"box":{"owner":)" + owner +
                             R"(,"caption":"FlushInQue","text":"Device -1 is not open!","style":0}})");
    EXPECT_EQ(events[6], R"({"cell":"A3","type":"err","value":"#VALUE!"})");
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
        "A7: =ComTimeOut(0)\n");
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
    Outcome run = Xl({"--quiet", Sheet("A1: =ComTimeOut(0)\n"
                        "A2: =\"OK\"\n"
                        "A3: =OpenMode(\"NOSUCH:9600,n,8,1\")\n"
                        "A4: =Z1\n"
                        "A5: =SetEOLChar(\"\\r\")\n")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "A1: 2000\nA2: \"OK\"\nA3: #VALUE!\nA4: (empty)\nA5: 13\n");
    std::vector<std::string> err = Lines(run.err);
    ASSERT_EQ(err.size(), 6u) << run.err;
    EXPECT_EQ(err[0].rfind("+--[ OpenComm ]---", 0), 0u) << err[0];
    EXPECT_EQ(err[1], "| (!) Cannot open Communications to: NOSUCH");
    EXPECT_EQ(err[2].back(), ']');
    EXPECT_EQ(err[3].rfind("+--[ Reason for Error ]---", 0), 0u) << err[3];
    EXPECT_EQ(err[4], "| (!) The Device identifier (NOSUCH) is invalid or unsupported!");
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
    std::vector<std::string> rows = Rows(ReadWhole(csv));
    std::vector<std::string> expected = {
        "time,ms,A2,A4", "0,2000,#VALUE!", "250,300,#VALUE!", "500,100,#VALUE!", "750,100,#VALUE!",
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
    std::vector<std::string> expected = {"time,ms,A2,A4", "0,2000,#VALUE!", "1000,300,#VALUE!",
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
    // A5 tries to open a device named by a number and shows two boxes in every pass: a box is timed
    // like a cell.
    std::vector<std::pair<std::string, uint64_t>> expected;
    for (uint64_t t : {0, 250, 500}) {
        std::vector<std::string> kinds = {R"({"cell":")", R"({"cell":")", R"({"box":{")", R"({"box":{")",
                                          R"({"cell":")"};
        if (t == 0) kinds.insert(kinds.begin(), R"({"cell":")");  // A3, in the first pass only
        for (const std::string& kind : kinds) expected.emplace_back(kind, t);
    }
    EXPECT_EQ(got, expected) << run.out;
}

TEST_F(Xlsheet, CtrlCEndsTheLogAfterTheRowInHandAndClosesCleanly) {
    std::string csv = Path("log.csv");
    // No --count: the log runs until it is interrupted. The test clock makes it run flat out.
    kv::test::Child child({"--strict", "--json", "--test-clock", "0:0", "--every", "10", "--csv", csv,
                           Sheet(kLogSheet), "A2"},
                          "");
    std::string line;
    int events = 0;
    while (events < 20 && child.ReadLine(&line)) ++events;
    ASSERT_EQ(events, 20);
    child.Signal(SIGINT);
    Outcome run = child.Finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // the ledger is clean: the add-in was closed and unloaded
    std::string log = ReadWhole(csv);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");  // the last row is whole
    std::vector<std::string> rows = Rows(log);
    // Every pass that gave events has its row: the events end with the A4 of the last pass.
    std::vector<std::string> all = Lines(run.out);
    std::size_t passes = (all.size() - 3) / 2 + 1;
    EXPECT_EQ(rows.size(), passes + 1) << run.out;
    EXPECT_EQ(all.back().substr(0, 13), R"({"cell":"A4",)");
}

}  // namespace
