// Value helpers shared by the host's parts and by both front ends (xlsheet and the Calc bridge):
// numbers read and written as the spreadsheet does, cell names, and the conversions of xlCoerce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace kv::host {

// A text read whole as a decimal number in the C locale: an optional sign, digits with at most one
// point (".5" and "5." too), an optional exponent. No blanks around it, no inf, nan or hex, nothing
// beyond a double's range. nullopt when the text is not such a number.
std::optional<double> ParseNumber(std::string_view text);

// A cell name such as "A1", "b7" or "$B$2": columns A to XFD, rows 1 to 65536. Row and column are
// 0-based, as a reference record holds them.
struct CellRef {
    uint16_t row = 0;
    uint16_t col = 0;
};
std::optional<CellRef> ParseCellRef(std::string_view name);
// "A1" for row 0, column 0; columns beyond XFD still get letters.
std::string CellName(CellRef ref);

// The types xlCoerce converts to.
enum class Wanted : uint16_t { Number = xltypeNum, Text = xltypeStr, Integer = xltypeInt };

// A value converted as the spreadsheet converts it, or nullopt when it does not convert. The value is
// already read from its cell when it was a reference; an empty cell or a missing argument converts as
// 0 or "". Errors never convert, and neither does a number that is not finite.
std::optional<Value> Coerce(const Value& v, Wanted wanted);

}  // namespace kv::host
