// Warnings for what a sheet almost certainly says other than what was meant. They change nothing
// that is calculated: the sheet is taken as a spreadsheet takes it, and the person is told.
#pragma once

#include <string>
#include <vector>

#include "cli/sheet.h"
#include "host/host.h"

namespace kv::cli {

// The sheet's warnings, each "FILE:LINE: what", in the order of the file: a formula that refers to a
// cell the sheet does not give, a content that starts with blanks and then '=' (a text), one that
// reads as a call of a registered function but has no '=' (a text too), and a name that no function
// registered in `host` has where the cell gives #NAME? for it (a name inside a call is told by
// CalculatedWarnings: the call decides what the cell shows).
std::vector<std::string> SheetWarnings(const kv::cli::Sheet& sheet, const std::string& file,
                                       const kv::host::Host& host);
// The unknown names of one formula (a console line): "what" for each.
std::vector<std::string> FormulaWarnings(const kv::cli::Expr& expr, const kv::host::Host& host);
// A cell content that is no formula but reads as a call of a registered function ("OpenMode(...)",
// the '=' forgotten): what it is taken as; empty when it does not read so.
std::string TextWarning(const std::string& ref, const std::string& content, const kv::host::Host& host);
// Once the formula of `ref` was calculated to `value`: each name that is neither a cell nor a function
// and that a registered call got as an argument (as #NAME?), told with what the cell shows, which is
// that call's answer to an argument it cannot take, and with the quotes a text needs.
std::vector<std::string> CalculatedWarnings(const kv::cli::Expr& expr, const kv::host::Value& value,
                                            const std::string& ref, const kv::host::Host& host);

}  // namespace kv::cli
