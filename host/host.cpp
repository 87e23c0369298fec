// The Host facade: one host per process answers the call-backs while it lives.
#include "host/host.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "host/impl.h"
#include "host/xlcall_dispatch.h"
#include "platform/memory.h"
#include "platform/user.h"

namespace kv::host {

namespace {

// With nobody to show it, a box or alert still must not vanish: stderr, framed under its caption.
void PrintFramed(const std::string& caption, const std::string& text) {
    // Built whole and written with one fputs. The loop runs while begin <= size, so an empty text
    // still gets one "| " line, and "a\n" gives "| a" followed by an empty one.
    std::string out = "+-- " + caption + " --\n";
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        out += "| " + text.substr(begin, end - begin) + "\n";
        begin = end + 1;
    }
    out += "+--\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

void PrintBox(uint16_t, const std::string& caption, const std::string& text, uint16_t) {
    PrintFramed(caption, text);
}
void PrintAlert(const Alert& alert) { PrintFramed("Alert", alert.text); }

// The context is the Impl that Install handed to XlCallSetHandler, which is how a plain function
// pointer finds its host.
int16_t Handler(void* context, int16_t function, XLOPER* result, int16_t count, XLOPER** args) {
    return static_cast<Host::Impl*>(context)->Answer(function, result, count, args);
}

// The hosts alive, newest last: the newest answers the call-backs and owns the main window, and
// when it goes the one before it takes over again. Never destroyed, for hosts that are statics.
std::vector<Host::Impl*>& Hosts() {
    static auto* hosts = new std::vector<Host::Impl*>;
    return *hosts;
}

// Points the process-wide call-back handler and the main window at one host, or clears both for
// nullptr. The lambda looks up impl->boxPresenter when a box comes, so a presenter changed later
// takes effect without installing again. Both hold a bare pointer, so ~Host must replace them
// before its Impl is freed.
void Install(Host::Impl* impl) {
    XlCallSetHandler(impl != nullptr ? &Handler : nullptr, impl);
    if (impl == nullptr) {
        kv::RegisterWindow(kMainWindow, nullptr);
        return;
    }
    kv::RegisterWindow(kMainWindow, [impl](const kv::Box& box) {
        impl->boxPresenter(box.owner, box.caption, box.text, box.style);
    });
}

// A malformed reference given to SetCell or GetCell is the caller's mistake and throws; Call
// answers #REF! for one instead.
CellRef CellOf(const std::string& name) {
    auto ref = ParseCellRef(name);
    if (!ref) throw std::invalid_argument("not a cell reference: \"" + name + "\"");
    return *ref;
}

}  // namespace

// The presenters are set before Install makes this host reachable, so a box never meets an empty
// std::function.
Host::Host() : impl_(std::make_unique<Impl>()) {
    impl_->boxPresenter = PrintBox;
    impl_->alertPresenter = PrintAlert;
    Hosts().push_back(impl_.get());
    Install(impl_.get());
}

// Unloads first, while the Impl is whole and, for the newest host, still installed. Whether it is
// the newest must be asked before the erase; an older host leaves without disturbing the one that
// answers. impl_ itself is freed after this body, when nothing installed points to it any more.
Host::~Host() {
    Unload();
    auto& hosts = Hosts();
    bool wasCurrent = !hosts.empty() && hosts.back() == impl_.get();
    std::erase(hosts, impl_.get());
    if (wasCurrent) Install(hosts.empty() ? nullptr : hosts.back());
}

bool Host::Load(const std::string& path, std::string* error) {
    std::error_code ec;
    // An empty path is caught apart, so that it is reported as such and not resolved against the
    // current directory.
    std::filesystem::path full = path.empty() ? std::filesystem::path() : std::filesystem::absolute(path, ec);
    if (path.empty() || ec) {
        if (error != nullptr) *error = "cannot load \"" + path + "\": no such file";
        return false;
    }
    // The add-in learns its file name from xlGetName, so it is the whole path, whatever the cwd.
    return impl_->module.Load(full.lexically_normal().string(), error);
}

bool Host::Loaded() const { return impl_->module.Loaded(); }

// A module need not have these four call-ins: a missing one is skipped and answers 0, the same
// integer a call-in could return itself.
int16_t Host::Open() { return impl_->module.open != nullptr ? impl_->module.open() : int16_t{0}; }
int16_t Host::Close() { return impl_->module.close != nullptr ? impl_->module.close() : int16_t{0}; }
int16_t Host::Add() { return impl_->module.add != nullptr ? impl_->module.add() : int16_t{0}; }
int16_t Host::Remove() { return impl_->module.remove != nullptr ? impl_->module.remove() : int16_t{0}; }

// #NAME? means the module lacks the call-in, #VALUE! that the value does not fit a record. The
// records live until the function returns, so the argument stays valid while the add-in runs and
// TakeResult reads the answer. ManagerInfo works the same way.
Value Host::Register(const Value& procedure) {
    if (impl_->module.registerOne == nullptr) return Value::Error(xlerrName);
    ArgRecords records;
    if (!records.Add(procedure)) return Value::Error(xlerrValue);
    return impl_->TakeResult(impl_->module.registerOne(records.Record(0)));
}

Value Host::ManagerInfo(const Value& action) {
    if (impl_->module.managerInfo == nullptr) return Value::Error(xlerrName);
    ArgRecords records;
    if (!records.Add(action)) return Value::Error(xlerrValue);
    return impl_->TakeResult(impl_->module.managerInfo(records.Record(0)));
}

// Does nothing when no module is loaded, so calling it before the destructor does is fine. A
// module that stays in memory is not an error to the caller; it is noted in problems, which
// Report() lists.
void Host::Unload() {
    if (!impl_->module.Loaded()) return;
    impl_->registry.ForgetNames();  // their code is going away
    if (!impl_->module.Unload()) {
        impl_->problems.push_back(
            impl_->module.Path() +
            " stayed in memory after unloading: a later load would see its old static state");
    }
}

std::vector<std::string> Host::Exports() const {
    std::vector<std::string> names;
    for (const auto& e : impl_->module.Exports()) names.push_back(e.name);
    return names;
}

// Checks the name, then the argument count, then each argument, and enters the add-in only when
// all have passed. With an arity of 3, one argument is padded with two missing ones, and four give
// #VALUE!.
Value Host::Call(std::string_view functionText, const std::vector<Arg>& args) {
    const Callable* f = impl_->registry.Find(functionText);
    if (f == nullptr) return Value::Error(xlerrName);
    if (args.size() > static_cast<std::size_t>(f->arity)) return Value::Error(xlerrValue);
    ArgRecords records;
    for (const Arg& arg : args) {
        // A non-empty ref wins over the value, which is then ignored. The add-in gets the
        // reference, not the cell's content.
        if (!arg.ref.empty()) {
            auto ref = ParseCellRef(arg.ref);
            if (!ref) return Value::Error(xlerrRef);
            records.AddRef(*ref);
        } else if (!records.Add(arg.value)) {
            return Value::Error(xlerrValue);  // a text longer than a record can carry
        }
    }
    // Arguments left out reach the function as missing, as a formula with fewer arguments passes them.
    while (records.Size() < static_cast<std::size_t>(f->arity)) records.Add(Value::Missing());
    return impl_->Invoke(f->procedure, records);
}

bool Host::IsRegistered(std::string_view functionText) const {
    return impl_->registry.Find(functionText) != nullptr;
}

// Storing Nil erases the entry, so a cell set to empty and one never set are the same to the map.
void Host::SetCell(const std::string& ref, Value value) {
    CellRef cell = CellOf(ref);
    if (value.kind == Value::Kind::Nil) {
        impl_->cells.erase({cell.row, cell.col});
    } else {
        impl_->cells[{cell.row, cell.col}] = std::move(value);
    }
}

Value Host::GetCell(const std::string& ref) const { return impl_->Cell(CellOf(ref)); }
void Host::ClearCells() { impl_->cells.clear(); }

uint16_t Host::Window() const { return kMainWindow; }

void Host::SetBoxPresenter(
    std::function<void(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style)>
        presenter) {
    // An empty function brings back the framed output on standard error, which also keeps the
    // window's lambda from calling an empty std::function.
    impl_->boxPresenter = presenter ? std::move(presenter) : PrintBox;
}

void Host::SetAlertPresenter(std::function<void(const Alert&)> presenter) {
    impl_->alertPresenter = presenter ? std::move(presenter) : PrintAlert;
}

// These accessors return references into the Impl, not copies: they end with the host, and the
// list of calls empties under its holder at ClearCalls.
const std::vector<Registration>& Host::Registrations() const { return impl_->registry.All(); }
const std::vector<HostCall>& Host::Calls() const { return impl_->calls; }
void Host::ClearCalls() { impl_->calls.clear(); }
void Host::RecordCalls(bool on) { impl_->recordCalls = on; }
const std::vector<Alert>& Host::Alerts() const { return impl_->alerts; }
std::string Host::AddinPath() const { return impl_->module.Loaded() ? impl_->module.Path() : std::string(); }

std::size_t Host::TextsOutstanding() const { return impl_->ledger.Outstanding(); }
std::size_t Host::BadFrees() const { return impl_->ledger.BadFrees(); }

// Joins the ledger's lines, the blocks that kv::memory still counts and the unload problems, in
// that order. No blocks add no line; one gives "1 result block never freed", two "2 result blocks
// never freed".
std::vector<std::string> Host::Report() const {
    std::vector<std::string> lines = impl_->ledger.Report();
    std::size_t blocks = kv::memory::BlocksOutstanding();
    if (blocks > 0) {
        lines.push_back(std::to_string(blocks) + (blocks == 1 ? " result block" : " result blocks") +
                        " never freed");
    }
    lines.insert(lines.end(), impl_->problems.begin(), impl_->problems.end());
    return lines;
}

}  // namespace kv::host
