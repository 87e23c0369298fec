// Values as a person and the spreadsheet read them: equality, error texts, the general number format.
#include "host/values.h"

#include <charconv>
#include <cmath>
#include <ostream>

namespace kv::host {

bool Value::operator==(const Value& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Num: return num == other.num;
        case Kind::Int: return integer == other.integer;
        case Kind::Str: return str == other.str;
        case Kind::Bool: return boolean == other.boolean;
        case Kind::Err: return err == other.err;
        case Kind::Nil:
        case Kind::Missing: return true;
    }
    return false;
}

std::string ErrorText(int16_t err) {
    switch (err) {
        case xlerrNull: return "#NULL!";
        case xlerrDiv0: return "#DIV/0!";
        case xlerrValue: return "#VALUE!";
        case xlerrRef: return "#REF!";
        case xlerrName: return "#NAME?";
        case xlerrNum: return "#NUM!";
        case xlerrNA: return "#N/A";
    }
    // No cell can hold another code; show it rather than pass it off as a known one.
    return "#ERR" + std::to_string(err) + "!";
}

std::string FormatGeneral(double number) {
    if (!std::isfinite(number)) return ErrorText(xlerrNum);  // no cell holds one
    if (number == 0) return "0";                             // -0 too
    // %.15G: fifteen significant digits, trailing zeros dropped, an exponent from 1E+15 up and below
    // 1E-04, written with at least two digits. to_chars does it without looking at the locale.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 15);
    if (ec != std::errc()) return ErrorText(xlerrNum);
    std::string text(buffer, end);
    for (char& c : text) {
        if (c == 'e') c = 'E';
    }
    return text;
}

std::string Display(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Num: return FormatGeneral(v.num);
        case Value::Kind::Int: return std::to_string(v.integer);
        case Value::Kind::Str: {
            std::string out = "\"";
            for (char c : v.str) {
                out += c;
                if (c == '"') out += '"';  // as a formula writes a quote inside a text
            }
            return out + "\"";
        }
        case Value::Kind::Bool: return v.boolean ? "TRUE" : "FALSE";
        case Value::Kind::Err: return ErrorText(v.err);
        case Value::Kind::Nil:
        case Value::Kind::Missing: return "";
    }
    return "";
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Nil: return os << "Nil";
        case Value::Kind::Missing: return os << "Missing";
        case Value::Kind::Num: return os << "Num " << FormatGeneral(v.num);
        case Value::Kind::Int: return os << "Int " << v.integer;
        case Value::Kind::Str: return os << "Str " << Display(v);
        case Value::Kind::Bool: return os << "Bool " << Display(v);
        case Value::Kind::Err: return os << "Err " << ErrorText(v.err);
    }
    return os;
}

std::optional<double> ParseNumber(std::string_view text) {
    std::size_t i = 0;
    bool plus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        plus = text[i] == '+';
        ++i;
    }
    auto digits = [&] {
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // The grammar above is a subset of what from_chars reads, except the '+' it does not take.
    const char* first = text.data() + (plus ? 1 : 0);
    double number = 0;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace kv::host
