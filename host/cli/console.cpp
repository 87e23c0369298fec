#include "host/cli/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "host/cli/input.h"
#include "host/cli/session.h"
#include "host/sheet.h"

namespace kv::cli {

namespace {

constexpr const char* kPrompt = "xlsheet> ";

// "B2: content" sets a cell; the reference must stand alone before the colon, so a formula that
// holds a colon in a text ("SendCom(A1,"a:b")") is still read as a formula.
bool SplitCellLine(const std::string& line, std::string* ref, std::string* content) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::optional<std::string> canonical = kv::host::CanonicalRef(line.substr(0, colon));
    if (!canonical) return false;
    *ref = *canonical;
    *content = colon + 1 < line.size() && line[colon + 1] == ' ' ? line.substr(colon + 2)
                                                                   : line.substr(colon + 1);
    return true;
}


// A signal that came while no formula was being calculated: Ctrl-C (SIGINT) throws away the line
// being typed and the console goes on, as a shell's prompt does; SIGTERM ends the console. True when
// the console goes on.
bool AnswerSignal() {
    if (signals::TakePending() != SIGINT) return false;
    // The terminal drops the typed line itself when Ctrl-C comes from the keyboard; a SIGINT sent
    // otherwise finds it still there.
    tcflush(STDIN_FILENO, TCIFLUSH);
    DiscardPartialLine();
    std::fputs("\n", stderr);
    return true;
}

// Calculates one expression as a step that a signal ends at once; nullopt when a signal came just
// before it began.
std::optional<kv::host::Value> Calculate(const kv::host::Expr& expr, kv::host::Host& host, const std::string& step) {
    if (!signals::Begin(step)) return std::nullopt;
    kv::host::Value value = kv::host::Evaluate(expr, host);
    signals::End();
    return value;
}

}  // namespace

void RunConsole(kv::host::Host& host, Reporter& reporter) {
    reporter.Note("xlsheet console: one formula per line, such as OpenMode(\"LOOP1:9600,n,8,1\") or\n"
                  "A1: =OpenMode(\"LOOP1:9600,n,8,1\") to keep the result in A1. End with Ctrl-D.");
    std::size_t lineNumber = 0;
    std::string line;
    for (;;) {
        std::fflush(stdout);
        std::fputs(kPrompt, stderr);
        std::fflush(stderr);
        // One wait for both the line and a signal: none can slip in between a check and the read.
        LineRead got = ReadStdinLine(&line, signals::WakeFd());
        if (got == LineRead::Woken) {
            if (AnswerSignal()) continue;
            break;
        }
        if (got == LineRead::End) break;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;

        auto complain = [&](const std::string& message) {
            reporter.Note("<console>:" + std::to_string(lineNumber) + ": " + message);
        };
        std::string ref;
        std::string content;
        if (SplitCellLine(line, &ref, &content)) {
            kv::host::SheetCell cell;
            std::string error;
            if (!kv::host::ParseContent(content, &cell, &error)) {
                complain(error);
                continue;
            }
            if (!cell.formula) {
                host.SetCell(ref, cell.constant);
                continue;
            }
            for (const std::string& source : kv::host::References(cell.expr)) {
                if (source == ref) {
                    error = "circular reference: " + ref + " -> " + ref;
                    break;
                }
            }
            if (!error.empty()) {
                complain(error);
                continue;
            }
            std::optional<kv::host::Value> value = Calculate(cell.expr, host, ref);
            if (!value) {
                if (AnswerSignal()) continue;
                break;
            }
            host.SetCell(ref, *value);
            reporter.Cell(ref, *value);
            continue;
        }
        kv::host::Expr expr;
        std::string error;
        std::string formula = line[0] == '=' ? line.substr(1) : line;
        if (!kv::host::ParseFormula(formula, &expr, &error)) {
            complain(error);
            continue;
        }
        std::optional<kv::host::Value> value = Calculate(expr, host, "<console>:" + std::to_string(lineNumber));
        if (!value) {
            if (AnswerSignal()) continue;
            break;
        }
        reporter.Cell("", *value);
    }
    std::fputs("\n", stderr);
}

}  // namespace kv::cli
