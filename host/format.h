// How the front ends write values: JSON texts and numbers for xlsheet's --json, CSV fields for its log,
// the readable form for a person at a terminal, and the framed boxes and JSON events of boxes, alerts
// and notes. Used by both front ends: xlsheet (cli/) and the Calc bridge (calc/), which writes the same
// boxes and notes to the office's standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"
#include "platform/comm.h"

namespace kv::host {

// A JSON string of the bytes: each byte stands for the character of the same code (0 to 255).
// Quote, backslash and control characters are escaped, and so is every byte from 127 up, so the
// output is plain ASCII whatever the bytes are.
std::string JsonString(std::string_view bytes);
// A number in its shortest form that reads back exactly (2000, 0.5, 1e+21); null when not finite,
// which JSON cannot carry.
std::string JsonNumber(double number);
// "num", "int", "str", "bool", "err" or "nil" (a missing value counts as nil).
std::string_view TypeName(const kv::host::Value& value);
// The JSON form of a value: a number, a string, true/false, the error's text, or null.
std::string JsonValue(const kv::host::Value& value);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF, quotes doubled.
std::string CsvField(std::string_view bytes);
// Whether a spreadsheet that imports the text as a CSV field would take it for a formula: a leading
// '=' or '@', or a leading '+' or '-' when the whole text is no number.
bool LooksLikeFormula(std::string_view text);
// A value as a CSV field: numbers exact, texts as their bytes (with a ' in front when they look like
// a formula), TRUE/FALSE, the error text, nothing for an empty value.
std::string CsvValue(const kv::host::Value& value);

// Bytes made safe for a terminal: printable ASCII as it is, every other byte as \xHH (so that no
// byte a device sent can drive the terminal). Line feeds and tabs stay when `keepLines`.
std::string Visible(std::string_view bytes, bool keepLines = false);
// A value as a person reads it: 3, 0.5, "OK" (quoted), TRUE, #VALUE!, (empty).
std::string Human(const kv::host::Value& value);

// A message box or alert as a person reads it on a terminal: the caption in the top rule, each line
// of the text behind "| " ("(!) " first for the exclamation icon), and `button` in the bottom rule.
// Ends with a line feed.
std::string FramedBox(const std::string& caption, const std::string& text, bool exclamation,
                      const std::string& button);
// The JSON events of a message box and an alert, one line each, without the line feed.
std::string BoxEvent(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style);
std::string AlertEvent(const kv::host::Alert& alert);
// The JSON event of a driver's note (why a device was refused, a device that hung up), one line.
std::string NoteEvent(const kv::comm::Note& note);

}  // namespace kv::host
