/*
 * Turns the text of a sheet into cells, puts its formulas in an order where each comes after the
 * formulas it refers to, and calculates them against a Host. Sheet::Parse cuts the text into lines
 * and gives each content to ParseContent, which sends formulas on to FormulaParser for an Expr
 * tree; the references in those trees give order_. Calculation then evaluates trees and stores
 * each result in the host, where later formulas read it. Constants must therefore be loaded before
 * the first Run, and indexes passed in calculation order. Parsing stops at the first problem and
 * gives no sheet.
 */
#include "cli/sheet.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "cli/operators.h"

namespace kv::cli {

using kv::host::Arg;
using kv::host::Host;
using kv::host::Value;

namespace {

// These tests know ASCII alone and ignore the process locale, so a sheet reads the same on every
// machine; a byte of a UTF-8 letter is neither letter nor digit here.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The '$' belongs to the set so that $A$1 is taken as one word; ParseWord then refuses a '$' in
// whatever turns out not to be a reference.
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == '$'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// The length of the longest prefix of `text` that has the shape of a decimal number: an optional
// sign, digits with an optional point (at least one digit on either side), an optional exponent.
// 0 when there is none.
std::size_t DecimalSpan(std::string_view text) {
    // Examples: "5." gives 2, ".5" gives 2, "1e+5x" gives 4, and "." or "-" gives 0, as no digit
    // was seen.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    // The exponent is tried on a second index and kept only if a digit follows, so "2e" gives 1
    // and leaves the 'e' to the caller, which decides whether that is an error.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < text.size() && IsDigit(text[j])) ++j, ++expDigits;
        if (expDigits > 0) i = j;
    }
    return i;
}

// What a problem in a formula is near, for the message: the rest of the formula, cut short.
std::string Near(std::string_view rest) {
    if (rest.empty()) return "at the end of the formula";
    constexpr std::size_t kShown = 20;
    std::string shown(rest.substr(0, kShown));
    if (rest.size() > kShown) shown += "...";
    return "at \"" + shown + "\"";
}

std::string TooLong(std::size_t size) {
    return "a text holds at most " + std::to_string(kMaxText) + " characters (this one has " +
           std::to_string(size) + ")";
}

// Recursive descent over one formula. Nesting is bounded so that no formula can exhaust the stack:
// the parser's own (calls, parentheses and prefixes within one another), and the height of the tree
// that a long row of operators builds, which every walk over the formula descends.
class FormulaParser {
public:
    // The parser holds a view, not a copy: the formula's characters must outlive it.
    explicit FormulaParser(std::string_view text) : text_(text) {}

    // Succeeds only if one expression uses up the whole text, so "1 2" fails at "2" instead of
    // giving 1. A leaf has height 0, and the parse functions raise it as they put nodes above.
    bool Parse(Expr* expr, std::string* error) {
        SkipBlanks();
        if (AtEnd()) return Fail("the formula is empty", error);
        int height = 0;
        if (!ParseExpr(expr, 0, &height, error)) return false;
        SkipBlanks();
        if (!AtEnd()) return Fail("unexpected text " + Near(Rest()), error);
        return true;
    }

private:
    // Depth counts what is open around the parse position: 64 parentheses within one another are
    // accepted and the 65th is refused. Parentheses, call arguments and signs share this one
    // count.
    static constexpr int kMaxDepth = 64;
    // Height counts nodes, not parser recursion: "1+1+1..." stays at depth 0 but makes the tree
    // one level higher per operator, so 1024 in a row pass and the next one is refused.
    static constexpr int kMaxHeight = 1024;

    bool AtEnd() const { return pos_ >= text_.size(); }
    // The '\0' at the end equals none of the characters the parser looks for, so callers may
    // compare without testing AtEnd first; they ask AtEnd afterwards to choose the message.
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    std::string_view Rest() const { return text_.substr(pos_); }
    void SkipBlanks() {
        while (!AtEnd() && IsBlank(text_[pos_])) ++pos_;
    }
    // Returns false so that a caller can report and leave in one statement. Callers pass a false
    // straight up, so the first problem met is the one told.
    static bool Fail(std::string message, std::string* error) {
        *error = std::move(message);
        return false;
    }

    // The levels of binary operators, the lowest first; a level's operators go left to right.
    static constexpr int kLevels = 4;
    // The operator of `level` at the parse position, or empty.
    std::string_view OperatorAt(int level) const {
        std::string_view rest = Rest();
        switch (level) {
        case 0:
            // The two-character operators stand before the one-character ones: with "<" first,
            // "A1<=2" would be split into "<" and a stray "=".
            for (std::string_view op : {"<>", "<=", ">=", "=", "<", ">"})
                if (rest.substr(0, op.size()) == op) return op;
            return {};
        case 1: return rest.substr(0, 1) == "&" ? rest.substr(0, 1) : std::string_view();
        case 2: return !rest.empty() && (rest[0] == '+' || rest[0] == '-') ? rest.substr(0, 1) : std::string_view();
        default: return !rest.empty() && (rest[0] == '*' || rest[0] == '/') ? rest.substr(0, 1) : std::string_view();
        }
    }

    bool ParseExpr(Expr* expr, int depth, int* height, std::string* error) {
        if (depth > kMaxDepth) return Fail("the formula nests calls too deeply", error);
        return ParseLevel(0, expr, depth, height, error);
    }

    // Each level reads its operands from the next tighter level, and the level past the last reads
    // a signed operand. So in "1+2*3" the level of '+' receives 2*3 as one finished operand.
    bool ParseLevel(int level, Expr* expr, int depth, int* height, std::string* error) {
        if (level == kLevels) return ParsePrefixed(expr, depth, height, error);
        if (!ParseLevel(level + 1, expr, depth, height, error)) return false;
        for (;;) {
            SkipBlanks();
            std::string_view op = OperatorAt(level);
            if (op.empty()) return true;
            pos_ += op.size();
            SkipBlanks();
            if (AtEnd()) return Fail("the operator " + std::string(op) + " has nothing after it", error);
            Expr right;
            int rightHeight = 0;
            if (!ParseLevel(level + 1, &right, depth, &rightHeight, error)) return false;
            *height = std::max(*height, rightHeight) + 1;
            if (*height > kMaxHeight) return Fail("the formula holds too many operators in a row", error);
            // The tree so far becomes the left side of the new node, which is what makes a row go
            // left to right: "7-2-1" becomes (7-2)-1, thus 4, with height 2. The old tree must be
            // moved into the node before the node replaces it.
            Expr node;
            node.kind = Expr::Kind::Binary;
            node.name = std::string(op);
            node.args.push_back(std::move(*expr));
            node.args.push_back(std::move(right));
            *expr = std::move(node);
        }
    }

    // A prefix - or + (which binds tighter than any binary operator, as in Calc), or an operand.
    bool ParsePrefixed(Expr* expr, int depth, int* height, std::string* error) {
        SkipBlanks();
        char c = Peek();
        if (c != '-' && c != '+') return ParseOperand(expr, depth, height, error);
        // Signs recurse without passing through ParseExpr, so the depth has to be tested here as
        // well; otherwise a long run of '-' would go as deep as it is long.
        if (depth + 1 > kMaxDepth) return Fail("the formula nests calls too deeply", error);
        ++pos_;
        SkipBlanks();
        if (AtEnd()) return Fail(std::string("the sign ") + c + " has nothing after it", error);
        Expr operand;
        if (!ParsePrefixed(&operand, depth + 1, height, error)) return false;
        // A sign on a number is folded into the constant, so "-5" and "--5" are plain numbers with
        // no Prefix node. "-(5)" folds too, as parentheses leave no node. A sign on a text, a
        // reference or a call stays a node, worked out at calculation.
        if (operand.kind == Expr::Kind::Constant && operand.value.kind == Value::Kind::Num) {
            *expr = std::move(operand);
            if (c == '-') expr->value.num = -expr->value.num;
            return true;
        }
        ++*height;
        expr->kind = Expr::Kind::Prefix;
        expr->name = std::string(1, c);
        expr->args.push_back(std::move(operand));
        return true;
    }

    bool ParseOperand(Expr* expr, int depth, int* height, std::string* error) {
        char c = Peek();
        if (c == '"') return ParseText(expr, error);
        if (IsDigit(c) || c == '.') return ParseNumber(expr, error);
        if (IsLetter(c) || c == '_' || c == '$') return ParseWord(expr, depth, height, error);
        if (c == '(') {
            // The place of '(' is kept so that the message for a missing ')' can show where the
            // group began, since by then the parse position is at the end.
            std::size_t open = pos_++;
            SkipBlanks();
            if (AtEnd() || Peek() == ')')
                return Fail("expected a number, a text, a reference or a call " + Near(Rest()), error);
            // The inner expression is written straight into *expr, so parentheses group but leave
            // no trace in the tree: as an argument, (A1) is still a reference and is passed as
            // one.
            if (!ParseExpr(expr, depth + 1, height, error)) return false;
            SkipBlanks();
            if (Peek() != ')') {
                if (AtEnd()) return Fail("a parenthesis is not closed with ')' " + Near(text_.substr(open)), error);
                return Fail("expected an operator or ')' " + Near(Rest()), error);
            }
            ++pos_;
            return true;
        }
        return Fail("expected a number, a text, a reference or a call " + Near(Rest()), error);
    }

    bool ParseText(Expr* expr, std::string* error) {
        std::size_t start = pos_;
        ++pos_;  // the opening quote
        std::string text;
        for (;;) {
            if (AtEnd()) return Fail("a text in quotes is not closed " + Near(text_.substr(start)), error);
            char c = text_[pos_++];
            if (c == '"') {
                // A quote directly followed by another is content, and a single one ends the text:
                // "a""b" in a formula gives a"b, three characters.
                if (Peek() != '"') break;
                ++pos_;  // a doubled quote stands for one
            }
            text += c;
        }
        // The limit is tested on the text after doubled quotes are joined, so a pair counts as one
        // character.
        if (text.size() > kMaxText) return Fail(TooLong(text.size()), error);
        expr->kind = Expr::Kind::Constant;
        expr->value = Value::Text(std::move(text));
        return true;
    }

    bool ParseNumber(Expr* expr, std::string* error) {
        std::size_t span = DecimalSpan(Rest());
        if (span == 0) return Fail("expected a number " + Near(Rest()), error);
        std::string_view token = text_.substr(pos_, span);
        std::optional<double> number = ReadDecimal(token);
        if (!number) return Fail("the number " + std::string(token) + " is out of range", error);
        // A number may not run into a name: "2x", "1e" and "1.2.3" are refused here, with the
        // message pointing at what follows the number.
        if (pos_ + span < text_.size() && IsNameChar(text_[pos_ + span]))
            return Fail("unexpected text " + Near(text_.substr(pos_ + span)), error);
        pos_ += span;
        expr->kind = Expr::Kind::Constant;
        expr->value = Value::Number(*number);
        return true;
    }

    // A reference, TRUE/FALSE, a call, or a bare name.
    bool ParseWord(Expr* expr, int depth, int* height, std::string* error) {
        std::size_t start = pos_;
        while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
        std::string_view word = text_.substr(start, pos_ - start);
        std::size_t afterWord = pos_;
        SkipBlanks();
        // The '(' decides before the word is tried as a reference or as TRUE, so "A1(2)" is a call
        // of a function named A1. Blanks may stand between the name and the parenthesis. word[0]
        // exists because ParseOperand saw the word's first character.
        if (Peek() == '(') {
            if (word.find('$') != std::string_view::npos || !(IsLetter(word[0]) || word[0] == '_'))
                return Fail("\"" + std::string(word) + "\" is not a function name", error);
            ++pos_;
            expr->kind = Expr::Kind::Call;
            expr->name = std::string(word);
            return ParseArguments(expr, depth, height, error);
        }
        pos_ = afterWord;
        if (std::optional<std::string> ref = CanonicalRef(word)) {
            expr->kind = Expr::Kind::Ref;
            expr->ref = *ref;
            return true;
        }
        if (EqualNoCase(word, "TRUE") || EqualNoCase(word, "FALSE")) {
            expr->kind = Expr::Kind::Constant;
            expr->value = Value::Boolean(EqualNoCase(word, "TRUE"));
            return true;
        }
        // What is left is a bare name, which parses but gives the #NAME? error when calculated.
        // With a '$' it can only have been meant as a reference, so it is refused while the sheet
        // is read.
        if (word.find('$') != std::string_view::npos)
            return Fail("\"" + std::string(word) + "\" is not a cell reference", error);
        expr->kind = Expr::Kind::Name;
        expr->name = std::string(word);
        return true;
    }

    // After the opening parenthesis: nothing, or arguments separated by commas, any of them empty.
    bool ParseArguments(Expr* call, int depth, int* height, std::string* error) {
        SkipBlanks();
        if (Peek() == ')') {
            ++pos_;
            return true;
        }
        for (;;) {
            SkipBlanks();
            Expr arg;
            // An empty place keeps the Expr as it was made and still counts as an argument: "F()"
            // has none, "F(,)" and "F(1,)" have two. At the end of the text this test passes too,
            // which leads to the message about the missing ')'.
            if (Peek() != ',' && Peek() != ')') {
                if (AtEnd()) return Fail("a call is not closed with ')'", error);
                int argHeight = 0;
                if (!ParseExpr(&arg, depth + 1, &argHeight, error)) return false;
                *height = std::max(*height, argHeight + 1);
                if (*height > kMaxHeight) return Fail("the formula holds too many operators in a row", error);
                SkipBlanks();
            }
            call->args.push_back(std::move(arg));
            if (Peek() == ',') {
                ++pos_;
                continue;
            }
            if (Peek() == ')') {
                ++pos_;
                return true;
            }
            if (AtEnd()) return Fail("a call is not closed with ')'", error);
            // A spreadsheet set to a language whose decimal mark is a comma separates arguments with
            // ';', and a formula copied from it comes that way.
            if (Peek() == ';')
                return Fail("xlsheet separates arguments with commas, not ';' " + Near(Rest()), error);
            return Fail("expected ',' or ')' " + Near(Rest()), error);
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// References come out left to right with repeats kept: "=B1+A1+B1" gives B1, A1, B1. Cells that
// the sheet does not hold are among them, so callers must look each one up. The recursion goes no
// deeper than the tree height the parser allows.
void CollectReferences(const Expr& expr, std::vector<std::string>* refs) {
    if (expr.kind == Expr::Kind::Ref) refs->push_back(expr.ref);
    for (const Expr& arg : expr.args) CollectReferences(arg, refs);
}

}  // namespace

std::string SheetError::What() const { return file + ":" + std::to_string(line) + ": " + message; }

// Gives the one spelling used as key throughout: "$b$7" and "b7" both become "B7". Nothing may
// stand before or after, not even a blank.
std::optional<std::string> CanonicalRef(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '$') ++i;
    std::string ref;
    int column = 0;
    while (i < text.size() && IsLetter(text[i])) {
        // Letters count in base 26 with A as 1, so "AB" is 1*26+2 = 28. The limit is tested after
        // each letter, and below after each digit, so a very long label is refused before the
        // number can overflow.
        column = column * 26 + (Upper(text[i]) - 'A' + 1);
        if (column > kMaxColumn) return std::nullopt;
        ref += Upper(text[i]);
        ++i;
    }
    if (ref.empty()) return std::nullopt;
    if (i < text.size() && text[i] == '$') ++i;
    // A row starts at 1 and has no leading zero: "A0" and "A01" are refused, so no cell has two
    // spellings.
    if (i >= text.size() || !IsDigit(text[i]) || text[i] == '0') return std::nullopt;
    long row = 0;
    while (i < text.size() && IsDigit(text[i])) {
        row = row * 10 + (text[i] - '0');
        if (row > kMaxRow) return std::nullopt;
        ref += text[i];
        ++i;
    }
    if (i != text.size()) return std::nullopt;
    return ref;
}

bool RefPosition(std::string_view ref, int* row, int* column) {
    std::optional<std::string> canonical = CanonicalRef(ref);
    // Takes the canonical spelling alone: "b7" or "$B$7" gives false and leaves the outputs
    // untouched. This also makes the loops below sound, as letters are followed by at least one
    // digit. Positions count from 0: "AB7" gives row 6, column 27.
    if (!canonical || *canonical != ref) return false;
    int c = 0;
    std::size_t i = 0;
    while (IsLetter(ref[i])) c = c * 26 + (ref[i++] - 'A' + 1);
    int r = 0;
    while (i < ref.size()) r = r * 10 + (ref[i++] - '0');
    *row = r - 1;
    *column = c - 1;
    return true;
}

std::optional<double> ReadDecimal(std::string_view text) {
    if (text.empty() || DecimalSpan(text) != text.size()) return std::nullopt;
    bool negative = text[0] == '-';
    // from_chars does not accept a leading '+', so the sign is taken off here and put back at the
    // end. A number too large for a double, such as 1e999, gives nothing.
    if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
    double number = 0;
    // from_chars reads the C locale's form whatever the process locale is.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -number : number;
}

// Expects the formula without its leading '='. After a false, *expr may hold part of a tree and
// must not be used.
bool ParseFormula(std::string_view formula, Expr* expr, std::string* error) {
    *expr = Expr{};
    return FormulaParser(formula).Parse(expr, error);
}

bool ParseContent(std::string_view content, SheetCell* cell, std::string* error) {
    cell->content = std::string(content);
    cell->formula = false;
    cell->expr = Expr{};
    cell->constant = Value::Nil();
    if (content.empty()) return true;
    if (content[0] == '=') {
        cell->formula = true;
        return ParseFormula(content.substr(1), &cell->expr, error);
    }
    // A content is a number only if the whole of it reads as one: "750" is a number, while "750 g"
    // and " 750" are texts. "1e999", out of range, becomes a text here, though within a formula it
    // is an error.
    if (std::optional<double> number = ReadDecimal(content)) {
        cell->constant = Value::Number(*number);
        return true;
    }
    // A leading apostrophe is dropped and forces a text, the way to hold "'750" or "'=A1" as
    // characters. It has no effect on the tests above, which already failed on the apostrophe.
    std::string_view text = content[0] == '\'' ? content.substr(1) : content;
    if (text.size() > kMaxText) {
        *error = TooLong(text.size());
        return false;
    }
    cell->constant = Value::Text(std::string(text));
    return true;
}

std::vector<std::string> References(const Expr& expr) {
    std::vector<std::string> refs;
    CollectReferences(expr, &refs);
    return refs;
}

std::optional<Sheet> Sheet::Parse(std::string_view text, const std::string& file, SheetError* error) {
    Sheet sheet;
    auto fail = [&](std::size_t line, std::string message) {
        *error = SheetError{file, line, std::move(message)};
        return std::nullopt;
    };

    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    // Left in place, the mark would become part of the first label, and "A1" there would not be
    // read as a reference.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        pos = 3;
        sheet.warnings_.push_back(SheetError{file, 1, "the sheet starts with a UTF-8 byte order mark; skipped"}.What());
    }
    while (pos < text.size()) {
        ++lineNumber;
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos
                                                                                : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        // The order matters: all_of is true for an empty line, so line[0] is read only when there
        // is a character. A comment needs its '#' in the first column.
        if (std::all_of(line.begin(), line.end(), IsBlank) || line[0] == '#') continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail(lineNumber, "expected a cell such as \"A1: 750\"");
        std::string_view label = line.substr(0, colon);
        std::optional<std::string> ref = CanonicalRef(label);
        if (!ref) return fail(lineNumber, "\"" + std::string(label) + "\" is not a cell reference");
        std::string_view content;
        // "A1:" and "A1: " both give an empty cell. Just one blank is taken as separator, so "A1:
        // x" holds the text " x" with its blank.
        if (colon + 1 < line.size()) {
            if (line[colon + 1] != ' ')
                return fail(lineNumber, "the cell reference must be followed by a colon and one space");
            content = line.substr(colon + 2);
        }
        // The canonical form is looked up, so "a1" and "$A$1" count as the same cell given twice.
        if (auto seen = sheet.index_.find(*ref); seen != sheet.index_.end())
            return fail(lineNumber, *ref + " is given twice (first on line " +
                                        std::to_string(sheet.cells_[seen->second].line) + ")");
        SheetCell cell;
        cell.ref = *ref;
        cell.line = lineNumber;
        std::string message;
        if (!ParseContent(content, &cell, &message)) return fail(lineNumber, message);
        // The index holds positions in cells_, taken before the cell is appended. The same
        // positions serve in order_ and in the indexes passed to Calculation::Run, so cells_ must
        // not be reordered.
        sheet.index_.emplace(cell.ref, sheet.cells_.size());
        sheet.cells_.push_back(std::move(cell));
    }

    // Calculation order, depth first without recursion (a long chain of cells must not exhaust the
    // stack); meeting a cell that is still in progress closes a circle.
    enum class State { Fresh, Active, Done };
    std::vector<State> state(sheet.cells_.size(), State::Fresh);
    std::vector<std::vector<std::string>> refs(sheet.cells_.size());
    for (std::size_t i = 0; i < sheet.cells_.size(); ++i)
        if (sheet.cells_[i].formula) refs[i] = References(sheet.cells_[i].expr);
    // One step of the walk: a cell, and which of its references to look at next, so that the walk
    // can go on there once a referred cell is done.
    struct Frame {
        std::size_t cell;
        std::size_t next;
    };
    for (std::size_t first = 0; first < sheet.cells_.size(); ++first) {
        if (!sheet.cells_[first].formula || state[first] != State::Fresh) continue;
        std::vector<Frame> stack{{first, 0}};
        state[first] = State::Active;
        while (!stack.empty()) {
            // This reference points into the stack, and the push_back at the end of the loop may
            // move its elements, so nothing may use `top` after that push.
            Frame& top = stack.back();
            if (top.next == refs[top.cell].size()) {
                state[top.cell] = State::Done;
                // A cell enters the order once its references are used up, thus after the formulas
                // it needs. With A1: =B1 and B1: =C1 and C1: 5, the order is B1, A1.
                sheet.order_.push_back(top.cell);
                stack.pop_back();
                continue;
            }
            const std::string& target = refs[top.cell][top.next++];
            auto found = sheet.index_.find(target);
            // Constants, empty cells and cells not in the sheet need no calculation, so they take
            // no place in the order and cannot close a circle.
            if (found == sheet.index_.end() || !sheet.cells_[found->second].formula) continue;
            std::size_t next = found->second;
            if (state[next] == State::Done) continue;
            if (state[next] == State::Active) {
                // The circle is the stack from `next` up; name it from the cell that comes first.
                std::vector<std::size_t> circle;
                // The stack may begin with cells that merely lead to the circle. With A1: =B1, C1:
                // =B1, B1: =C1 in this file order, it holds A1, B1, C1; A1 is left out, and the
                // rotation gives "C1 -> B1 -> C1". A cell that refers to itself gives "A1 -> A1".
                for (auto it = stack.begin(); it != stack.end(); ++it)
                    if (it->cell == next || !circle.empty()) circle.push_back(it->cell);
                auto firstInFile = std::min_element(circle.begin(), circle.end());
                std::rotate(circle.begin(), firstInFile, circle.end());
                std::string path;
                for (std::size_t c : circle) path += sheet.cells_[c].ref + " -> ";
                path += sheet.cells_[circle.front()].ref;
                return fail(sheet.cells_[circle.front()].line, "circular reference: " + path);
            }
            state[next] = State::Active;
            stack.push_back({next, 0});
        }
    }
    return sheet;
}

// Takes the canonical spelling. The pointer leads into the sheet's own cells, so it must not
// outlive the sheet.
const SheetCell* Sheet::Find(const std::string& ref) const {
    auto found = index_.find(ref);
    return found == index_.end() ? nullptr : &cells_[found->second];
}

// A given ref that is a formula is in the result itself, which Replug::SetWaiting relies on to
// mark the OpenMode cell along with the rest. A given constant is not, but its dependents are:
// with A1: 5, B1: =A1, C1: =B1, the refs {A1} give B1, C1.
std::vector<std::size_t> Sheet::Dependents(const std::vector<std::string>& refs) const {
    std::set<std::string> chosen(refs.begin(), refs.end());
    std::vector<std::size_t> result;
    // Calculation order puts every formula after the formulas it refers to, so one pass sees each
    // cell's sources decided before the cell itself.
    for (std::size_t i : order_) {
        const SheetCell& cell = cells_[i];
        bool recalculated = chosen.count(cell.ref) > 0;
        if (!recalculated) {
            for (const std::string& source : References(cell.expr))
                if (chosen.count(source) > 0) recalculated = true;
        }
        if (recalculated) {
            chosen.insert(cell.ref);
            result.push_back(i);
        }
    }
    return result;
}

std::vector<std::size_t> Sheet::Precedents(const std::vector<std::string>& refs,
                                           const std::function<bool(const SheetCell&)>& leaveOut) const {
    std::set<std::string> named(refs.begin(), refs.end());
    std::vector<bool> needed(cells_.size(), false);
    // Backwards through calculation order, every formula comes before the formulas it refers to, so
    // one pass finds what each needed cell draws on before that cell itself is reached.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        const SheetCell& cell = cells_[*it];
        // A named cell is looked through even if leaveOut would refuse it; another cell that is
        // left out hides what it alone draws on. With A1: =F(), B1: =A1, C1: =B1, naming C1 gives
        // A1, B1, but leaving out B1 gives nothing.
        bool wanted = named.count(cell.ref) > 0 || (needed[*it] && !leaveOut(cell));
        if (!wanted) continue;
        for (const std::string& source : References(cell.expr)) {
            auto found = index_.find(source);
            if (found != index_.end() && cells_[found->second].formula) needed[found->second] = true;
        }
    }
    std::vector<std::size_t> result;
    // `needed` marks what is referred to, so a named cell is in the result only if another cell
    // looked at above draws on it. Going forwards again puts the result in calculation order, as
    // Run needs it.
    for (std::size_t i : order_)
        if (needed[i] && !leaveOut(cells_[i])) result.push_back(i);
    return result;
}

// Looks at a formula without side effects: references give what the host holds now, and one call
// anywhere in the part looked at makes the whole result nullopt.
std::optional<Value> ValueWithoutCalls(const Expr& expr, const Host& host) {
    switch (expr.kind) {
    case Expr::Kind::Constant: return expr.value;
    case Expr::Kind::Ref: return host.GetCell(expr.ref);
    case Expr::Kind::Missing: return Value::Missing();
    case Expr::Kind::Name: return Value::Error(xlerrName);
    case Expr::Kind::Call: return std::nullopt;
    case Expr::Kind::Prefix: {
        std::optional<Value> operand = ValueWithoutCalls(expr.args[0], host);
        if (!operand) return std::nullopt;
        return OperatePrefix(expr.name, *operand);
    }
    case Expr::Kind::Binary: {
        std::optional<Value> left = ValueWithoutCalls(expr.args[0], host);
        std::optional<Value> right = left ? ValueWithoutCalls(expr.args[1], host) : std::nullopt;
        if (!right) return std::nullopt;
        return Operate(expr.name, *left, *right);
    }
    }
    return std::nullopt;
}

Value Evaluate(const Expr& expr, Host& host) {
    switch (expr.kind) {
    case Expr::Kind::Constant:
    case Expr::Kind::Ref:
    case Expr::Kind::Missing:
    case Expr::Kind::Name:
        // These four kinds yield a value in ValueWithoutCalls, never nullopt, so the result can be
        // taken without a test. A kind that could give nullopt must not join them.
        return *ValueWithoutCalls(expr, host);
    case Expr::Kind::Binary: {
        // Both sides are calculated, left first, as Calc does: a call on either side is made.
        Value left = Evaluate(expr.args[0], host);
        Value right = Evaluate(expr.args[1], host);
        return Operate(expr.name, left, right);
    }
    case Expr::Kind::Prefix:
        return OperatePrefix(expr.name, Evaluate(expr.args[0], host));
    case Expr::Kind::Call:
        break;
    }
    // Tested before the arguments are calculated: an unknown function gives #NAME?, and the calls
    // nested in its arguments are not made.
    if (!host.IsRegistered(expr.name)) return Value::Error(xlerrName);
    std::vector<Arg> args;
    args.reserve(expr.args.size());
    for (const Expr& arg : expr.args) {
        // An argument that is just a reference goes to the function as a reference; whatever else
        // is calculated first and goes as a value. So F(A1) passes the cell, and F(A1+0) what it
        // adds up to.
        if (arg.kind == Expr::Kind::Ref)
            args.push_back(Arg::Ref(arg.ref));
        else
            args.push_back(Evaluate(arg, host));
    }
    return host.Call(expr.name, args);
}

Calculation::Calculation(const Sheet& sheet, Host& host) : sheet_(sheet), host_(host) {}

// Clears the host's cells first, so that no value from an earlier calculation stays. Empty cells
// are not set. Replug::FirstPass, which calls Run cell by cell, has to call this itself
// beforehand.
void Calculation::LoadConstants() {
    host_.ClearCells();
    for (const SheetCell& cell : sheet_.Cells())
        if (!cell.formula && cell.constant.kind != Value::Kind::Nil) host_.SetCell(cell.ref, cell.constant);
}

bool Calculation::Run(const std::vector<std::size_t>& indexes, const CellReport& report, const Stop& stop) {
    for (std::size_t i : indexes) {
        const SheetCell& cell = sheet_.Cells()[i];
        // Asked before each cell, so a stop prevents the call that the cell would make; the cells
        // already calculated keep their new values in the host.
        if (stop && stop(cell)) return false;
        Value value = Evaluate(cell.expr, host_);
        // Stored before the next cell is calculated, as that one may read it from the host. Run
        // does not sort: indexes out of calculation order would make a formula read an old value.
        host_.SetCell(cell.ref, value);
        if (report) report(cell, value);
    }
    return true;
}

bool Calculation::RunAll(const CellReport& report, const Stop& stop) {
    LoadConstants();
    return Run(sheet_.Order(), report, stop);
}

}  // namespace kv::cli
