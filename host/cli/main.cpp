// xlsheet: the spreadsheet host as a command. It loads the add-in, opens it as a spreadsheet does,
// calculates a sheet (or a console, or a log), closes and unloads it, and checks the host's ledger.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/cli/console.h"
#include "host/cli/format.h"
#include "host/cli/lint.h"
#include "host/cli/logging.h"
#include "host/cli/options.h"
#include "host/cli/portlist.h"
#include "host/cli/report.h"
#include "host/cli/session.h"
#include "host/host.h"
#include "host/sheet.h"
#include "platform/comm.h"
#include "platform/comm/backend.h"
#include "platform/memory.h"
#include "platform/user.h"

namespace kv::cli {

volatile std::sig_atomic_t interrupted = 0;

namespace {

constexpr const char* kVersion = "0.1.0";

constexpr int kExitOk = 0;
constexpr int kExitLoad = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLedger = 3;
constexpr int kExitInterrupted = 130;

// A test clock whose waits move it forward instead of sleeping: a log paced every second runs
// through its rows at once, and the times it writes are exact.
class JumpingClock : public kv::ManualClock {
public:
    using ManualClock::ManualClock;
    void Idle(uint32_t microseconds) override { Advance(std::max<uint32_t>(1, (microseconds + 999) / 1000)); }
};

// The pipe the handler writes to: a byte per signal, never blocking (a full pipe already says it).
int interruptPipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
    interrupted = 1;
    if (interruptPipe[1] >= 0) {
        int saved = errno;
        char byte = 1;
        ssize_t ignored = write(interruptPipe[1], &byte, 1);
        (void)ignored;
        errno = saved;
    }
}

}  // namespace

int InterruptFd() { return interruptPipe[0]; }

void ClearInterrupt() {
    char drain[64];
    while (interruptPipe[0] >= 0 && read(interruptPipe[0], drain, sizeof drain) > 0) {
    }
    interrupted = 0;
}

void CatchInterrupts(bool breakReads) {
    if (interruptPipe[0] < 0 && pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) interruptPipe[0] = interruptPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = breakReads ? 0 : SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

// Says what went wrong and gives the exit status for it.
int Fail(const std::string& message, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "xlsheet: %s\n", message.c_str());
    return status;
}

int UsageError(const std::string& message) {
    Fail(message, kExitUsage);
    std::fprintf(stderr, "Try 'xlsheet --help'.\n");
    return kExitUsage;
}

// The width of the terminal on standard output; 80 where it tells none (a terminal whose size was
// never set says 0).
std::size_t TerminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string DefaultAddin() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "korvane.xll";
    return (self.parent_path() / "korvane.xll").string();
}

// The whole of a descriptor's content; false with errno set when it cannot be read (a directory
// given as the sheet, or on standard input, fails here with EISDIR).
bool ReadAll(int fd, std::string* text) {
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text->append(chunk, static_cast<std::size_t>(got));
    }
}

std::string JsonText(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

int ListPortsCommand(const Options& options) {
    PortSources sources;
    sources.root = options.testRoot;
    for (const auto& [name, device] : options.ports) kv::comm::MapDevice(name, device);
    std::vector<std::string> names;
    for (int i = 1; i <= 9; ++i) names.push_back("COM" + std::to_string(i));
    for (const auto& [name, device] : options.ports) {
        bool seen = false;
        for (const std::string& n : names) seen = seen || strcasecmp(n.c_str(), name.c_str()) == 0;
        if (!seen) names.push_back(name);
    }
    for (const std::string& name : names) sources.names.emplace_back(name, kv::comm::ResolveDevice(name));

    for (const PortEntry& port : ListPorts(sources)) {
        std::string out;
        if (options.json) {
            out = "{\"port\":" + JsonString(port.name) + ",\"kind\":\"" + (port.builtin ? "loopback" : "serial") + "\"";
            auto list = [](const std::vector<std::string>& items) {
                std::string s = "[";
                for (const std::string& item : items) s += (s.size() > 1 ? "," : "") + JsonString(item);
                return s + "]";
            };
            if (!port.builtin) {
                out += ",\"by_id\":" + list(port.byId) + ",\"vid\":" + JsonText(port.vid) +
                       ",\"pid\":" + JsonText(port.pid) + ",\"serial\":" + JsonText(port.serial) +
                       ",\"manufacturer\":" + JsonText(port.manufacturer) + ",\"product\":" + JsonText(port.product) +
                       ",\"interface\":" + JsonText(port.interface) + ",\"location\":" + JsonText(port.location) +
                       ",\"driver\":" + JsonText(port.driver) + ",\"held_by\":[";
                for (std::size_t i = 0; i < port.holders.size(); ++i)
                    out += std::string(i ? "," : "") + "{\"pid\":" + std::to_string(port.holders[i].pid) +
                           ",\"command\":" + JsonText(port.holders[i].command) + "}";
                out += "]";
            }
            out += ",\"names\":" + list(port.names) + "}\n";
        } else {
            // Device texts come from the hardware (a USB product string is whatever the device
            // says), so every one is made safe for the terminal.
            std::string openedBy;
            for (const std::string& n : port.names) openedBy += (openedBy.empty() ? "" : ", ") + Visible(n);
            out = Visible(port.name);
            if (port.builtin) {
                out += "  (built-in loopback" + (openedBy.empty() ? std::string() : "; opened by " + openedBy) + ")\n";
            } else {
                auto field = [&out](const char* label, const std::string& value) {
                    if (!value.empty()) out += std::string("    ") + label + ": " + Visible(value) + "\n";
                };
                out += "\n";
                field("opened by", openedBy);
                for (const std::string& link : port.byId) field("by-id", link);
                if (!port.vid.empty() || !port.pid.empty()) field("usb", port.vid + ":" + port.pid);
                field("serial", port.serial);
                field("manufacturer", port.manufacturer);
                field("product", port.product);
                field("interface", port.interface);
                field("location", port.location);
                field("driver", port.driver);
                std::string holders;
                for (const PortHolder& h : port.holders)
                    holders += (holders.empty() ? "" : ", ") + std::to_string(h.pid) +
                               (h.command.empty() ? "" : " (" + h.command + ")");
                field("held by", holders.empty() ? "no other process" : holders);
            }
        }
        std::fputs(out.c_str(), stdout);
    }
    return kExitOk;
}

void ListFunctions(kv::host::Host& host, const Options& options) {
    kv::host::Value name = host.ManagerInfo(kv::host::Value::Number(1));
    const auto& registrations = host.Registrations();
    if (options.json) {
        std::printf("{\"addin\":%s}\n",
                    name.kind == kv::host::Value::Kind::Str ? JsonString(name.str).c_str() : "null");
        for (const kv::host::Registration& r : registrations)
            std::printf("{\"function\":%s,\"arguments\":%s,\"category\":%s,\"procedure\":%s,\"type\":%s}\n",
                        JsonString(r.functionText).c_str(), JsonString(r.argumentText).c_str(),
                        JsonString(r.category).c_str(), JsonString(r.procedure).c_str(),
                        JsonString(r.typeText).c_str());
        return;
    }
    std::printf("%s\n\n", name.kind == kv::host::Value::Kind::Str ? Visible(name.str).c_str()
                                                                    : "(the add-in gives no name)");
    std::vector<std::vector<std::string>> rows{{"FUNCTION", "ARGUMENTS", "CATEGORY", "PROCEDURE", "TYPE"}};
    for (const kv::host::Registration& r : registrations)
        rows.push_back({Visible(r.functionText), Visible(r.argumentText), Visible(r.category),
                        Visible(r.procedure), Visible(r.typeText)});
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// At exit: what the host handed out and never got back, memory blocks never freed, ports left open.
// Returns whether the ledger was clean.
bool CheckLedger(const std::vector<std::string>& report, Reporter& reporter, bool quiet) {
    bool clean = report.empty();
    for (const std::string& problem : report) reporter.Note("xlsheet: ledger: " + problem);
    std::size_t blocks = kv::memory::BlocksOutstanding();
    if (blocks != 0) {
        clean = false;
        reporter.Note("xlsheet: ledger: " + std::to_string(blocks) + " memory block" +
                      (blocks == 1 ? " was" : "s were") + " never freed");
    }
    std::vector<int16_t> open = kv::comm::OpenPorts();
    if (!open.empty() && quiet) {
        kv::comm::CloseAll();
    } else if (!open.empty()) {
        std::string ids;
        for (int16_t id : open) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        reporter.Note("xlsheet: the sheet left port" + std::string(open.size() == 1 ? " " : "s ") + ids +
                      " open; closed at exit");
        kv::comm::CloseAll();
    }
    return clean;
}

int Run(const std::vector<std::string>& args) {
    std::string error;
    std::optional<Options> parsed = ParseOptions(args, &error);
    if (!parsed) return UsageError(error);
    const Options& options = *parsed;
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("xlsheet %s (Korvane)\n", kVersion);
        return kExitOk;
    }
    if (options.listPorts) return ListPortsCommand(options);

    CatchInterrupts(false);
    for (const auto& [name, device] : options.ports) kv::comm::MapDevice(name, device);
    if (options.testClock)
        kv::SetClock(std::make_shared<JumpingClock>(options.testClock->first, options.testClock->second));

    bool terminal = isatty(STDIN_FILENO) == 1;
    bool console = !options.listFunctions && !options.sheet && terminal;

    // The sheet is read and checked before the add-in is loaded: a sheet with a mistake opens no port.
    std::optional<kv::host::Sheet> sheet;
    if (!options.listFunctions && !console) {
        std::string text;
        std::string file = options.sheet.value_or("-");
        std::string shownName = file == "-" ? "<stdin>" : file;
        if (file == "-") {
            if (!ReadAll(STDIN_FILENO, &text))
                return Fail(std::string("cannot read the sheet from standard input: ") + std::strerror(errno),
                            kExitUsage);
        } else {
            int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            bool whole = fd >= 0 && ReadAll(fd, &text);
            int readError = errno;
            if (fd >= 0) close(fd);
            if (!whole) return Fail("cannot read the sheet " + file + ": " + std::strerror(readError), kExitUsage);
        }
        kv::host::SheetError sheetError;
        sheet = kv::host::Sheet::Parse(text, shownName, &sheetError);
        if (!sheet) return Fail(sheetError.What(), kExitUsage);
        for (const std::string& ref : options.logCells) {
            const kv::host::SheetCell* cell = sheet->Find(ref);
            if (cell == nullptr || !cell->formula)
                return UsageError(ref + " is not a formula cell of the sheet: only formulas can be logged");
        }
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> csvFile(nullptr, std::fclose);
    if (!options.csv.empty()) {
        csvFile.reset(std::fopen(options.csv.c_str(), "wb"));
        if (!csvFile) return Fail("cannot write the log " + options.csv + ": " + std::strerror(errno), kExitLoad);
    }

    // Boxes wait for Enter only where a person can press it; a tool reading JSON never waits, and
    // neither does a log: an overnight log must not halt at the first glitch until someone comes.
    Reporter reporter(options.json, terminal && !options.json && !options.everyMs);
    // A person reading a sheet's cells at a terminal sees which formula gave each value; a program
    // reading them through a pipe gets the plain lines, and the console's answers stand beside
    // the line just typed.
    if (!console && !options.json && isatty(STDOUT_FILENO) == 1) reporter.ShowFormulas(TerminalColumns());
    // Cells of the first pass would mix with a log written to standard output.
    if (options.everyMs && options.csv.empty()) reporter.QuietCells(true);

    kv::host::Host host;
    auto showBox = [&reporter](uint16_t owner, const std::string& caption, const std::string& text,
                               uint16_t style) { reporter.Box(owner, caption, text, style); };
    host.SetBoxPresenter(showBox);
    kv::SetDefaultPresenter([showBox](const kv::Box& box) { showBox(box.owner, box.caption, box.text, box.style); });
    host.SetAlertPresenter([&reporter](const kv::host::Alert& alert) { reporter.Alert(alert); });

    std::string addin = options.addin.empty() ? DefaultAddin() : options.addin;
    if (!host.Load(addin, &error)) {
        kv::SetDefaultPresenter(nullptr);
        return Fail("cannot load the add-in " + addin + ": " + error, kExitLoad);
    }
    host.Open();
    if (options.add) host.Add();
    reporter.Quiet(options.quiet);
    // Told once, before the first cell: the names the add-in registered are known now.
    if (sheet) {
        for (const std::string& warning : SheetWarnings(*sheet, options.sheet.value_or("-") == "-" ? "<stdin>" : *options.sheet, host))
            reporter.Advise(warning);
    }

    int status = kExitOk;
    if (options.listFunctions) {
        ListFunctions(host, options);
    } else if (console) {
        RunConsole(host, reporter);
    } else if (options.everyMs) {
        LogPlan plan;
        plan.everyMs = *options.everyMs;
        plan.count = options.count;
        plan.out = csvFile ? csvFile.get() : stdout;
        plan.cells = sheet->Dependents(options.logCells);
        LogResult result = RunLog(*sheet, host, reporter, plan);
        switch (result.end) {
        case LogEnd::Done:
        case LogEnd::Interrupted:
            break;
        case LogEnd::FirstPassInterrupted:
            status = kExitInterrupted;
            break;
        case LogEnd::WriteFailed:
            // A reader that went away is the end of the log, not a failure of it.
            if (result.error != EPIPE)
                status = Fail("cannot write the log" + (options.csv.empty() ? std::string() : " " + options.csv) +
                                  ": " + std::strerror(result.error),
                              kExitLoad);
            break;
        }
    } else {
        kv::host::Calculation calculation(*sheet, host);
        bool done = calculation.RunAll(
            [&reporter](const kv::host::SheetCell& cell, const kv::host::Value& value) {
                reporter.Cell(cell.ref, value, cell.content);
            },
            Interrupted);
        if (!done) status = kExitInterrupted;
    }
    if (status == kExitInterrupted) reporter.Note("xlsheet: interrupted");

    if (options.remove) host.Remove();
    host.Close();
    std::vector<std::string> report = host.Report();
    host.Unload();
    if (csvFile) csvFile.reset();
    bool clean = CheckLedger(report, reporter, options.quiet);
    kv::SetDefaultPresenter(nullptr);
    if (!clean && options.strict && status == kExitOk) status = kExitLedger;
    return status;
}

}  // namespace
}  // namespace kv::cli

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kv::cli::Run(args);
}
