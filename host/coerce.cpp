// The conversions of xlCoerce: any value to a number, an integer or a text, or no conversion at all.
#include <cmath>

#include "host/values.h"

namespace kv::host {

namespace {

// Empty and missing values count as 0, as a blank cell does in arithmetic. Infinity, NaN, error
// values and text that ParseNumber turns down give no conversion, which Coerce passes on as
// nullopt.
std::optional<double> ToNumber(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Num: return std::isfinite(v.num) ? std::optional<double>(v.num) : std::nullopt;
        case Value::Kind::Int: return v.integer;
        case Value::Kind::Str: return ParseNumber(v.str);
        case Value::Kind::Bool: return v.boolean ? 1.0 : 0.0;
        case Value::Kind::Nil:
        case Value::Kind::Missing: return 0.0;
        case Value::Kind::Err: return std::nullopt;
    }
    return std::nullopt;
}

// Empty and missing become an empty text, not a failure, so Coerce then returns a Str without
// bytes rather than Nil. Errors and non-finite numbers have no text form here.
std::optional<std::string> ToText(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Str: return v.str;
        case Value::Kind::Num:
            if (!std::isfinite(v.num)) return std::nullopt;
            return FormatGeneral(v.num);
        case Value::Kind::Int: return std::to_string(v.integer);
        case Value::Kind::Bool: return std::string(v.boolean ? "TRUE" : "FALSE");
        case Value::Kind::Nil:
        case Value::Kind::Missing: return std::string();
        case Value::Kind::Err: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> Coerce(const Value& v, Wanted wanted) {
    switch (wanted) {
        case Wanted::Number: {
            auto n = ToNumber(v);
            if (!n) return std::nullopt;
            return Value::Number(*n);
        }
        case Wanted::Integer: {
            auto n = ToNumber(v);
            if (!n) return std::nullopt;
            double rounded = std::round(*n);  // half away from zero
            // Tested after rounding and before the cast, because casting a double outside
            // int16_t's range is undefined. 32767.4 rounds to 32767 and passes; 32767.5 rounds to
            // 32768 and is refused.
            if (rounded < -32768.0 || rounded > 32767.0) return std::nullopt;
            return Value::Integer(static_cast<int16_t>(rounded));
        }
        case Wanted::Text: {
            auto t = ToText(v);
            if (!t) return std::nullopt;
            return Value::Text(std::move(*t));
        }
    }
    return std::nullopt;
}

}  // namespace kv::host
