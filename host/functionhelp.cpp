/*
 * Turns the tab-separated help table into one record per function, and measures such records
 * against what an add-in registered. ParseFunctionHelp eats the view from the front, a line at a
 * time, and gathers lines whose function names differ only in case into one entry. MissingHelp
 * takes that list and names what has no text, using the same comparison. Nothing is kept between
 * calls.
 */
#include "host/functionhelp.h"

#include <strings.h>

namespace kv::host {

namespace {

// A string_view need not end in a zero, so the sizes are compared first and bound the strncasecmp.
bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<FunctionHelp> ParseFunctionHelp(std::string_view table) {
    std::vector<FunctionHelp> functions;
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string_view::npos) continue;
        std::string_view key = line.substr(0, tab);
        std::string text(line.substr(tab + 1));
        std::size_t dot = key.find('.');
        std::string_view name = key.substr(0, dot);
        FunctionHelp* function = nullptr;
        // Looked up afresh for each line: push_back may move the elements, so a pointer kept from
        // an earlier line could dangle.
        for (FunctionHelp& f : functions)
            if (Same(f.name, name)) function = &f;
        if (function == nullptr) {
            functions.push_back({std::string(name), "", {}});
            function = &functions.back();
        }
        // A repeated function line replaces the text, while argument lines append, repeats
        // included.
        if (dot == std::string_view::npos) function->text = std::move(text);
        else function->arguments.emplace_back(std::string(key.substr(dot + 1)), std::move(text));
    }
    return functions;
}

std::vector<std::string> MissingHelp(const std::vector<FunctionHelp>& help, const std::vector<Registration>& registered) {
    std::vector<std::string> missing;
    for (const Registration& r : registered) {
        const FunctionHelp* function = nullptr;
        for (const FunctionHelp& f : help)
            if (Same(f.name, r.functionText)) function = &f;
        if (function == nullptr || function->text.empty()) missing.push_back(r.functionText);
        std::string_view arguments = r.argumentText;
        while (!arguments.empty()) {
            std::size_t comma = arguments.find(',');
            std::string_view argument = arguments.substr(0, comma);
            arguments.remove_prefix(comma == std::string_view::npos ? arguments.size() : comma + 1);
            bool found = false;
            // Without an entry for the function, found stays false: F registered with "A,B" then
            // yields F, F.A and F.B.
            if (function != nullptr)
                for (const auto& [name, text] : function->arguments) found = found || (Same(name, argument) && !text.empty());
            if (!found) missing.push_back(r.functionText + "." + std::string(argument));
        }
    }
    return missing;
}

}  // namespace kv::host
