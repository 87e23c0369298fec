#include "cli/lint.h"

#include "host/format.h"

#include <strings.h>

#include <cctype>
#include <set>
#include <utility>

namespace kv::cli {

namespace {

using kv::cli::Expr;

// The argument names a registered function gives ("ComID,Str" -> ComID, Str); empty when unknown.
std::vector<std::string> ArgumentNames(const std::string& function, const kv::host::Host& host) {
    for (const kv::host::Registration& r : host.Registrations()) {
        if (strcasecmp(r.functionText.c_str(), function.c_str()) != 0) continue;
        std::vector<std::string> names;
        std::size_t start = 0;
        for (std::size_t comma; (comma = r.argumentText.find(',', start)) != std::string::npos; start = comma + 1)
            names.push_back(r.argumentText.substr(start, comma - start));
        names.push_back(r.argumentText.substr(start));
        return names;
    }
    return {};
}

// Where a walk is: the call whose argument it is in (none at the top of the formula) and that
// argument's name.
struct Within {
    std::string function;
    std::string argument;
};

// Walks a formula: unknown names, and references to cells the sheet does not give with the
// argument they stand for. A name inside a call is left to NamesInCalls: what its cell shows is the
// call's answer to #NAME?, known once the cell is calculated.
void Walk(const Expr& expr, const kv::host::Host& host, const kv::cli::Sheet* sheet, const std::string& ref,
          const Within& within, std::vector<std::string>* out, std::set<std::string>* told) {
    switch (expr.kind) {
    case Expr::Kind::Call: {
        if (!host.IsRegistered(expr.name)) {
            if (told->insert("f:" + expr.name).second)
                out->push_back("no function is named " + expr.name + " (" + ref + " gives #NAME?)");
            return;  // its arguments are never calculated
        }
        std::vector<std::string> names = ArgumentNames(expr.name, host);
        for (std::size_t i = 0; i < expr.args.size(); ++i)
            Walk(expr.args[i], host, sheet, ref, Within{expr.name, i < names.size() ? names[i] : ""}, out, told);
        return;
    }
    case Expr::Kind::Name:
        if (within.function.empty() && told->insert("n:" + expr.name).second)
            out->push_back(expr.name + " is neither a cell nor a function call (" + ref + " gives #NAME?)");
        return;
    case Expr::Kind::Ref:
        if (sheet != nullptr && sheet->Find(expr.ref) == nullptr && told->insert("r:" + expr.ref).second) {
            std::string what = ref + " refers to " + expr.ref + ", which the sheet does not give: an empty cell";
            if (within.argument == "ComID") what += " (as a ComID it is port 0)";
            out->push_back(what);
        }
        return;
    case Expr::Kind::Binary:
    case Expr::Kind::Prefix:
        // An operand inside a call's argument is that argument's, for what the cell will show.
        for (const Expr& operand : expr.args) Walk(operand, host, sheet, ref, within, out, told);
        return;
    case Expr::Kind::Constant:
    case Expr::Kind::Missing:
        return;
    }
}

// The unknown names that a registered call gets as an argument, each with that call and argument.
void NamesInCalls(const Expr& expr, const kv::host::Host& host, const Within& within,
                  std::vector<std::pair<std::string, Within>>* out) {
    if (expr.kind == Expr::Kind::Name && !within.function.empty()) {
        for (const auto& seen : *out) {
            if (seen.first == expr.name) return;
        }
        out->emplace_back(expr.name, within);
        return;
    }
    if (expr.kind == Expr::Kind::Binary || expr.kind == Expr::Kind::Prefix) {
        for (const Expr& operand : expr.args) NamesInCalls(operand, host, within, out);
        return;
    }
    if (expr.kind != Expr::Kind::Call || !host.IsRegistered(expr.name)) return;
    std::vector<std::string> names = ArgumentNames(expr.name, host);
    for (std::size_t i = 0; i < expr.args.size(); ++i)
        NamesInCalls(expr.args[i], host, Within{expr.name, i < names.size() ? names[i] : ""}, out);
}

// The registered name a text starts with when it reads as a call ("OpenMode(" with blanks allowed
// before the parenthesis); empty otherwise.
std::string CallInText(const std::string& text, const kv::host::Host& host) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    std::size_t end = first;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) ++end;
    std::size_t paren = text.find_first_not_of(" \t", end);
    if (end == first || paren == std::string::npos || text[paren] != '(') return "";
    std::string name = text.substr(first, end - first);
    return host.IsRegistered(name) ? name : "";
}

}  // namespace

std::vector<std::string> SheetWarnings(const kv::cli::Sheet& sheet, const std::string& file,
                                       const kv::host::Host& host) {
    std::vector<std::string> warnings;
    for (const std::string& w : sheet.Warnings()) warnings.push_back(w);
    for (const kv::cli::SheetCell& cell : sheet.Cells()) {
        std::string where = file + ":" + std::to_string(cell.line) + ": ";
        if (!cell.formula) {
            std::size_t first = cell.content.find_first_not_of(" \t");
            if (first != 0 && first != std::string::npos && cell.content[first] == '=')
                warnings.push_back(where + cell.ref + " starts with a blank before '=', so it is a text, not a formula");
            else if (std::string warning = TextWarning(cell.ref, cell.content, host); !warning.empty())
                warnings.push_back(where + warning);
            continue;
        }
        std::vector<std::string> found;
        std::set<std::string> told;
        Walk(cell.expr, host, &sheet, cell.ref, Within{}, &found, &told);
        for (const std::string& w : found) warnings.push_back(where + w);
    }
    return warnings;
}

std::vector<std::string> FormulaWarnings(const kv::cli::Expr& expr, const kv::host::Host& host) {
    std::vector<std::string> found;
    std::set<std::string> told;
    Walk(expr, host, nullptr, "the formula", Within{}, &found, &told);
    return found;
}

std::string TextWarning(const std::string& ref, const std::string& content, const kv::host::Host& host) {
    std::string name = CallInText(content, host);
    if (name.empty()) return "";
    return ref + " is taken as a text, not a formula: a formula starts with '=' (" + ref + ": =" +
           content.substr(content.find_first_not_of(" \t")) + ")";
}

std::vector<std::string> CalculatedWarnings(const kv::cli::Expr& expr, const kv::host::Value& value,
                                            const std::string& ref, const kv::host::Host& host) {
    std::vector<std::pair<std::string, Within>> names;
    NamesInCalls(expr, host, Within{}, &names);
    std::vector<std::string> warnings;
    for (const auto& [name, within] : names) {
        std::string as = within.argument.empty() ? "an argument" : "its " + within.argument;
        warnings.push_back(name + " is neither a cell nor a function call: " + within.function + " gets #NAME? as " +
                           as + ", and " + ref + " shows " + kv::host::Human(value) + " (a text goes in quotes: \"" +
                           name + "\")");
    }
    return warnings;
}

}  // namespace kv::cli
