#include "host/cli/console.h"

#include <cstdio>
#include <optional>
#include <string>

#include "host/cli/lineedit.h"
#include "host/cli/lint.h"
#include "host/cli/session.h"
#include "host/sheet.h"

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
    std::optional<std::string> canonical = kv::host::CanonicalRef(line.substr(0, colon));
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

}  // namespace

void RunConsole(kv::host::Host& host, Reporter& reporter) {
    reporter.Note("xlsheet console: one formula per line, such as OpenMode(\"LOOP1:9600,n,8,1\") or\n"
                  "A1: =OpenMode(\"LOOP1:9600,n,8,1\") to keep the result in A1. End with Ctrl-D.");
    std::size_t lineNumber = 0;
    bool done = false;

    auto calculate = [&](const std::string& typed) {
        ++lineNumber;
        std::string line = typed;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') return;

        auto complain = [&](const std::string& message) {
            reporter.Note("<console>:" + std::to_string(lineNumber) + ": " + message);
        };
        std::string ref;
        std::string content;
        CellLine kind = SplitCellLine(line, &ref, &content);
        if (kind == CellLine::Bad) {
            complain("the cell reference must be followed by a colon and one space");
            return;
        }
        if (kind == CellLine::Yes) {
            kv::host::SheetCell cell;
            std::string error;
            if (!kv::host::ParseContent(content, &cell, &error)) {
                complain(error);
                return;
            }
            if (!cell.formula) {
                host.SetCell(ref, cell.constant);
                return;
            }
            for (const std::string& source : kv::host::References(cell.expr)) {
                if (source == ref) {
                    complain("circular reference: " + ref + " -> " + ref);
                    return;
                }
            }
            for (const std::string& warning : FormulaWarnings(cell.expr, host))
                reporter.Advise("<console>:" + std::to_string(lineNumber) + ": " + warning);
            kv::host::Value value = kv::host::Evaluate(cell.expr, host);
            host.SetCell(ref, value);
            reporter.Cell(ref, value);
            return;
        }
        kv::host::Expr expr;
        std::string error;
        std::string formula = line[0] == '=' ? line.substr(1) : line;
        if (!kv::host::ParseFormula(formula, &expr, &error)) {
            complain(error);
            return;
        }
        for (const std::string& warning : FormulaWarnings(expr, host))
            reporter.Advise("<console>:" + std::to_string(lineNumber) + ": " + warning);
        reporter.Cell("", kv::host::Evaluate(expr, host));
    };

    LineEditor editor(kPrompt, DefaultHistoryFile(), [&](std::optional<std::string> line) {
        if (!line) {
            done = true;
            return;
        }
        editor.Remember(*line);
        // Ctrl-C during a calculation lets the cell end, then ends the console.
        CatchInterrupts(false);
        calculate(*line);
        std::fflush(stdout);
        CatchInterrupts(true);
        if (Interrupted()) done = true;
    });
    std::string toldProblem = editor.HistoryProblem();
    if (!toldProblem.empty()) reporter.Note("xlsheet: " + toldProblem);
    CatchInterrupts(true);
    while (!done) {
        // Ctrl-C at the prompt discards the line being typed, as a shell does, and the console goes on.
        if (!editor.Wait(InterruptFd())) ClearInterrupt();
    }
    CatchInterrupts(false);
    if (editor.HistoryProblem() != toldProblem) reporter.Note("xlsheet: " + editor.HistoryProblem());
    std::fputs("\n", stderr);
}

}  // namespace kv::cli
