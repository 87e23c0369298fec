// Loading a module and calling into it, with a stand-in add-in whose results the real one never
// gives: registration checks, argument records, results without a record or with an unknown type,
// XLAUTOFREE exactly once after the value is taken, and unloading that really unloads.
#include <dlfcn.h>

#include <algorithm>

#include "host/host.h"
#include "tests/host/records.h"

namespace {

using kv::host::Arg;
using kv::host::Host;
using kv::host::Value;
using kv::test::Record;

// Each test gets its own Host with the fake add-in already loaded. The ASSERT in SetUp keeps a
// test body from running without a module.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host.Load(FAKE_ADDIN, &error)) << error;
    }

    // xlfRegister as an add-in makes it; the result record as the host wrote it.
    Value Register(const std::string& procedure, const std::string& typeText, const std::string& functionText,
                   std::string dll = "") {
        // The order is that of xlfRegister: library, procedure, type text, function text, argument
        // names, macro type, category, shortcut. An empty dll means the loaded add-in's own path.
        // The array keeps the counted strings alive during the call.
        Record texts[8] = {Record(Value::Text(dll.empty() ? host.AddinPath() : dll)),
                           Record(Value::Text(procedure)),
                           Record(Value::Text(typeText)),
                           Record(Value::Text(functionText)),
                           Record(Value::Text("")),
                           Record(Value::Text("1")),
                           Record(Value::Text("Tests")),
                           Record(Value::Text(""))};
        // If the host wrote nothing, the pattern's type word matches no case in ValueOf and comes
        // back as an "unexpected type" text, which no test takes for an id or an error.
        XLOPER result = kv::test::Untouched();
        EXPECT_EQ(XlCallList(xlfRegister, &result, 8, texts[0].ptr(), texts[1].ptr(), texts[2].ptr(),
                             texts[3].ptr(), texts[4].ptr(), texts[5].ptr(), texts[6].ptr(), texts[7].ptr()),
                  xlretSuccess);
        return kv::test::ValueOf(result);
    }

    Host host;
};

TEST_F(ModuleTest, ExportsAreTheDefinedSymbolsOnly) {
    // A copy, so erasing and sorting leave the host's own list alone.
    auto exports = host.Exports();
    // A sanitizer build adds a marker beside each exported variable; it is the sanitizer's, not ours.
    std::erase_if(exports, [](const std::string& name) { return name.rfind("__odr_asan", 0) == 0; });
    // Sorting makes the check independent of symbol table order. Upper case sorts before lower
    // case, which puts FakeFreeCalls after FAKETEXT. That data export is listed here, though
    // registering it is refused.
    std::sort(exports.begin(), exports.end());
    EXPECT_EQ(exports,
              (std::vector<std::string>{"FAKEARGS", "FAKEFREES", "FAKENULL", "FAKEODDTYPE", "FAKEOPENS",
                                        "FAKEREF", "FAKETEXT", "FakeFreeCalls", "XLAUTOFREE", "XLAUTOOPEN"}));
    EXPECT_EQ(host.AddinPath().front(), '/') << "the add-in learns its whole path";
}

TEST_F(ModuleTest, RegistrationFindsTheExportIgnoringCase) {
    Value id = Register("FakeText", "R", "FakeText");
    ASSERT_EQ(id.kind, Value::Kind::Num);
    EXPECT_NE(id.num, 0);
    // The same export again, spelled differently and under a second function name, so both
    // registrations must exist side by side.
    Value again = Register("faketext", "R", "OtherName");
    ASSERT_EQ(again.kind, Value::Kind::Num);
    EXPECT_NE(again.num, id.num) << "each registration gets its own id";
    EXPECT_TRUE(host.IsRegistered("faketext"));
    EXPECT_TRUE(host.IsRegistered("OTHERNAME"));
    EXPECT_EQ(host.Call("FAKETEXT", {}), Value::Text("freed once"));
    ASSERT_EQ(host.Registrations().size(), 2u);
    EXPECT_EQ(host.Registrations()[0].id, id.num);
    // The procedure is kept as the caller spelled it, not as the export FAKETEXT.
    EXPECT_EQ(host.Registrations()[1].procedure, "faketext");
}

TEST_F(ModuleTest, RegistrationsTheHostCannotHonourGiveValueError) {
    // Each row has one thing wrong. In a type text the first letter is the result and the rest are
    // arguments, so "RRRRRR" asks for five arguments and "RJ" for one of type J.
    struct {
        const char* what;
        std::string procedure, typeText, functionText, dll;
    } cases[] = {
        {"no such export", "FakeNothing", "R", "A", ""},
        {"a data export is no procedure", "FakeFreeCalls", "R", "B", ""},
        {"a name one letter short", "FakeTex", "R", "C", ""},
        {"argument types the host does not pass", "FakeRef", "RJ", "D", ""},
        {"more arguments than the host passes", "FakeArgs", "RRRRRR", "E", ""},
        {"no type text", "FakeText", "", "F", ""},
        {"no function text", "FakeText", "R", "", ""},
        {"another library", "FakeText", "R", "G", "/elsewhere/fake_addin.xll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Register(c.procedure, c.typeText, c.functionText, c.dll), Value::Error(xlerrValue));
        // The row without a function text has no name to look up.
        if (!c.functionText.empty()) {
            EXPECT_FALSE(host.IsRegistered(c.functionText));
        }
    }
    EXPECT_EQ(host.Registrations().size(), std::size(cases)) << "refusals are recorded too, with id 0";
    EXPECT_TRUE(std::all_of(host.Registrations().begin(), host.Registrations().end(),
                            [](const auto& r) { return r.id == 0; }));
    // A refusal is answered with an error value, which leaves no text to hand back.
    EXPECT_EQ(host.TextsOutstanding(), 0u);
}

TEST_F(ModuleTest, SetNameRemovesTheNameOnly) {
    ASSERT_EQ(Register("FakeText", "R", "FakeText").kind, Value::Kind::Num);
    // Given a name and no value, xlfSetName deletes the name. The case differs from the registered
    // "FakeText" on purpose.
    Record name(Value::Text("FAKETEXT"));
    XLOPER result;
    EXPECT_EQ(XlCallList(xlfSetName, &result, 1, name.ptr()), xlretSuccess);
    EXPECT_EQ(kv::test::ValueOf(result), Value::Boolean(true));
    EXPECT_FALSE(host.IsRegistered("FakeText"));
    EXPECT_TRUE(host.Call("FakeText", {}).IsError(xlerrName));
    EXPECT_EQ(host.Registrations().size(), 1u) << "the record of the registration stays";
}

TEST_F(ModuleTest, ATextResultIsCopiedThenFreedExactlyOnce) {
    Register("FakeText", "R", "FakeText");
    // FakeFrees answers 100 if the last record freed was the one FakeText returned, plus the
    // number of frees so far.
    Register("FakeFrees", "R", "FakeFrees");
    // XLAUTOFREE spoils the text: the value must have been taken before.
    EXPECT_EQ(host.Call("FakeText", {}), Value::Text("freed once"));
    EXPECT_EQ(host.Call("FakeFrees", {}), Value::Integer(101)) << "one XLAUTOFREE, with the returned record";
    // The call to FakeFrees above returned a plain integer record, so the count must still be 1.
    EXPECT_EQ(host.Call("FakeFrees", {}), Value::Integer(101)) << "a result without the flag is not freed";
    // The add-in writes its text anew on each call, so this again shows that the value was taken
    // before the free spoiled it.
    EXPECT_EQ(host.Call("FakeText", {}), Value::Text("freed once"));
    EXPECT_EQ(host.Call("FakeFrees", {}), Value::Integer(102));
}

TEST_F(ModuleTest, ResultsWithoutAValue) {
    Register("FakeNull", "R", "FakeNull");
    Register("FakeOddType", "R", "FakeOddType");
    EXPECT_EQ(host.Call("FakeNull", {}), Value::Error(xlerrNum)) << "no record at all";
    EXPECT_EQ(host.Call("FakeOddType", {}), Value::Error(xlerrValue)) << "a type no cell shows";
}

// FakeArgs answers the type word of each of its four records as one hex digit: 1 number, 2 text,
// 3 boolean, 5 error, 8 missing, B reference, C integer.
TEST_F(ModuleTest, ArgumentsBecomeRecordsOfTheirType) {
    // One result and four arguments, the most that FakeArgs takes.
    Register("FakeArgs", "RRRRR", "FakeArgs");
    // A digit is the position of the type's lowest set bit plus one, and an empty value gives 9.
    // Number, text, integer and reference give 1, 2, C and B, so the code is 0x12CB. Arguments
    // left out arrive as missing, digit 8. The 256-character text fails because the length byte
    // ends at 255.
    struct {
        const char* what;
        std::vector<Arg> args;
        Value expected;
    } cases[] = {
        {"number, text, integer, reference",
         {Value::Number(1), Value::Text("x"), Value::Integer(2), Arg::Ref("A1")},
         Value::Number(0x12CB)},
        {"boolean, error, missing, empty",
         {Value::Boolean(true), Value::Error(xlerrNA), Value::Missing(), Value::Nil()},
         Value::Number(0x3589)},
        {"left out: missing", {Value::Number(1)}, Value::Number(0x1888)},
        {"none at all", {}, Value::Number(0x8888)},
        {"too many",
         {Value::Number(1), Value::Number(2), Value::Number(3), Value::Number(4), Value::Number(5)},
         Value::Error(xlerrValue)},
        {"a text longer than a record holds", {Value::Text(std::string(256, 'x'))}, Value::Error(xlerrValue)},
        {"a bad reference", {Arg::Ref("A0")}, Value::Error(xlerrRef)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host.Call("FakeArgs", c.args), c.expected);
    }
}

TEST_F(ModuleTest, AReferenceArgumentCarriesRowAndColumn) {
    Register("FakeRef", "RR", "FakeRef");
    // FakeRef answers row * 100 + column, both counted from 0: C5 is row 4, column 2, so 402. It
    // answers -1 if the record is not a reference.
    EXPECT_EQ(host.Call("FakeRef", {Arg::Ref("$C$5")}), Value::Integer(402));
    EXPECT_EQ(host.Call("FakeRef", {Arg::Ref("a1")}), Value::Integer(0));
    EXPECT_EQ(host.Call("FakeRef", {Value::Text("C5")}), Value::Integer(-1)) << "a text is no reference";
}

TEST_F(ModuleTest, UnloadForgetsTheNamesAndAReloadStartsFresh) {
    Register("FakeOpens", "R", "FakeOpens");
    // Each Open runs XLAUTOOPEN, which adds one to a static counter inside the module.
    host.Open();
    host.Open();
    EXPECT_EQ(host.Call("FakeOpens", {}), Value::Integer(2));
    host.Unload();
    EXPECT_FALSE(host.Loaded());
    EXPECT_TRUE(host.Exports().empty());
    EXPECT_EQ(host.AddinPath(), "");
    EXPECT_FALSE(host.IsRegistered("FakeOpens")) << "its code is gone";
    // RTLD_NOLOAD gives a handle only for a module that is still resident, so null shows that the
    // last reference was dropped and the code unmapped.
    EXPECT_EQ(dlopen(FAKE_ADDIN, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module is really unmapped";

    std::string error;
    ASSERT_TRUE(host.Load(FAKE_ADDIN, &error)) << error;
    Register("FakeOpens", "R", "FakeOpens");
    host.Open();
    // The counter starts at 0 in a new mapping, so one Open gives 1; a module that had stayed
    // would answer 3.
    EXPECT_EQ(host.Call("FakeOpens", {}), Value::Integer(1)) << "static state of the old load carried over";
    EXPECT_EQ(host.Report(), std::vector<std::string>{});
}

TEST(ModuleLoadTest, LoadFailuresSayWhy) {
    Host host;
    std::string error;
    EXPECT_FALSE(host.Load("/nonexistent/korvane.xll", &error));
    EXPECT_NE(error.find("/nonexistent/korvane.xll"), std::string::npos) << error;
    EXPECT_FALSE(host.Loaded());

    error.clear();
    // A library that does exist but lacks the XLAUTOOPEN entry point. The host must name what it
    // missed and back out completely, with no exports left behind.
    const std::string notAnAddin = std::string(KORVANE_BUILD_DIR) + "/libxlcall.so";
    EXPECT_FALSE(host.Load(notAnAddin, &error));
    EXPECT_NE(error.find("XLAUTOOPEN"), std::string::npos) << error;
    EXPECT_FALSE(host.Loaded());
    EXPECT_TRUE(host.Exports().empty());

    // The same Host must still be usable after two failed loads.
    ASSERT_TRUE(host.Load(FAKE_ADDIN, &error)) << error;
    error.clear();
    EXPECT_FALSE(host.Load(FAKE_ADDIN, &error)) << "one add-in at a time";
    EXPECT_FALSE(error.empty());
    // The refused second load must leave the first module in place.
    EXPECT_TRUE(host.Loaded());
}

TEST(ModuleLoadTest, AModuleThatStaysInMemoryIsReported) {
    Host host;
    std::string error;
    ASSERT_TRUE(host.Load(FAKE_ADDIN_NODELETE, &error)) << error;
    host.Open();
    host.Unload();
    // The report is read after Unload, since that is when a module can be seen to have stayed.
    auto report = host.Report();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].find("stayed in memory"), std::string::npos) << report[0];
}

}  // namespace
