/*
 * Builds the texts and column lists that SQL backends share, with no state between calls.
 * ColumnsDifference puts names through QuoteIdentifier, so its messages show them quoted.
 */
#include "cli/store/sql.h"

#include <strings.h>

#include <cstdio>
#include <ctime>

namespace kv::cli::store {

std::string DateTimeText(int64_t unixMs, bool local, char between) {
    int64_t seconds = unixMs / 1000;
    int64_t millis = unixMs % 1000;
    // Division rounds toward zero, so times before 1970 need a borrow: -250 gives 0 seconds and
    // -250 ms, which becomes -1 second and 750 ms, or 23:59:59.750.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (local) localtime_r(&t, &tm);
    else gmtime_r(&t, &tm);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    // Index 10 is the space after a ten-character date; strftime returns 0 when it fails, and then
    // nothing is replaced.
    if (n > 10) text[10] = between;
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
    return text;
}

std::string QuoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        // The name a"b comes out as "a""b".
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
    // This pass finds missing columns and differing types.
    for (const Declared& want : wanted) {
        const Declared* column = find(has, want.first);
        if (column == nullptr)
            add("it lacks the column " + QuoteIdentifier(want.first) + " (" + want.second + ")");
        else if (strcasecmp(column->second.c_str(), want.second.c_str()) != 0)
            add("its column " + QuoteIdentifier(want.first) + " is " + column->second + ", not " + want.second);
    }
    // The reverse pass reports only names nobody wanted, so a column with the wrong type is not
    // named twice.
    for (const Declared& column : has)
        if (find(wanted, column.first) == nullptr)
            add("it has the column " + QuoteIdentifier(column.first) + " (" + column.second +
                "), which the log does not make");
    return why;
}

}  // namespace kv::cli::store
