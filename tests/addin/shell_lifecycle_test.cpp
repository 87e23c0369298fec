// The call-ins through the host: the host calls each makes, in order and with every text, the
// registration of one function by a name in any case, the add-in manager's long name and the alerts.
#include <regex>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace {

using kv::host::HostCall;
using kv::host::Value;

// Turns the host's recorded calls into lines of text, so that a test can compare a whole sequence,
// arguments included, in one assertion. Line writes one call, Lines a recorded list, and
// Registration the line expected for a row of Functions. The tests run the call-ins through the
// host and check what they return along with the calls or alerts they leave behind. The order of
// Functions is part of what is tested, because open and close are expected to follow it and the
// register cases pick rows by index. Tests that compare calls case by case clear the record before
// each case.
std::string KindName(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Nil: return "nil";
        case Value::Kind::Num: return "num";
        case Value::Kind::Int: return "int";
        case Value::Kind::Str: return "str";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Err: return "err";
        case Value::Kind::Missing: return "missing";
    }
    return "?";
}

// One host call as a line: its number, whether a result was asked for, and each argument with its kind.
std::string Line(int16_t function, bool withResult, const std::vector<Value>& args) {
    // The kind stands before each value so that arguments that may display alike still differ: an
    // integer 2 gives "int" and a number 2 gives "num".
    std::string line = std::to_string(function) + (withResult ? " -> result" : " -> none");
    for (const Value& arg : args) line += " | " + KindName(arg.kind) + " " + kv::host::Display(arg);
    return line;
}

std::vector<std::string> Lines(const std::vector<HostCall>& calls) {
    std::vector<std::string> lines;
    for (const HostCall& call : calls) lines.push_back(Line(call.function, call.withResult, call.args));
    return lines;
}

struct Row {
    const char* procedure;
    // One letter for the result, then one for each argument: RRRR for ReadToFile goes with the
    // three names in "ComID,File,N". A changed argument list needs both texts changed together.
    const char* typeText;
    const char* argumentText;
};
// The thirteen functions in registration order; the function text is the procedure's name.
const Row Functions[13] = {
    {"OpenMode", "RR", "ModeString"},     {"CloseCom", "RR", "ComID"},
    {"SendCom", "RRR", "ComID,Str"},      {"ReadCom", "RRR", "ComID,N"},
    {"ReadComLine", "RRR", "ComID,N"},    {"SendFromFile", "RRR", "ComID,File"},
    {"ReadToFile", "RRRR", "ComID,File,N"}, {"SetEOLChar", "RR", "Char"},
    {"ComTimeOut", "RR", "MilliSec"},     {"FlushInQue", "RR", "ComID"},
    {"FlushOutQue", "RR", "ComID"},       {"cbInQue", "RR", "ComID"},
    {"cbOutQue", "RR", "ComID"},
};

// The arguments stand in the order xlfRegister takes them: module, procedure, type text, function
// text, argument text, macro type, category and shortcut. The procedure's name therefore appears
// twice, and the macro type is expected as the text "1", not as a number.
std::string Registration(const std::string& dll, const Row& row, bool withResult) {
    return Line(xlfRegister, withResult,
                {Value::Text(dll), Value::Text(row.procedure), Value::Text(row.typeText),
                 Value::Text(row.procedure), Value::Text(row.argumentText), Value::Text("1"),
                 Value::Text("RS232 Communication"), Value::Text("")});
}

using CallInTest = kv::test::AddinTest;

TEST_F(CallInTest, OpenAsksForTheNameRegistersEveryRowAndHandsTheNameBack) {
    EXPECT_EQ(host.Open(), 1);
    const std::string dll = host.AddinPath();
    // The name has to come first because every registration carries it as its first argument.
    std::vector<std::string> expected{Line(xlGetName, true, {})};
    for (const Row& row : Functions) expected.push_back(Registration(dll, row, false));
    // The name is memory the host allocated, so it goes back through xlFree, and only after the
    // last registration has used it.
    expected.push_back(Line(xlFree, false, {Value::Text(dll)}));
    EXPECT_EQ(Lines(host.Calls()), expected);
    for (const Row& row : Functions) EXPECT_TRUE(host.IsRegistered(row.procedure)) << row.procedure;
}

TEST_F(CallInTest, CloseRemovesEachFunctionTextInTableOrder) {
    EXPECT_EQ(host.Close(), 1);
    std::vector<std::string> expected;
    // xlfSetName with a name and no second argument deletes that name, so a single text is the
    // whole argument list.
    for (const Row& row : Functions) expected.push_back(Line(xlfSetName, false, {Value::Text(row.procedure)}));
    EXPECT_EQ(Lines(host.Calls()), expected);
    for (const Row& row : Functions) EXPECT_FALSE(host.IsRegistered(row.procedure)) << row.procedure;
}

TEST_F(CallInTest, RegisterFindsTheRowWhateverTheCaseOfTheName) {
    struct Case {
        const char* name;
        int row;
    };
    // The numbers are zero-based indexes into Functions, so a row inserted there shifts those
    // after it. ReadCom and READCOMLINE also show that a name which begins another one still finds
    // its own row.
    const Case cases[] = {
        {"OpenMode", 0},     {"openmode", 0},    {"OPENMODE", 0}, {"cbInQue", 11},
        {"CBINQUE", 11},     {"cbinque", 11},    {"CbInQuE", 11}, {"cbOutQue", 12},
        {"ReadCom", 3},      {"READCOMLINE", 4}, {"readtofile", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearCalls();
        Value result = host.Register(Value::Text(c.name));
        const std::string dll = host.AddinPath();
        // Unlike on open, the registration asks for its result, since the id is what the caller
        // gets back. The expected line takes the spelling from the table, so "CBINQUE" still
        // registers as "cbInQue".
        EXPECT_EQ(Lines(host.Calls()), (std::vector<std::string>{
                                           Line(xlGetName, true, {}),
                                           Registration(dll, Functions[c.row], true),
                                           Line(xlFree, false, {Value::Text(dll)}),
                                       }));
        // Stops the test here if nothing was registered, because back() on an empty list is
        // undefined.
        ASSERT_FALSE(host.Registrations().empty());
        EXPECT_EQ(result, Value::Number(host.Registrations().back().id)) << kv::host::Display(result);
    }
}

TEST_F(CallInTest, RegisterOfANameNoRowHasGivesValueWithoutAnyHostCall) {
    // The near misses are one letter short, one letter long or followed by a space, so a match on
    // a prefix would be caught. Cutting to seven bits would turn 0xE5 into 0x65, the letter e, and
    // make "OpenMod\xE5" a valid name; 0xC5 would become E and 0xCF would become O.
    const Value cases[] = {
        Value::Text("OpenMod"),         Value::Text("OpenModes"),  Value::Text("OpenMode "),
        Value::Text(""),                Value::Text("cbInQu"),     Value::Text("XLAUTOOPEN"),
        // Bytes from 128 up are not letters: never folded, never cut to seven bits.
        Value::Text("OpenMod\xE5"),     Value::Text("OPENMOD\xC5"), Value::Text("\xCFpenMode"),
        Value::Text("cbInQu\xE5"),
        // Only a text names a procedure.
        Value::Number(1),               Value::Integer(0),          Value::Missing(),
        Value::Error(xlerrValue),       Value::Boolean(true),       Value::Nil(),
    };
    for (const Value& name : cases) {
        SCOPED_TRACE(kv::host::Display(name));
        host.ClearCalls();
        EXPECT_TRUE(host.Register(name).IsError(xlerrValue));
        // The row is looked up before the add-in's name is asked for, so a failed lookup leaves no
        // xlGetName and nothing to free.
        EXPECT_TRUE(host.Calls().empty());
    }
}

TEST_F(CallInTest, ManagerInfoGivesTheLongNameForActionOneOnly) {
    struct Case {
        Value action;
        bool longName;
    };
    const Case cases[] = {
        {Value::Integer(1), true},   {Value::Integer(2), false}, {Value::Integer(0), false},
        {Value::Number(1), true},    {Value::Integer(-1), false},
        {Value::Integer(257), false},  // low byte 1: the whole word decides
        {Value::Text("1"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kv::host::Display(c.action));
        host.ClearCalls();
        Value result = host.ManagerInfo(c.action);
        if (c.longName) {
            EXPECT_EQ(result, Value::Text("RS232 Communication"));
        } else {
            EXPECT_TRUE(result.IsError(xlerrValue)) << kv::host::Display(result);
        }
        // 0x800 is the type code for an integer, xltypeInt. The conversion is asked for even when
        // the action is already an integer, and the argument is passed on in its original kind.
        EXPECT_EQ(Lines(host.Calls()),
                  (std::vector<std::string>{Line(xlCoerce, true, {c.action, Value::Integer(0x800)})}));
    }
}

TEST_F(CallInTest, ManagerInfoWithAnActionTheHostCannotConvertKeepsThePreviousAction) {
    EXPECT_EQ(host.ManagerInfo(Value::Integer(1)), Value::Text("RS232 Communication"));
    // A failed conversion leaves the last converted action in force, so the same text gives the
    // long name after action 1 and an error after action 2. The order of these four calls is what
    // the test is about.
    EXPECT_EQ(host.ManagerInfo(Value::Text("not a number")), Value::Text("RS232 Communication"));
    EXPECT_TRUE(host.ManagerInfo(Value::Integer(2)).IsError(xlerrValue));
    EXPECT_TRUE(host.ManagerInfo(Value::Text("not a number")).IsError(xlerrValue));
}

TEST_F(CallInTest, AddShowsTheThanksWithTheBuildDateAndTime) {
    EXPECT_EQ(host.Add(), 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].type, 2);
    // The host reads the text by its length byte: a wrong length shows as a cut or a stray byte here.
    const std::regex thanks(
        "Thank you for choosing BRENNOCK's KORVANE\\.XLL\n"
        " built on (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}"
        " at [0-2][0-9]:[0-5][0-9]:[0-5][0-9] by Tolvar");
    // regex_match must cover the whole text, so an extra byte at the end fails as surely as a
    // missing one. The day may start with a space because the standard __DATE__ macro pads days
    // below ten that way.
    EXPECT_TRUE(std::regex_match(alerts[0].text, thanks)) << alerts[0].text;
    // The alert is the only host call, and its text in the record must equal the one in the box
    // shown.
    EXPECT_EQ(Lines(host.Calls()),
              (std::vector<std::string>{Line(xlcAlert, false, {Value::Text(alerts[0].text), Value::Integer(2)})}));

    EXPECT_EQ(host.Add(), 1);  // formatted afresh into the same place: the same text
    // Alerts add up within a test, so the second text is compared with the first one still in the
    // list.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].text, alerts[0].text);
}

TEST_F(CallInTest, RemoveShowsTheFarewellInTwoLines) {
    EXPECT_EQ(host.Remove(), 1);
    // One string serves for both the alert shown and the recorded call, so the line break has to
    // reach the host as a single newline character.
    const std::string farewell = "Thank you for using BRENNOCK's\nKORVANE.XLL";
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].text, farewell);
    EXPECT_EQ(alerts[0].type, 2);
    EXPECT_EQ(Lines(host.Calls()),
              (std::vector<std::string>{Line(xlcAlert, false, {Value::Text(farewell), Value::Integer(2)})}));
}

}  // namespace
