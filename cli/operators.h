// The operators of the sheet language, calculated as LibreOffice Calc calculates them, so that a
// formula gives in xlsheet what it gives in Calc: + - * / on numbers, & on texts, the comparisons
// = <> < > <= >= (TRUE or FALSE), and the prefixes - and +.
//
// Operands: an error gives that error, the left one first (both sides are calculated, as in Calc); an
// empty cell is 0 to arithmetic and "" to &; TRUE and FALSE are 1 and 0 everywhere (Calc keeps them
// as numbers); in arithmetic a text is the decimal number it holds (blanks around it allowed), else
// #VALUE!. x/0 gives #DIV/0!, a result too large for a number #NUM!. Sums and differences of nearly
// equal numbers are 0 and numbers that differ only in their last few bits are equal, as Calc rounds
// them (0.1+0.2=0.3 is TRUE). Comparisons put every number below every text; texts are equal only in
// the same case, and ordered alphabetically with the case deciding only between otherwise equal texts
// ("a" < "B", "a" < "A"), as Calc's default, case-sensitive comparison orders them.
#pragma once

#include <string_view>

#include "host/host.h"

namespace kv::cli {

// Whether `op` is one of the binary operators above; `Operate` calculates it.
bool IsBinaryOperator(std::string_view op);
kv::host::Value Operate(std::string_view op, const kv::host::Value& left, const kv::host::Value& right);
// The prefix "-" or "+" (which gives its operand as it is).
kv::host::Value OperatePrefix(std::string_view op, const kv::host::Value& operand);

}  // namespace kv::cli
