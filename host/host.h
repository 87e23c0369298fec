// The spreadsheet host as a library: loads an add-in module, answers its call-backs, keeps the ledger
// of every text it hands out, and calls the add-in's call-ins and registered functions. Both front
// ends, xlsheet (cli/) and the Calc bridge (calc/), and the tests are built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/xlcall.h"

namespace kv::host {

// A value as a cell or a call holds it.
struct Value {
    enum class Kind { Nil, Num, Int, Str, Bool, Err, Missing };
    Kind kind = Kind::Nil;
    double num = 0;         // Num
    int16_t integer = 0;    // Int
    std::string str;        // Str: bytes, at most 255 of them
    bool boolean = false;   // Bool
    int16_t err = 0;        // Err: an xlerr* code

    static Value Nil() { return {}; }
    static Value Missing() { Value v; v.kind = Kind::Missing; return v; }
    static Value Number(double n) { Value v; v.kind = Kind::Num; v.num = n; return v; }
    static Value Integer(int16_t i) { Value v; v.kind = Kind::Int; v.integer = i; return v; }
    static Value Text(std::string s) { Value v; v.kind = Kind::Str; v.str = std::move(s); return v; }
    static Value Boolean(bool b) { Value v; v.kind = Kind::Bool; v.boolean = b; return v; }
    static Value Error(int16_t e) { Value v; v.kind = Kind::Err; v.err = e; return v; }

    bool IsError(int16_t e) const { return kind == Kind::Err && err == e; }
    bool operator==(const Value& other) const;
};

// "#VALUE!", "#NAME?", ... for an xlerr* code.
std::string ErrorText(int16_t err);
// The spreadsheet's general number format: at most 15 significant digits, no trailing zeros
// (123 -> "123", 0.5 -> "0.5", 1e20 -> "1E+20").
std::string FormatGeneral(double number);
// How a person reads a value: 3, 0.5, "OK" (quoted), TRUE, #VALUE!, and an empty text for Nil.
std::string Display(const Value& v);
// A value for test messages and logs: its kind, then Display's form ("Str \"OK\"", "Num 0.5").
std::ostream& operator<<(std::ostream& os, const Value& v);

// An argument of a call: a value, or a reference to a cell of the host's sheet ("A1", "$B$2"), which
// reaches the add-in as a reference record, as the spreadsheet passes arguments of type R.
struct Arg {
    Value value;
    std::string ref;  // non-empty: a reference to this cell
    Arg(Value v) : value(std::move(v)) {}  // NOLINT: a value converts to an argument
    static Arg Ref(std::string cell) { Arg a{Value::Nil()}; a.ref = std::move(cell); return a; }
};

// One xlfRegister the add-in made, its eight texts in order, and the id the host answered.
struct Registration {
    std::string dll, procedure, typeText, functionText, argumentText, macroType, category, shortcut;
    double id = 0;
};

// One call-back as the add-in made it: function number, whether a result record was given, and the
// argument records decoded (texts as their bytes, references as Value::Text("ref:A1")).
struct HostCall {
    int16_t function = 0;
    bool withResult = false;
    std::vector<Value> args;
};

struct Alert {
    std::string text;
    int16_t type = 0;
};

class Host {
public:
    Host();
    ~Host();  // unloads what is still loaded
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads the module (its start-up runs) and finds its exports. false with *error set on failure.
    bool Load(const std::string& path, std::string* error);
    bool Loaded() const;
    // The call-ins. Open/Close/Add/Remove return the call-in's integer.
    int16_t Open();    // XLAUTOOPEN
    int16_t Close();   // XLAUTOCLOSE
    int16_t Add();     // XLAUTOADD
    int16_t Remove();  // XLAUTOREMOVE
    Value Register(const Value& procedure);  // XLAUTOREGISTER with a record made from the value
    Value ManagerInfo(const Value& action);  // XLADDINMANAGERINFO
    void Unload();                           // dlclose

    // The exported names of the loaded module's dynamic symbol table (defined symbols only).
    std::vector<std::string> Exports() const;
    // Calls the function registered under `functionText` (case-insensitive) with the arguments, takes
    // the value and calls XLAUTOFREE when the result asks for it. #NAME? for an unknown function.
    Value Call(std::string_view functionText, const std::vector<Arg>& args);
    // Whether a function of that text is registered now.
    bool IsRegistered(std::string_view functionText) const;

    // The host's sheet, which references point into.
    void SetCell(const std::string& ref, Value value);
    Value GetCell(const std::string& ref) const;
    void ClearCells();

    // The host's main window: a nonzero handle whose boxes go to the presenter given here.
    uint16_t Window() const;
    void SetBoxPresenter(std::function<void(uint16_t owner, const std::string& caption,
                                            const std::string& text, uint16_t style)> presenter);
    void SetAlertPresenter(std::function<void(const Alert&)> presenter);

    const std::vector<Registration>& Registrations() const;  // in the order made, names removed or not
    // The record of call-backs, for tests: kept only while RecordCalls(true) is in force (off when the
    // host is made), so that a long run such as a log keeps no growing history.
    void RecordCalls(bool on);
    const std::vector<HostCall>& Calls() const;  // every call-back recorded since ClearCalls
    void ClearCalls();
    const std::vector<Alert>& Alerts() const;
    std::string AddinPath() const;

    // The ledger: texts the host handed out and did not get back, texts handed back twice (or never
    // handed out), text results whose XLAUTOFREE never came. Report() is empty when all is well.
    std::size_t TextsOutstanding() const;
    std::size_t BadFrees() const;
    std::vector<std::string> Report() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::host
