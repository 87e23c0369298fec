// xlsheet: the spreadsheet host as a command. It loads the add-in, opens it as a spreadsheet does,
// calculates a sheet (or a console, or a log), closes and unloads it, and checks the host's ledger.
#include <fcntl.h>
#include <sys/stat.h>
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

#include "cli/callnotes.h"
#include "cli/capture.h"
#include "cli/capture_directives.h"
#include "cli/console.h"
#include "cli/dblog.h"
#include "cli/cutclock.h"
#include "cli/lint.h"
#include "cli/logging.h"
#include "cli/options.h"
#include "cli/portlist.h"
#include "cli/replug.h"
#include "cli/report.h"
#include "cli/session.h"
#include "cli/sheet.h"
#include "cli/signals.h"
#include "host/format.h"
#include "host/functionhelp.h"
#include "host/host.h"
#include "host/portmap.h"
#include "host/session_end.h"
#include "platform/comm.h"
#include "platform/comm/backend.h"
#include "platform/user.h"

namespace kv::cli {

namespace {

constexpr const char* kVersion = "0.1.0";

constexpr int kExitOk = 0;
constexpr int kExitLoad = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLedger = 3;
constexpr int kExitDeadPort = 4;  // a log's last row held only error values; a capture lost every port
constexpr int kExitSpooled = 5;   // rows of a --db log are still in its spool: the database never took them

// A test clock whose waits move it forward instead of sleeping: a log paced every second runs
// through its rows at once, and the times it writes are exact.
class JumpingClock : public kv::ManualClock {
public:
    using ManualClock::ManualClock;
    void Idle(uint32_t microseconds) override { Advance(std::max<uint32_t>(1, (microseconds + 999) / 1000)); }
    void Waited(uint32_t microseconds) override { Idle(microseconds); }
};

}  // namespace

namespace {

// Says what went wrong and gives the exit status for it. The message may hold a name from the
// command line or the sheet: its control bytes are shown escaped.
int Fail(const std::string& message, int status) {
    std::fflush(stdout);
    std::fprintf(stderr, "xlsheet: %s\n", kv::host::Visible(message, true).c_str());
    return status;
}

int UsageError(const std::string& message) {
    Fail(message, kExitUsage);
    std::fprintf(stderr, "Try 'xlsheet --help'.\n");
    return kExitUsage;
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

std::string JsonText(const std::string& text) { return text.empty() ? "null" : kv::host::JsonString(text); }

// `map`: the environment's port map, then --port.
int ListPortsCommand(const Options& options, const std::vector<kv::host::PortMapping>& map) {
    PortSources sources;
    sources.root = options.testRoot;
    kv::host::ApplyPortMap(map);
    std::vector<std::string> names;
    for (int i = 1; i <= 9; ++i) names.push_back("COM" + std::to_string(i));
    for (const auto& [name, device] : map) {
        bool seen = false;
        for (const std::string& n : names) seen = seen || strcasecmp(n.c_str(), name.c_str()) == 0;
        if (!seen) names.push_back(name);
    }
    for (const std::string& name : names) sources.names.emplace_back(name, kv::comm::ResolveDevice(name));
    for (const auto& [name, device] : map) sources.mapped.emplace_back(name, kv::comm::ResolveDevice(name));

    for (const PortEntry& port : ListPorts(sources)) {
        std::string out;
        if (options.json) {
            bool other = port.missing || !port.what.empty();
            out = "{\"port\":" + kv::host::JsonString(port.name) + ",\"kind\":\"" +
                  (port.builtin             ? "loopback"
                   : !port.network.empty() ? "network"
                   : port.missing          ? "missing"
                   : other                 ? "other"
                                           : "serial") +
                  "\"";
            if (!port.network.empty()) out += ",\"protocol\":" + kv::host::JsonString(port.network);
            if (!port.what.empty()) out += ",\"device\":" + kv::host::JsonString(port.what);
            if (!port.console.empty()) out += ",\"console\":" + kv::host::JsonString(port.console);
            auto list = [](const std::vector<std::string>& items) {
                std::string s = "[";
                for (const std::string& item : items) s += (s.size() > 1 ? "," : "") + kv::host::JsonString(item);
                return s + "]";
            };
            if (!port.builtin && port.network.empty() && !other) {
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
            for (const std::string& n : port.names) openedBy += (openedBy.empty() ? "" : ", ") + kv::host::Visible(n);
            out = kv::host::Visible(port.name);
            if (port.builtin) {
                out += "  (built-in loopback" + (openedBy.empty() ? std::string() : "; opened by " + openedBy) + ")\n";
            } else if (!port.network.empty()) {
                out += "  (network, " + port.network + (openedBy.empty() ? std::string() : "; opened by " + openedBy) +
                       ")\n";
            } else if (port.missing || !port.what.empty()) {
                out += "  (" + (port.missing ? std::string("does not exist") : kv::host::Visible(port.what)) +
                       (port.console.empty() ? std::string() : "; the kernel's console " + kv::host::Visible(port.console) + ", refused") +
                       (openedBy.empty() ? std::string() : "; opened by " + openedBy) + ")\n";
            } else {
                auto field = [&out](const char* label, const std::string& value) {
                    if (!value.empty()) out += std::string("    ") + label + ": " + kv::host::Visible(value) + "\n";
                };
                out += "\n";
                if (!port.console.empty())
                    field("kernel console", port.console + " (refused: the system writes its messages there)");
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
                    name.kind == kv::host::Value::Kind::Str ? kv::host::JsonString(name.str).c_str() : "null");
        for (const kv::host::Registration& r : registrations)
            std::printf("{\"function\":%s,\"arguments\":%s,\"category\":%s,\"procedure\":%s,\"type\":%s}\n",
                        kv::host::JsonString(r.functionText).c_str(), kv::host::JsonString(r.argumentText).c_str(),
                        kv::host::JsonString(r.category).c_str(), kv::host::JsonString(r.procedure).c_str(),
                        kv::host::JsonString(r.typeText).c_str());
        return;
    }
    std::printf("%s\n\n", name.kind == kv::host::Value::Kind::Str ? kv::host::Visible(name.str).c_str()
                                                                    : "(the add-in gives no name)");
    std::vector<std::vector<std::string>> rows{{"FUNCTION", "ARGUMENTS", "CATEGORY", "PROCEDURE", "TYPE"}};
    for (const kv::host::Registration& r : registrations)
        rows.push_back({kv::host::Visible(r.functionText), kv::host::Visible(r.argumentText), kv::host::Visible(r.category),
                        kv::host::Visible(r.procedure), kv::host::Visible(r.typeText)});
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

// The log file before it is opened: never the sheet itself (whatever path names it, standard input
// included); one that already has rows is replaced only with --overwrite, and with --append goes on
// only under the same header (a log run again by the same command must not lose last night's rows).
// kExitOk with *header telling whether the log starts with its header; otherwise the exit status and
// why.
int CheckLogFile(const Options& options, const std::string& wantedHeader, bool* header, std::string* problem) {
    *header = true;
    struct stat log {};
    if (stat(options.csv.c_str(), &log) != 0) return kExitOk;  // a new file
    struct stat source {};
    std::string file = options.sheet.value_or("-");
    bool haveSource = file == "-" ? fstat(STDIN_FILENO, &source) == 0 : stat(file.c_str(), &source) == 0;
    if (haveSource && S_ISREG(log.st_mode) && log.st_dev == source.st_dev && log.st_ino == source.st_ino) {
        *problem = "the log " + options.csv + " is the sheet itself: give the log a file of its own";
        return kExitUsage;
    }
    if (options.overwrite || !S_ISREG(log.st_mode) || log.st_size == 0) return kExitOk;
    if (!options.append) {
        *problem = "the log " + options.csv + " holds rows already: give --append to go on after them, or "
                   "--overwrite to start it afresh";
        return kExitUsage;
    }
    std::FILE* existing = std::fopen(options.csv.c_str(), "rb");
    if (existing == nullptr) return kExitOk;  // the open for writing says why
    std::string first;
    for (int c; (c = std::fgetc(existing)) != EOF && c != '\n';) first.push_back(static_cast<char>(c));
    std::fclose(existing);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first != wantedHeader) {
        *problem = "cannot append to the log " + options.csv + ": its columns are " + first + ", not " + wantedHeader;
        return kExitUsage;
    }
    *header = false;
    return kExitOk;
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
    // The environment's port map first, --port over it.
    std::optional<std::vector<kv::host::PortMapping>> portMap = kv::host::PortMapFromEnvironment(&error);
    if (!portMap) return Fail(error, kExitUsage);
    for (const auto& [name, device] : options.ports) portMap->push_back({name, device});
    if (options.listPorts) return ListPortsCommand(options, *portMap);

    kv::host::ApplyPortMap(*portMap);
    if (options.testClock)
        kv::SetClock(std::make_shared<JumpingClock>(options.testClock->first, options.testClock->second));

    bool terminal = isatty(STDIN_FILENO) == 1;
    bool console = !options.listFunctions && !options.checkHelp && !options.sheet && terminal;

    // The sheet is read and checked before the add-in is loaded: a sheet with a mistake opens no port.
    std::optional<kv::cli::Sheet> sheet;
    if (!options.listFunctions && !options.checkHelp && !console) {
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
        kv::cli::SheetError sheetError;
        sheet = kv::cli::Sheet::Parse(text, shownName, &sheetError);
        if (!sheet) return Fail(sheetError.What(), kExitUsage);
        for (const std::string& ref : options.logCells) {
            const kv::cli::SheetCell* cell = sheet->Find(ref);
            if (cell == nullptr || !cell->formula)
                return UsageError(ref + " is not a formula cell of the sheet: only formulas can be logged");
            if (options.capture && !IsOpenModeCell(*cell))
                return UsageError(ref + " is not an OpenMode cell: a capture reads the ports that OpenMode cells open");
            if (!options.capture && IsOpenModeCell(*cell))
                return UsageError(ref + " is an OpenMode cell, which a log calculates once: its port stays open for "
                                        "the whole log. Name the cells that read the port instead (such as =ReadComLine(" +
                                  ref + ", 80)); each pass calculates again the cells they refer to, but not " + ref);
        }
    }

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> csvFile(nullptr, std::fclose);
    std::vector<std::size_t> logCells;
    std::vector<std::size_t> logSources;
    std::vector<std::string> logColumns;
    LogClock logClock{options.localTime, UnixNowMs()};
    bool logHeader = true;
    if (options.everyMs || options.capture) {
        if (options.capture) {
            for (const std::string& ref : options.logCells)
                logCells.push_back(static_cast<std::size_t>(sheet->Find(ref) - sheet->Cells().data()));
        } else {
            logCells = sheet->Dependents(options.logCells);
            logSources = LogSources(*sheet, options.logCells);
        }
        logColumns = LogColumns(*sheet, logCells, options.columnNames);
        if (options.capture) logColumns.push_back(kCaptureNoteColumn);
        if (options.directives) logColumns.push_back(kDirectiveRowColumn);
    }
    // The database's table is made or checked before the log file is touched and the add-in loaded:
    // a table of other columns refuses the log, as --append refuses a file of another header.
    std::unique_ptr<DbLog> dbLog;
    Reporter* dbReporter = nullptr;  // the notes of the database go there once it is made
    std::vector<std::string> dbNotes;
    if (!options.db.empty()) {
        DbSetup setup;
        setup.url = options.db;
        setup.table = options.table;
        setup.station = options.station;
        setup.spool = options.spool;
        setup.sheetPath = options.sheet.value_or("-");
        setup.capture = options.capture;
        setup.fields = options.fields.has_value();
        setup.spoolPages = options.testSpoolPages;
        std::string problem;
        dbLog = DbLog::Make(setup, *sheet, logCells, logColumns, logClock, &problem);
        if (!dbLog) return UsageError(problem);
        bool refused = false;
        auto notes = [&dbReporter, &dbNotes](const std::string& note) {
            if (dbReporter != nullptr) dbReporter->Advise(note);
            else dbNotes.push_back(note);
        };
        if (!dbLog->Start(notes, &problem, &refused)) return Fail(problem, refused ? kExitUsage : kExitLoad);
    }
    if (!options.csv.empty()) {
        std::string problem;
        int refused = CheckLogFile(options, LogHeader(logColumns, logClock), &logHeader, &problem);
        if (refused != kExitOk) return Fail(problem, refused);
        csvFile.reset(std::fopen(options.csv.c_str(), logHeader ? "wb" : "ab"));
        if (!csvFile) return Fail("cannot write the log " + options.csv + ": " + std::strerror(errno), kExitLoad);
    }

    // Boxes wait for Enter only where a person can press it; a tool reading JSON never waits, and
    // neither does a log: an overnight log must not halt at the first glitch until someone comes.
    bool logging = options.everyMs || options.capture;
    Reporter reporter(options.json, terminal && !options.json && !logging);
    // A person reading a sheet's cells at a terminal sees which formula gave each value; a program
    // reading them through a pipe gets the plain lines, and the console's answers stand beside
    // the line just typed.
    if (!console && !options.json && isatty(STDOUT_FILENO) == 1) reporter.ShowFormulas(TerminalColumns());
    // Cells of the first pass would mix with a log written to standard output.
    if (logging && options.csv.empty() && options.db.empty()) reporter.QuietCells(true);
    std::optional<Window> window;
    if (options.window != 0 && isatty(STDOUT_FILENO) != 1)
        reporter.Advise("--window: standard output is no terminal, so no rows are shown there");
    else if (options.window != 0) {
        window.emplace(stdout, options.window, TerminalColumns());
        reporter.Beside(&*window);
        reporter.QuietCells(true);  // the window is what standard output shows
    }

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
    dbReporter = &reporter;
    for (const std::string& note : dbNotes) reporter.Advise(note);
    // Told once, before the first cell: the names the add-in registered are known now.
    if (sheet) {
        for (const std::string& warning : SheetWarnings(*sheet, options.sheet.value_or("-") == "-" ? "<stdin>" : *options.sheet, host))
            reporter.Advise(warning);
    }

    int status = kExitOk;
    if (options.checkHelp) {
        std::vector<std::string> missing =
            kv::host::MissingHelp(kv::host::ParseFunctionHelp(kv::host::EmbeddedFunctionHelp()), host.Registrations());
        if (!missing.empty()) {
            std::string list;
            for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
            reporter.Note("xlsheet: host/functions.tsv has no line for " + list +
                          ": give each registered function and argument its line");
            status = kExitLoad;
        }
    } else if (options.listFunctions) {
        ListFunctions(host, options);
    } else if (console) {
        InstallCutClock();
        RunConsole(host, reporter);
    } else if (logging) {
        RowsPlan rows;
        rows.count = options.count;
        rows.out = csvFile ? csvFile.get() : options.db.empty() ? stdout : nullptr;
        rows.store = dbLog.get();
        rows.cells = logCells;
        rows.columns = logColumns;
        rows.clock = logClock;
        rows.header = logHeader;
        rows.window = window ? &*window : nullptr;
        LogResult result;
        if (options.capture) {
            CapturePlan plan;
            static_cast<RowsPlan&>(plan) = rows;
            plan.fields = options.fields;
            if (options.ask) plan.ask = AskPlan{*options.ask, *options.everyMs};
            plan.directives = options.directives;
            result = RunCapture(*sheet, host, reporter, plan);
        } else {
            LogPlan plan;
            static_cast<RowsPlan&>(plan) = rows;
            plan.everyMs = *options.everyMs;
            plan.sources = logSources;
            result = RunLog(*sheet, host, reporter, plan);
        }
        switch (result.end) {
        case LogEnd::Done:
        case LogEnd::Interrupted:
            if (result.lastRowAllErrors) {
                reporter.Note(options.capture ? "xlsheet: the capture ended with no port left (exit status 4)"
                                              : "xlsheet: the last row held only error values (exit status 4)");
                status = kExitDeadPort;
            }
            break;
        case LogEnd::PassInterrupted:
            status = 128 + signals::Pending();
            break;
        case LogEnd::WriteFailed:
            // The database refused rows, or the spool could not keep them; or the fields' columns,
            // known from the first lines, are not the table's.
            if (dbLog && !dbLog->Why().empty()) status = Fail(dbLog->Why(), dbLog->Refused() ? kExitUsage : kExitLoad);
            // A reader that went away is the end of the log, not a failure of it.
            else if (result.error != EPIPE)
                status = Fail("cannot write the log" + (options.csv.empty() ? std::string() : " " + options.csv) +
                                  ": " + std::strerror(result.error),
                              kExitLoad);
            break;
        }
    } else {
        kv::cli::Calculation calculation(*sheet, host);
        CallNotes callNotes;
        ReportedSteps steps(host, reporter, callNotes);
        if (!calculation.RunAll(steps.report, steps.stop)) status = 128 + signals::Pending();
    }
    if (status > 128) reporter.Note("xlsheet: interrupted");
    // However the log ended, the rows in hand go to the database, or stay in the spool.
    if (dbLog) {
        bool finished = dbLog->Finish();
        if (!finished && status == kExitOk) status = Fail(dbLog->Why(), kExitLoad);
        if (dbLog->Spooled() != 0) {
            reporter.Note("xlsheet: " + std::to_string(dbLog->Spooled()) + " rows are still in the spool " +
                          dbLog->SpoolPath() + ": the next run of this log sends them (exit status 5)");
            if (status == kExitOk || status == kExitDeadPort) status = kExitSpooled;
        }
    }

    // At exit: what the host handed out and never got back, memory blocks never freed, ports left open.
    if (options.remove) host.Remove();
    kv::host::SessionEnd end = kv::host::EndSession(host);
    if (csvFile) csvFile.reset();
    // --quiet keeps the note about the ports left open to itself; the ledger's problems are always told.
    kv::host::SessionEnd told = end;
    // A log keeps its ports open between passes by design: closing them at its end is no news.
    if (options.quiet || logging) told.portsLeftOpen.clear();
    for (const std::string& note : told.Notes("xlsheet: ")) reporter.Note(note);
    if (!end.portsLeftOpen.empty()) {
        // A close may wait a while for output that cannot leave: a signal then ends it at once.
        bool busy = signals::Begin("the close of the ports the sheet left open");
        end.ClosePorts();
        if (busy) signals::End();
    }
    reporter.DriverNotes();  // of the closes at exit
    kv::SetDefaultPresenter(nullptr);
    if (!end.Clean() && options.strict && status == kExitOk) status = kExitLedger;
    return status;
}

}  // namespace
}  // namespace kv::cli

int main(int argc, char** argv) {
    kv::cli::signals::Start();  // before any other thread: they all keep the two signals blocked
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = kv::cli::Run(args);
    kv::cli::signals::Stop();
    return status;
}
