#include "cli/store/sql.h"

#include <strings.h>

namespace kv::cli::store {

std::string QuoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::vector<Declared> KeyColumns(const std::string& text, const std::string& bigint) {
    return {{"station", text}, {"run", text}, {"seq", bigint}};
}

std::string ColumnsDifference(const std::vector<Declared>& has, const std::vector<Declared>& wanted, bool foldCase) {
    auto same = [foldCase](const std::string& a, const std::string& b) {
        return foldCase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
    };
    auto find = [&](const std::vector<Declared>& in, const std::string& name) -> const Declared* {
        for (const Declared& column : in)
            if (same(column.first, name)) return &column;
        return nullptr;
    };
    std::string why;
    auto add = [&why](const std::string& part) { why += (why.empty() ? "" : "; ") + part; };
    for (const Declared& want : wanted) {
        const Declared* column = find(has, want.first);
        if (column == nullptr)
            add("it lacks the column " + QuoteIdentifier(want.first) + " (" + want.second + ")");
        else if (strcasecmp(column->second.c_str(), want.second.c_str()) != 0)
            add("its column " + QuoteIdentifier(want.first) + " is " + column->second + ", not " + want.second);
    }
    for (const Declared& column : has)
        if (find(wanted, column.first) == nullptr)
            add("it has the column " + QuoteIdentifier(column.first) + " (" + column.second +
                "), which the log does not make");
    return why;
}

}  // namespace kv::cli::store
