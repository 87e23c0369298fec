// The host with the real add-in: its exports, the registrations XLAUTOOPEN makes through the host,
// calls by function text with values and references, text results handed back, and a reload that
// starts from fresh static state.
#include <dlfcn.h>

#include <algorithm>
#include <set>

#include "platform/memory.h"
#include "tests/support/fixture.h"

namespace {

using kv::host::Arg;
using kv::host::Host;
using kv::host::Value;

// The order counts as well as the spelling: the registration test compares this list by index with
// what the host recorded, so a reordered table in the add-in fails there. The mixed case is the
// function text; the exports carry the same names in capitals.
const char* const kFunctions[] = {"OpenMode",     "CloseCom",   "SendCom",    "ReadCom",    "ReadComLine",
                                  "SendFromFile", "ReadToFile", "SetEOLChar", "ComTimeOut", "FlushInQue",
                                  "FlushOutQue",  "cbInQue",    "cbOutQue"};

// The expected set is seven add-in manager entry points plus the thirteen worksheet functions of
// kFunctions in upper case. Equality of sets fails on an extra export as well as on a lacking one.
TEST(AddinExportsTest, ExactlyTheTwentyEntryPoints) {
    Host host;
    std::string error;
    ASSERT_TRUE(host.Load(KORVANE_XLL, &error)) << error;
    auto exports = host.Exports();
    // A set folds duplicates together, so the comparison below could not see a name exported
    // twice; comparing the set's size with the list's does.
    std::set<std::string> names(exports.begin(), exports.end());
    EXPECT_EQ(names.size(), exports.size()) << "no name twice";
    EXPECT_EQ(names, (std::set<std::string>{"XLAUTOOPEN",   "XLAUTOCLOSE",  "XLAUTOREGISTER",
                                            "XLAUTOADD",    "XLAUTOREMOVE", "XLADDINMANAGERINFO",
                                            "XLAUTOFREE",   "OPENMODE",     "CLOSECOM",
                                            "SENDCOM",      "READCOM",      "READCOMLINE",
                                            "SENDFROMFILE", "READTOFILE",   "SETEOLCHAR",
                                            "COMTIMEOUT",   "FLUSHINQUE",   "FLUSHOUTQUE",
                                            "CBINQUE",      "CBOUTQUE"}));
    host.Unload();
}

class HostWithAddinTest : public kv::test::AddinTest {};

// XLAUTOOPEN ran in the fixture: every row is registered under the module's own path, callable by
// its function text in any case, and the name text the host handed out came back.
TEST_F(HostWithAddinTest, OpenRegistersEveryFunctionUnderItsText) {
    const auto& regs = host.Registrations();
    // This must stop the test on a mismatch, because the loop indexes kFunctions by the position
    // of each registration.
    ASSERT_EQ(regs.size(), std::size(kFunctions));
    std::set<double> ids;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        SCOPED_TRACE(kFunctions[i]);
        EXPECT_EQ(regs[i].functionText, kFunctions[i]);
        EXPECT_EQ(regs[i].procedure, kFunctions[i])
            << "the export is the upper-case form, found all the same";
        EXPECT_EQ(regs[i].dll, host.AddinPath());
        EXPECT_NE(regs[i].id, 0);
        // Ids go into a set, so after the loop its size equals the number of rows only if no two
        // rows share an id.
        ids.insert(regs[i].id);
        std::string upper = kFunctions[i];
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_TRUE(host.IsRegistered(upper));
    }
    EXPECT_EQ(ids.size(), regs.size()) << "each registration its own id";
    EXPECT_EQ(host.TextsOutstanding(), 0u);
}

TEST_F(HostWithAddinTest, AReferenceArgumentIsReadThroughTheHost) {
    // The cell is set as "B2" and referred to as "$B$2"; both spellings name the same cell, and
    // the log shows it as "ref:B2".
    host.SetCell("B2", Value::Text("LOOP1:9600,n,8,1"));
    Value port = Call("openmode", {Arg::Ref("$B$2")});
    ASSERT_EQ(port.kind, Value::Kind::Int);
    // The add-in asked the host to convert the reference record itself, not a value.
    auto coercion = std::find_if(host.Calls().begin(), host.Calls().end(),
                                 [](const auto& c) { return c.function == xlCoerce; });
    // The iterator is dereferenced next, so a lacking xlCoerce call has to end the test here.
    ASSERT_NE(coercion, host.Calls().end());
    ASSERT_FALSE(coercion->args.empty());
    EXPECT_EQ(coercion->args[0], Value::Text("ref:B2"));
    EXPECT_EQ(Call("CloseCom", {Value::Integer(port.integer)}), Value::Integer(0));
}

TEST_F(HostWithAddinTest, ATextResultIsTakenAndItsBlockFreed) {
    auto device = Device("TEST1");
    // The bytes arrive before the port is opened, and the read of 3 still delivers all of "abc".
    device->Arrive("abc");
    int16_t port = Open("TEST1:9600,n,8,1");
    EXPECT_EQ(Call("ReadCom", {Value::Integer(port), Value::Integer(3)}), Value::Text("abc"));
    EXPECT_EQ(kv::memory::BlocksOutstanding(), 0u) << "XLAUTOFREE freed the result block";
    EXPECT_EQ(Call("CloseCom", {Value::Integer(port)}), Value::Integer(0));
}

TEST_F(HostWithAddinTest, UnknownFunctionsAndCallInsThroughTheHost) {
    EXPECT_TRUE(Call("NoSuchFunction", {}).IsError(xlerrName));
    EXPECT_EQ(host.ManagerInfo(Value::Integer(1)), Value::Text("RS232 Communication"));
    // The number goes through conversion to an integer, so 1.2 selects the same entry as 1, while
    // 2 is answered with an error value.
    EXPECT_EQ(host.ManagerInfo(Value::Number(1.2)), Value::Text("RS232 Communication")) << "converted to 1";
    EXPECT_TRUE(host.ManagerInfo(Value::Integer(2)).IsError(xlerrValue));
    // The lower-case name finds the add-in's row, and the new registration is appended with the
    // row's own spelling, which is why back() is the one to inspect.
    Value id = host.Register(Value::Text("cbinque"));
    ASSERT_EQ(id.kind, Value::Kind::Num);
    EXPECT_EQ(host.Registrations().back().functionText, "cbInQue");
    EXPECT_EQ(host.Registrations().back().id, id.num);
    EXPECT_EQ(host.Add(), 1);
    EXPECT_EQ(host.Remove(), 1);
    // Add and Remove together raise exactly two alerts, so index 1 is the later one, the farewell.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].text, "Thank you for using BRENNOCK's\nKORVANE.XLL");
    EXPECT_EQ(alerts[1].type, 2);
}

TEST_F(HostWithAddinTest, CloseRemovesEveryName) {
    EXPECT_EQ(host.Close(), 1);
    for (const char* f : kFunctions) EXPECT_FALSE(host.IsRegistered(f)) << f;
    // With the names gone the call never reaches the add-in, even though the module is still
    // loaded; the host answers with the name error.
    EXPECT_TRUE(Call("OpenMode", {Value::Text("LOOP1")}).IsError(xlerrName));
    EXPECT_EQ(host.Open(), 1);
    EXPECT_TRUE(host.IsRegistered("OpenMode")) << "a second XLAUTOOPEN registers again";
}

// The add-in's settings are static state: a fresh load must begin again from the defaults.
TEST_F(HostWithAddinTest, AReloadStartsFromFreshStaticState) {
    // ComTimeOut returns the setting it replaces: the first call gives the default 2000 and stores
    // 5000, and the second gives 5000, which proves the change took hold before the reload.
    EXPECT_EQ(Call("ComTimeOut", {Value::Integer(5000)}), Value::Number(2000));
    EXPECT_EQ(Call("ComTimeOut", {Value::Integer(5000)}), Value::Number(5000));
    // Take a copy of the path now, since it is needed after Unload for the dlopen check.
    const std::string path = host.AddinPath();
    host.Close();
    host.Unload();
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is still resident. A module
    // left mapped would keep its old static data, and the check at the end would no longer test a
    // fresh load.
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the add-in is still mapped";
    std::string error;
    ASSERT_TRUE(host.Load(KORVANE_XLL, &error)) << error;
    host.Open();
    // The old value comes back as 2000, not 5000, so the setting made before the reload did not
    // survive it.
    EXPECT_EQ(Call("ComTimeOut", {Value::Integer(100)}), Value::Number(2000));
}

}  // namespace
