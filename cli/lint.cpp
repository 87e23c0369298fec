#include "cli/lint.h"

#include <strings.h>

#include <set>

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

// Walks a formula: unknown names, and references to cells the sheet does not give with the
// argument they stand for.
void Walk(const Expr& expr, const kv::host::Host& host, const kv::cli::Sheet* sheet, const std::string& ref,
          const std::string& argument, std::vector<std::string>* out, std::set<std::string>* told) {
    switch (expr.kind) {
    case Expr::Kind::Call: {
        if (!host.IsRegistered(expr.name)) {
            if (told->insert("f:" + expr.name).second)
                out->push_back("no function is named " + expr.name + " (" + ref + " gives #NAME?)");
            return;  // its arguments are never calculated
        }
        std::vector<std::string> names = ArgumentNames(expr.name, host);
        for (std::size_t i = 0; i < expr.args.size(); ++i)
            Walk(expr.args[i], host, sheet, ref, i < names.size() ? names[i] : "", out, told);
        return;
    }
    case Expr::Kind::Name:
        if (told->insert("n:" + expr.name).second)
            out->push_back(expr.name + " is neither a cell nor a function call (" + ref + " gives #NAME?)");
        return;
    case Expr::Kind::Ref:
        if (sheet != nullptr && sheet->Find(expr.ref) == nullptr && told->insert("r:" + expr.ref).second) {
            std::string what = ref + " refers to " + expr.ref + ", which the sheet does not give: an empty cell";
            if (argument == "ComID") what += " (as a ComID it is port 0)";
            out->push_back(what);
        }
        return;
    case Expr::Kind::Binary:
    case Expr::Kind::Prefix:
        for (const Expr& operand : expr.args) Walk(operand, host, sheet, ref, "", out, told);
        return;
    case Expr::Kind::Constant:
    case Expr::Kind::Missing:
        return;
    }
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
            continue;
        }
        std::vector<std::string> found;
        std::set<std::string> told;
        Walk(cell.expr, host, &sheet, cell.ref, "", &found, &told);
        for (const std::string& w : found) warnings.push_back(where + w);
    }
    return warnings;
}

std::vector<std::string> FormulaWarnings(const kv::cli::Expr& expr, const kv::host::Host& host) {
    std::vector<std::string> found;
    std::set<std::string> told;
    Walk(expr, host, nullptr, "the formula", "", &found, &told);
    return found;
}

}  // namespace kv::cli
