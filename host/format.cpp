/*
 * Writes values, boxes, alerts and notes as JSON, as CSV fields or as text for a terminal. The
 * functions keep no state and build on a few shared ones: JSON and CSV numbers go through
 * ShortestNumber, texts in the JSON events through JsonString, and Human and FramedBox pass device
 * text through Visible. CsvValue asks LooksLikeFormula before it quotes a text.
 */
#include "host/format.h"

#include <charconv>
#include <cmath>

#include "host/values.h"

namespace kv::host {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// to_chars without a format gives the shortest digits that read back to the same double, with a
// '.' whatever the locale. It writes no ending zero byte, so the string is built from the two
// pointers.
std::string ShortestNumber(double number) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    if (ec != std::errc()) return "0";  // cannot happen: 64 bytes hold any double
    return std::string(buffer, end);
}

}  // namespace

std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        // The cast keeps bytes from 0x80 up positive; a negative value would index outside kHex
        // below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string JsonNumber(double number) {
    if (!std::isfinite(number)) return "null";
    return ShortestNumber(number);
}

std::string_view TypeName(const kv::host::Value& value) {
    using Kind = kv::host::Value::Kind;
    switch (value.kind) {
    case Kind::Num: return "num";
    case Kind::Int: return "int";
    case Kind::Str: return "str";
    case Kind::Bool: return "bool";
    case Kind::Err: return "err";
    case Kind::Nil:
    case Kind::Missing: break;
    }
    return "nil";
}

// The JSON alone does not tell all kinds apart: a Num of 2000 and an Int of 2000 both give 2000,
// and an error is a string as a text is. TypeName gives the difference.
std::string JsonValue(const kv::host::Value& value) {
    using Kind = kv::host::Value::Kind;
    switch (value.kind) {
    case Kind::Num: return JsonNumber(value.num);
    case Kind::Int: return std::to_string(value.integer);
    case Kind::Str: return JsonString(value.str);
    case Kind::Bool: return value.boolean ? "true" : "false";
    case Kind::Err: return JsonString(kv::host::ErrorText(value.err));
    case Kind::Nil:
    case Kind::Missing: break;
    }
    return "null";
}

// A field that needs no quotes comes back unchanged; otherwise a"b becomes "a""b".
std::string CsvField(std::string_view bytes) {
    if (bytes.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(bytes);
    std::string out = "\"";
    for (char c : bytes) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool LooksLikeFormula(std::string_view text) {
    if (text.empty()) return false;
    switch (text[0]) {
    case '=':
    case '@': return true;
    // A sign starts a formula too, unless the whole text is a number ("-12.5" is data; "-2+3+..."
    // and "-cmd" are not).
    case '+':
    case '-': return !kv::host::ParseNumber(text).has_value();
    default: return false;
    }
}

std::string CsvValue(const kv::host::Value& value) {
    using Kind = kv::host::Value::Kind;
    switch (value.kind) {
    // A number that is not finite leaves the field empty, where JsonNumber writes null.
    case Kind::Num: return std::isfinite(value.num) ? ShortestNumber(value.num) : "";
    case Kind::Int: return std::to_string(value.integer);
    // A spreadsheet that opens the log would run such a text (a device's answer, say) as a formula;
    // the apostrophe keeps it a text there, as it does when typed into a cell.
    case Kind::Str: return CsvField(LooksLikeFormula(value.str) ? "'" + value.str : value.str);
    case Kind::Bool: return value.boolean ? "TRUE" : "FALSE";
    case Kind::Err: return CsvField(kv::host::ErrorText(value.err));
    case Kind::Nil:
    case Kind::Missing: break;
    }
    return "";
}

std::string Visible(std::string_view bytes, bool keepLines) {
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        // CR is escaped even with keepLines, since it would send the cursor back over the line
        // already written.
        if ((c >= 0x20 && c < 0x7f) || (keepLines && (c == '\n' || c == '\t'))) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string Human(const kv::host::Value& value) {
    using Kind = kv::host::Value::Kind;
    switch (value.kind) {
    case Kind::Str: {
        std::string out = "\"";
        // Quotes are doubled after Visible, which leaves them as they are: say "hi" comes out as
        // "say ""hi""".
        for (char c : Visible(value.str)) {
            out += c;
            if (c == '"') out += '"';  // as a formula writes a quote inside a text
        }
        return out + "\"";
    }
    case Kind::Nil:
    case Kind::Missing: return "(empty)";
    default: return kv::host::Display(value);
    }
}

namespace {
constexpr std::size_t kFrameWidth = 60;
}  // namespace

std::string FramedBox(const std::string& caption, const std::string& text, bool exclamation,
                      const std::string& button) {
    // The caption is made visible without keepLines, so a line feed in it becomes \x0a and the top
    // rule stays one line.
    std::string title = "+--[ " + Visible(caption) + " ]";
    // The test keeps the unsigned subtraction from wrapping round for a long caption. "Log" gives
    // a title of 10 characters and 50 dashes; a longer title than the frame is left whole.
    if (title.size() < kFrameWidth) title.append(kFrameWidth - title.size(), '-');
    std::string out = title + "\n";
    std::string body = Visible(text, true);
    if (exclamation) body = "(!) " + body;
    std::size_t start = 0;
    // Runs at least once, so an empty text still gives one "| " line, and a line feed at the end
    // of the text gives an empty last one.
    for (;;) {
        std::size_t end = body.find('\n', start);
        out += "| " + body.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string bottom = "[ " + button + " ]";
    // For "OK" the button part is 6 characters, so 53 dashes and the '+' bring the rule to 60. A
    // button too wide for the frame still gets one dash.
    out += "+" + std::string(kFrameWidth > bottom.size() + 1 ? kFrameWidth - bottom.size() - 1 : 1, '-') +
           bottom + "\n";
    return out;
}

// JsonString escapes line feeds in the caption and the text, which keeps the event on one line.
std::string BoxEvent(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style) {
    return "{\"box\":{\"owner\":" + std::to_string(owner) + ",\"caption\":" + JsonString(caption) +
           ",\"text\":" + JsonString(text) + ",\"style\":" + std::to_string(style) + "}}";
}

std::string NoteEvent(const kv::comm::Note& note) {
    // A note about the sheet itself (a host's warning) names no device.
    std::string device = note.device.empty() ? "" : "\"device\":" + JsonString(note.device) + ",";
    // Port 0 is written; only a negative port is left out. Each optional part brings its own
    // comma, which is right because "text" always follows.
    std::string port = note.port >= 0 ? "\"port\":" + std::to_string(note.port) + "," : "";
    return "{\"note\":{" + device + port + "\"text\":" + JsonString(note.text) + "}}";
}

std::string AlertEvent(const kv::host::Alert& alert) {
    return "{\"alert\":{\"text\":" + JsonString(alert.text) + ",\"type\":" + std::to_string(alert.type) + "}}";
}

}  // namespace kv::host
