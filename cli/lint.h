// Warnings for what a sheet almost certainly says other than what was meant. They change nothing
// that is calculated: the sheet is taken as a spreadsheet takes it, and the person is told.
#pragma once

#include <string>
#include <vector>

#include "cli/sheet.h"
#include "host/host.h"

namespace kv::cli {

// The sheet's warnings, each "FILE:LINE: what", in the order of the file: a formula that refers to a
// cell the sheet does not give, a content that starts with blanks and then '=' (a text), and a name
// that no function registered in `host` has (its cell gives #NAME?).
std::vector<std::string> SheetWarnings(const kv::cli::Sheet& sheet, const std::string& file,
                                       const kv::host::Host& host);
// The unknown names of one formula (a console line): "what" for each.
std::vector<std::string> FormulaWarnings(const kv::cli::Expr& expr, const kv::host::Host& host);

}  // namespace kv::cli
