// A sheet as xlsheet reads it: one cell per line ("A1: CONTENT"), each content taken as a spreadsheet
// takes what is typed into a cell, and the order in which its formulas are calculated. The parser knows
// nothing of the add-in; calculation goes through a kv::host::Host, whose sheet holds the cell values
// that references point into.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace kv::cli {

// The largest column and row a reference may name, those of the host's sheet: columns A to XFD, and
// rows as many as the 16-bit row word of a reference record holds.
constexpr int kMaxColumn = 16384;
constexpr int kMaxRow = 65536;
// Texts are counted strings: a cell text or a quoted text in a formula holds at most this many bytes.
constexpr std::size_t kMaxText = 255;

// One piece of a formula.
struct Expr {
    enum class Kind {
        Constant,  // a number, a quoted text, TRUE or FALSE: `value`
        Ref,       // a cell reference: `ref`, canonical ("B2" for "$b$2")
        Call,      // a function call: `name` as typed, `args`
        Missing,   // an argument left empty
        Name,      // a bare name that is neither a reference nor TRUE/FALSE: `name` (gives #NAME?)
        Binary,    // an operator between two operands: `name` the operator ("+", "&", "<="), `args` them
        Prefix,    // a "-" or "+" before its operand: `name`, `args` the one operand
    };
    Kind kind = Kind::Missing;
    kv::host::Value value;
    std::string ref;
    std::string name;
    std::vector<Expr> args;
};

// One line of a sheet.
struct SheetCell {
    std::string ref;      // canonical: upper case, no '$'
    std::size_t line = 0; // 1-based line of the file
    std::string content;  // as typed, after "A1: "
    bool formula = false;
    kv::host::Value constant;  // when not a formula: a number, a text, or Nil for an empty content
    Expr expr;            // when a formula
};

// Where a sheet could not be read: the file, the 1-based line and what is wrong.
struct SheetError {
    std::string file;
    std::size_t line = 0;
    std::string message;
    std::string What() const;  // "file:line: message"
};

// "A1", "$B$2", "xfd65536" -> the canonical "A1", "B2", "XFD65536"; nullopt for anything else (also a
// column past XFD or a row past 65536).
std::optional<std::string> CanonicalRef(std::string_view text);
// The 0-based row and column of a canonical reference; false when it is not one.
bool RefPosition(std::string_view ref, int* row, int* column);

// Whether the whole text reads as a decimal number ("750", "-3", "1.5", ".5", "1E3"; no blanks, no
// "inf", "nan" or "0x10"), and the number. A number too large for a double is no number.
std::optional<double> ReadDecimal(std::string_view text);

// A cell content as a spreadsheet takes what is typed: "=..." a formula, a decimal number, "'..." the
// rest as text, anything else text exactly as typed, nothing an empty cell. false with *error set when
// the formula does not parse or a text is too long. `cell->ref` and `cell->line` are left alone.
bool ParseContent(std::string_view content, SheetCell* cell, std::string* error);
// A formula without its leading '='. Besides calls, references and constants it takes Calc's
// operators with Calc's precedence, from the lowest: the comparisons = <> < > <= >=, then &, then + and
// -, then * and /, then a prefix - or +; operators of one level go left to right, and parentheses
// group. A prefix on a number is folded into it ("-3" is the constant -3).
bool ParseFormula(std::string_view formula, Expr* expr, std::string* error);
// The references of an expression, in the order they are written (depth first through nested calls).
std::vector<std::string> References(const Expr& expr);

class Sheet {
public:
    // Reads a sheet; `file` names it in errors. nullopt with *error set when a line cannot be read, a
    // cell is given twice, or formulas refer to one another in a circle.
    static std::optional<Sheet> Parse(std::string_view text, const std::string& file, SheetError* error);

    const std::vector<SheetCell>& Cells() const { return cells_; }
    // The cell given for a canonical reference; nullptr when the sheet does not give it.
    const SheetCell* Find(const std::string& ref) const;
    // The formula cells in calculation order, as indexes into Cells(): every formula once, in the order
    // of the file, each preceded by the formulas it refers to that come later, depth first in the
    // order of its arguments.
    const std::vector<std::size_t>& Order() const { return order_; }
    // The formula cells to calculate again when the cells `refs` are recalculated: those cells and
    // every formula that refers to them, directly or through others, in calculation order.
    std::vector<std::size_t> Dependents(const std::vector<std::string>& refs) const;
    // The formula cells that the cells `refs` draw on, directly or through others, in calculation
    // order (the cells `refs` themselves only where another of them draws on them). A cell for which
    // `leaveOut` is true is left out, and so is what only it draws on.
    std::vector<std::size_t> Precedents(const std::vector<std::string>& refs,
                                        const std::function<bool(const SheetCell&)>& leaveOut) const;
    // What the reader was forgiven, "file:line: what" (a UTF-8 byte order mark before the first line,
    // which editors on some systems write and which is skipped).
    const std::vector<std::string>& Warnings() const { return warnings_; }

private:
    std::vector<SheetCell> cells_;
    std::map<std::string, std::size_t> index_;
    std::vector<std::size_t> order_;
    std::vector<std::string> warnings_;
};

// Evaluates a formula with the host: a call passes references as reference records and nested calls
// (and operators) as their values, a bare reference reads the cell from the host's sheet, a constant
// is itself, an operator is calculated as Calc does (operators.h). An unknown function gives #NAME?
// without evaluating its arguments.
kv::host::Value Evaluate(const Expr& expr, kv::host::Host& host);
// The value of an expression that calls no function (constants, references and operators, such as
// the ComID A1+0*A3), as Evaluate gives it, without calling anything; nullopt when it holds a call.
// For a host that looks at a call's arguments after the call.
std::optional<kv::host::Value> ValueWithoutCalls(const Expr& expr, const kv::host::Host& host);

// Calculation of a sheet with a host: puts the constants into the host's sheet, then calculates
// formulas, each result stored back into the host's sheet for the cells that refer to it.
class Calculation {
public:
    using CellReport = std::function<void(const SheetCell& cell, const kv::host::Value& value)>;
    // Asked before each cell is calculated, with that cell: true stops the calculation there.
    using Stop = std::function<bool(const SheetCell& next)>;
    Calculation(const Sheet& sheet, kv::host::Host& host);

    // Clears the host's sheet and stores every constant cell into it.
    void LoadConstants();
    // Calculates the cells `indexes` (from Sheet::Order or Sheet::Dependents) in that order and
    // reports each. `stop` is asked before each cell; false when it stopped the calculation.
    bool Run(const std::vector<std::size_t>& indexes, const CellReport& report, const Stop& stop = {});
    // LoadConstants, then every formula in calculation order.
    bool RunAll(const CellReport& report, const Stop& stop = {});

private:
    const Sheet& sheet_;
    kv::host::Host& host_;
};

}  // namespace kv::cli
