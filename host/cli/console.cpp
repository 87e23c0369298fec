#include "host/cli/console.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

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
    std::string line;
    for (;;) {
        std::fflush(stdout);
        std::fputs(kPrompt, stderr);
        std::fflush(stderr);
        // Ctrl-C at the prompt ends the console; during a calculation it waits for the cell's end.
        CatchInterrupts(true);
        bool got = !Interrupted() && std::getline(std::cin, line);
        CatchInterrupts(false);
        if (!got || Interrupted()) break;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;

        auto complain = [&](const std::string& message) {
            reporter.Note("<console>:" + std::to_string(lineNumber) + ": " + message);
        };
        std::string ref;
        std::string content;
        CellLine kind = SplitCellLine(line, &ref, &content);
        if (kind == CellLine::Bad) {
            complain("the cell reference must be followed by a colon and one space");
            continue;
        }
        if (kind == CellLine::Yes) {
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
            kv::host::Value value = kv::host::Evaluate(cell.expr, host);
            host.SetCell(ref, value);
            reporter.Cell(ref, value);
            continue;
        }
        kv::host::Expr expr;
        std::string error;
        std::string formula = line[0] == '=' ? line.substr(1) : line;
        if (!kv::host::ParseFormula(formula, &expr, &error)) {
            complain(error);
            continue;
        }
        reporter.Cell("", kv::host::Evaluate(expr, host));
    }
    std::fputs("\n", stderr);
}

}  // namespace kv::cli
