// The one table of one-line descriptions of the worksheet functions and their arguments
// (host/functions.tsv: NAME<TAB>text, NAME.Argument<TAB>text, '#' comments), as the front ends read
// it: xlsheet embeds it at build time for its console's `help`, and its build checks it against what
// the add-in registers; the Calc extension's Function Wizard reads the same file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace kv::host {

struct FunctionHelp {
    std::string name;  // as the table spells it
    std::string text;
    std::vector<std::pair<std::string, std::string>> arguments;  // name, text; in the table's order
};

// The table's functions, in its order. Lines that are blank or start with '#' are skipped; an
// argument line whose function has no line of its own is kept under that name all the same.
std::vector<FunctionHelp> ParseFunctionHelp(std::string_view table);

// The registered functions and arguments that have no line in the table ("OpenMode",
// "SendCom.Str"); names match without regard to case. Empty when every one has its line.
std::vector<std::string> MissingHelp(const std::vector<FunctionHelp>& help, const std::vector<Registration>& registered);

// The table as xlsheet was built with it.
std::string_view EmbeddedFunctionHelp();

}  // namespace kv::host
