#include "cli/operators.h"

#include <cmath>
#include <optional>
#include <string>

#include "cli/sheet.h"

namespace kv::cli {

using kv::host::Value;

namespace {

// Calc's rounding of nearly equal numbers (its rtl::math::approxEqual): equal when they differ by
// less than 2^-48 of each, which hides the last bits a decimal fraction loses in binary.
bool ApproxEqual(double a, double b) {
    if (a == b) return true;
    if (a == 0 || b == 0) return false;
    double d = std::fabs(a - b);
    if (!std::isfinite(d)) return false;
    constexpr double kE48 = 1.0 / (16777216.0 * 16777216.0);
    if (d > std::fabs(a) * kE48 || d > std::fabs(b) * kE48) return false;
    // Integers that a double holds exactly are equal only when they are the same.
    auto exact = [](double x) { return std::fabs(x) < 9007199254740992.0 && std::floor(x) == x; };
    return !(exact(d) && exact(std::fabs(a)) && exact(std::fabs(b)));
}

// A number as arithmetic takes an operand; an error value (the operand's, or #VALUE!) otherwise.
std::optional<double> Number(const Value& v, Value* error) {
    switch (v.kind) {
    case Value::Kind::Num: return v.num;
    case Value::Kind::Int: return v.integer;
    case Value::Kind::Bool: return v.boolean ? 1.0 : 0.0;
    case Value::Kind::Nil:
    case Value::Kind::Missing: return 0.0;
    case Value::Kind::Err: *error = v; return std::nullopt;
    case Value::Kind::Str: {
        std::string_view text = v.str;
        std::size_t first = text.find_first_not_of(' ');
        std::size_t last = text.find_last_not_of(' ');
        text = first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
        if (std::optional<double> number = ReadDecimal(text)) return *number;
        // Calc's conversion of a text in arithmetic knows its boolean words too.
        if (text.size() == 4 || text.size() == 5) {
            std::string upper;
            for (char c : text) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            if (upper == "TRUE") return 1.0;
            if (upper == "FALSE") return 0.0;
        }
        *error = Value::Error(xlerrValue);
        return std::nullopt;
    }
    }
    *error = Value::Error(xlerrValue);
    return std::nullopt;
}

// An operand of & as its text: a number as the general format writes it, TRUE and FALSE as the
// numbers Calc holds them as.
std::string Text(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Str: return v.str;
    case Value::Kind::Num: return kv::host::FormatGeneral(v.num);
    case Value::Kind::Int: return std::to_string(v.integer);
    case Value::Kind::Bool: return v.boolean ? "1" : "0";
    default: return "";
    }
}

Value Result(double number) {
    return std::isfinite(number) ? Value::Number(number == 0 ? 0.0 : number) : Value::Error(xlerrNum);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where a byte sorts, its case aside, as Calc's collation sorts the ASCII characters: blanks, then
// punctuation and symbols in the Unicode collation's order, then digits, then letters; other bytes
// after them in their own order.
int Rank(char c) {
    static constexpr std::string_view kOrder =
        "\t\n\v\f\r _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$0123456789abcdefghijklmnopqrstuvwxyz";
    auto byte = static_cast<unsigned char>(Lower(c));
    std::size_t at = kOrder.find(static_cast<char>(byte));
    if (byte < 0x80 && at != std::string_view::npos) return static_cast<int>(at) + 1;
    return byte < 0x80 ? 0 : static_cast<int>(kOrder.size()) + byte;  // control bytes first
}

// Alphabetical first; between texts that differ only in case, the lower case first.
int CompareTexts(const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int x = Rank(a[i]);
        int y = Rank(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return Lower(a[i]) == a[i] ? -1 : 1;  // a[i] is the lower-case one
    return 0;
}

// -1, 0 or 1: left below, equal to or above right. An empty cell is 0 beside a number and "" beside
// a text; every number is below every text.
int Compare(const Value& left, const Value& right) {
    auto isText = [](const Value& v) { return v.kind == Value::Kind::Str; };
    auto isEmpty = [](const Value& v) { return v.kind == Value::Kind::Nil || v.kind == Value::Kind::Missing; };
    if (isText(left) || isText(right)) {
        if (isText(left) && isText(right)) return CompareTexts(left.str, right.str);
        if (isEmpty(left)) return right.str.empty() ? 0 : -1;
        if (isEmpty(right)) return left.str.empty() ? 0 : 1;
        return isText(left) ? 1 : -1;
    }
    Value unused;
    double a = *Number(left, &unused);
    double b = *Number(right, &unused);
    if (ApproxEqual(a, b)) return 0;
    return a < b ? -1 : 1;
}

}  // namespace

bool IsBinaryOperator(std::string_view op) {
    for (std::string_view known : {"+", "-", "*", "/", "&", "=", "<>", "<", ">", "<=", ">="})
        if (op == known) return true;
    return false;
}

Value Operate(std::string_view op, const Value& left, const Value& right) {
    if (left.kind == Value::Kind::Err) return left;
    if (right.kind == Value::Kind::Err) return right;
    if (op == "&") {
        std::string text = Text(left) + Text(right);
        // The host's texts are counted strings: a longer one cannot be held, and is not cut silently.
        if (text.size() > kMaxText) return Value::Error(xlerrValue);
        return Value::Text(std::move(text));
    }
    if (op == "+" || op == "-" || op == "*" || op == "/") {
        Value error;
        std::optional<double> a = Number(left, &error);
        if (!a) return error;
        std::optional<double> b = Number(right, &error);
        if (!b) return error;
        if (op == "/") return *b == 0 ? Value::Error(xlerrDiv0) : Result(*a / *b);
        if (op == "*") return Result(*a * *b);
        double sum = op == "+" ? *b : -*b;
        // Calc's sums: nearly opposite numbers add up to 0, not to the bits the decimals left over.
        if (((*a < 0 && sum > 0) || (*a > 0 && sum < 0)) && ApproxEqual(*a, -sum)) return Value::Number(0);
        return Result(*a + sum);
    }
    int order = Compare(left, right);
    if (op == "=") return Value::Boolean(order == 0);
    if (op == "<>") return Value::Boolean(order != 0);
    if (op == "<") return Value::Boolean(order < 0);
    if (op == ">") return Value::Boolean(order > 0);
    if (op == "<=") return Value::Boolean(order <= 0);
    if (op == ">=") return Value::Boolean(order >= 0);
    return Value::Error(xlerrValue);
}

Value OperatePrefix(std::string_view op, const Value& operand) {
    if (op == "+") return operand;
    Value error;
    std::optional<double> number = Number(operand, &error);
    if (!number) return error;
    return Result(-*number);
}

}  // namespace kv::cli
