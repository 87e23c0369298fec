#include "cli/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <optional>
#include <string>

#include "cli/callnotes.h"
#include "cli/cutclock.h"
#include "cli/input.h"
#include "cli/lineedit.h"
#include "cli/lint.h"
#include "cli/session.h"
#include "cli/sheet.h"
#include "host/format.h"
#include "host/functionhelp.h"

namespace kv::cli {

namespace {

constexpr const char* kPrompt = "xlsheet> ";

// "B2: content" sets a cell; the reference must stand alone before the colon, so a formula that
// holds a colon in a text ("SendCom(A1,"a:b")") is still read as a formula. As in a sheet file, the
// colon is followed by one space or by nothing: "A1:=OpenMode(...)" is told, not taken.
enum class CellLine { No, Yes, Bad };
CellLine SplitCellLine(const std::string& line, std::string* ref, std::string* content) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return CellLine::No;
    std::optional<std::string> canonical = kv::cli::CanonicalRef(line.substr(0, colon));
    if (!canonical) return CellLine::No;
    *ref = *canonical;
    if (colon + 1 == line.size()) {
        content->clear();
        return CellLine::Yes;
    }
    if (line[colon + 1] != ' ') return CellLine::Bad;
    *content = line.substr(colon + 2);
    return CellLine::Yes;
}

// A signal that came while no formula was being calculated: Ctrl-C (SIGINT) throws away the line
// being typed and the console goes on, as a shell's prompt does; SIGTERM ends the console. True when
// the console goes on.
bool AnswerSignal() {
    if (signals::TakePending() != SIGINT) return false;
    // The terminal drops what it holds itself when Ctrl-C comes from the keyboard; a SIGINT sent
    // otherwise finds it still there.
    tcflush(STDIN_FILENO, TCIFLUSH);
    return true;
}

// `text` broken at blanks into lines of at most `columns` characters, each line after the first
// indented by `indent` blanks; a word longer than a line runs past it rather than be cut. Blanks at
// the start and inside a line are kept ("  ComID: ...", "Name(Args)  what it does").
std::string Wrapped(const std::string& text, std::size_t columns, std::size_t indent) {
    std::string out;
    std::string rest = text;
    std::size_t lead = 0;  // the blanks a line starts with, which are no place to break
    while (lead < rest.size() && rest[lead] == ' ') ++lead;
    while (rest.size() > columns) {
        std::size_t cut = rest.rfind(' ', columns);
        if (cut == std::string::npos || cut < lead) cut = rest.find(' ', columns);
        if (cut == std::string::npos) break;
        std::size_t end = cut;
        while (end > lead && rest[end - 1] == ' ') --end;
        out += rest.substr(0, end) + "\n";
        std::size_t next = rest.find_first_not_of(' ', cut);
        if (next == std::string::npos) return out;
        rest = std::string(indent, ' ') + rest.substr(next);
        lead = indent;
    }
    return out + rest + "\n";
}

// `help`: the registered functions, one line each, from the help table; `help NAME`: one function
// with a line for each argument. On standard output, where the console's answers go, wrapped to the
// terminal's width with the lines after the first indented, so that the names stand out.
void ShowHelp(const std::string& asked, const kv::host::Host& host) {
    const std::size_t columns = TerminalColumns();
    std::vector<kv::host::FunctionHelp> table = kv::host::ParseFunctionHelp(kv::host::EmbeddedFunctionHelp());
    auto lookup = [&table](const std::string& name) -> const kv::host::FunctionHelp* {
        for (const kv::host::FunctionHelp& f : table)
            if (strcasecmp(f.name.c_str(), name.c_str()) == 0) return &f;
        return nullptr;
    };
    std::string out;
    bool found = false;
    for (const kv::host::Registration& r : host.Registrations()) {
        if (!asked.empty() && strcasecmp(asked.c_str(), r.functionText.c_str()) != 0) continue;
        found = true;
        const kv::host::FunctionHelp* help = lookup(r.functionText);
        out += Wrapped(r.functionText + "(" + r.argumentText + ")  " + (help != nullptr ? help->text : ""), columns, 4);
        if (asked.empty() || help == nullptr) continue;
        for (const auto& [argument, text] : help->arguments) out += Wrapped("  " + argument + ": " + text, columns, 6);
    }
    if (!found) out = "no function " + asked + ": help lists them all\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// Calculates one expression as a step: a first Ctrl-C ends the call as its timeout would (the console
// goes on), a second within a second or a SIGTERM ends xlsheet at once; nullopt when a signal came
// just before it began.
std::optional<kv::host::Value> Calculate(const kv::cli::Expr& expr, kv::host::Host& host, const std::string& step) {
    if (!signals::BeginCuttable(step, &CutWaits)) return std::nullopt;
    kv::host::Value value = kv::cli::Evaluate(expr, host);
    signals::End();
    EndCut();
    return value;
}

// The words that end the console, as a shell's do.
bool IsQuit(const std::string& line) {
    std::size_t first = line.find_first_not_of(" \t");
    std::size_t last = line.find_last_not_of(" \t");
    if (first == std::string::npos) return false;
    std::string word = line.substr(first, last - first + 1);
    return strcasecmp(word.c_str(), "quit") == 0 || strcasecmp(word.c_str(), "exit") == 0;
}

}  // namespace

std::size_t TerminalColumns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void RunConsole(kv::host::Host& host, Reporter& reporter) {
    reporter.Note("xlsheet console: one formula per line, such as OpenMode(\"LOOP1:9600,n,8,1\") or\n"
                  "A1: =OpenMode(\"LOOP1:9600,n,8,1\") to keep the result in A1. help lists the functions,\n"
                  "Tab completes their names. End with quit, exit or Ctrl-D.");
    std::size_t lineNumber = 0;
    bool done = false;
    CallNotes callNotes;

    // One line as typed; false when a signal came just before its calculation began.
    auto calculate = [&](const std::string& typed) {
        ++lineNumber;
        std::string line = typed;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') return true;
        if (IsQuit(line)) {
            done = true;
            return true;
        }
        if (std::string word = line.substr(0, line.find(' ')); strcasecmp(word.c_str(), "help") == 0) {
            std::string asked = line.substr(word.size());
            asked.erase(0, asked.find_first_not_of(' ') == std::string::npos ? asked.size() : asked.find_first_not_of(' '));
            while (!asked.empty() && asked.back() == ' ') asked.pop_back();
            ShowHelp(asked, host);
            return true;
        }

        std::string where = "<console>:" + std::to_string(lineNumber);
        auto complain = [&](const std::string& message) { reporter.Note(where + ": " + message); };
        auto TellCut = [&](const std::string& step) {
            if (signals::TakeCut())
                reporter.Note("xlsheet: " + step + ": Ctrl-C ended the call as its timeout would (Ctrl-C twice within a "
                              "second ends xlsheet)");
        };
        auto warn = [&](const kv::cli::Expr& expr) {
            for (const std::string& warning : FormulaWarnings(expr, host)) reporter.Advise(where + ": " + warning);
        };
        std::string ref;
        std::string content;
        CellLine kind = SplitCellLine(line, &ref, &content);
        if (kind == CellLine::Bad) {
            complain("the cell reference must be followed by a colon and one space");
            return true;
        }
        if (kind == CellLine::Yes) {
            kv::cli::SheetCell cell;
            std::string error;
            if (!kv::cli::ParseContent(content, &cell, &error)) {
                complain(error);
                return true;
            }
            if (!cell.formula) {
                if (std::string warning = TextWarning(ref, content, host); !warning.empty())
                    reporter.Advise(where + ": " + warning);
                host.SetCell(ref, cell.constant);
                return true;
            }
            for (const std::string& source : kv::cli::References(cell.expr)) {
                if (source == ref) {
                    complain("circular reference: " + ref + " -> " + ref);
                    return true;
                }
            }
            warn(cell.expr);
            std::optional<kv::host::Value> value = Calculate(cell.expr, host, ref);
            if (!value) return false;
            TellCut(where);
            host.SetCell(ref, *value);
            callNotes.Before(ref, cell.expr, *value, host, reporter);
            reporter.Cell(ref, *value);
            callNotes.After(ref, cell.expr, *value, host, reporter);
            return true;
        }
        kv::cli::Expr expr;
        std::string error;
        std::string formula = line[0] == '=' ? line.substr(1) : line;
        if (!kv::cli::ParseFormula(formula, &expr, &error)) {
            complain(error);
            return true;
        }
        warn(expr);
        std::optional<kv::host::Value> value = Calculate(expr, host, where);
        if (!value) return false;
        TellCut(where);
        callNotes.Before("", expr, *value, host, reporter);
        reporter.Cell("", *value);
        callNotes.After("", expr, *value, host, reporter);
        return true;
    };

    // Lines typed while a box of the line in hand waited for Enter: the first was the box's OK, and
    // each is calculated after the line in hand, as if typed at the prompt.
    std::vector<std::string> typedAtBox;
    reporter.OnTypedAtBox([&](std::string typed) {
        reporter.Note("xlsheet: the box took " + typed + " as its OK; it is calculated next");
        typedAtBox.push_back(std::move(typed));
    });
    // The editor hands over each line with the terminal in its ordinary mode, and shows the next
    // prompt when the answer is out.
    LineEditor editor(kPrompt, DefaultHistoryFile(), [&](std::optional<std::string> line) {
        if (!line) {
            done = true;
            return;
        }
        editor.Remember(*line);
        bool goOn = calculate(*line);
        // More lines than the box took wait in the input's buffer; the editor would never see them.
        std::string rest = TakeBufferedInput();
        for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
            typedAtBox.push_back(rest.substr(0, end));
        while (goOn && !done && !typedAtBox.empty()) {
            std::string next = typedAtBox.front();
            typedAtBox.erase(typedAtBox.begin());
            std::fprintf(stderr, "%s%s\n", kPrompt, kv::host::Visible(next).c_str());
            editor.Remember(next);
            goOn = calculate(next);
            rest = TakeBufferedInput();
            for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
                typedAtBox.push_back(rest.substr(0, end));
        }
        if (!goOn && !AnswerSignal()) done = true;
        std::fflush(stdout);
    });
    std::vector<std::string> names;
    for (const kv::host::Registration& r : host.Registrations()) names.push_back(r.functionText);
    editor.SetCompletions(names);
    std::string toldProblem = editor.HistoryProblem();
    if (!toldProblem.empty()) reporter.Note("xlsheet: " + toldProblem);
    while (!done) {
        // One wait for both the keys and a signal: none can slip in between a check and the read.
        if (editor.Wait(signals::WakeFd())) continue;
        if (!AnswerSignal()) break;
        editor.DiscardLine();
    }
    if (editor.HistoryProblem() != toldProblem) reporter.Note("xlsheet: " + editor.HistoryProblem());
    reporter.OnTypedAtBox(nullptr);
    std::fputs("\n", stderr);
}

}  // namespace kv::cli
