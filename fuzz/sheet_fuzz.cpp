// The sheet parser: any text is a sheet or an error that names a line of it; a sheet's calculation
// order holds every formula exactly once, each after the formulas it refers to; and every formula,
// its operators among them, calculates to a value (with no add-in loaded, calls give #NAME?).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "cli/sheet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kv::cli::SheetError error;
    auto sheet = kv::cli::Sheet::Parse(text, "fuzz.sheet", &error);
    if (!sheet) {
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (error.line == 0 || error.line > lines || error.message.empty()) __builtin_trap();
        return 0;
    }
    std::size_t formulas = 0;
    for (const auto& cell : sheet->Cells()) formulas += cell.formula;
    if (sheet->Order().size() != formulas) __builtin_trap();
    std::set<std::string> done;
    for (std::size_t index : sheet->Order()) {
        const auto& cell = sheet->Cells().at(index);
        if (!cell.formula || !done.insert(cell.ref).second) __builtin_trap();
        for (const auto& ref : kv::cli::References(cell.expr)) {
            const auto* referred = sheet->Find(ref);
            if (referred != nullptr && referred->formula && done.count(ref) == 0) __builtin_trap();
        }
    }
    kv::host::Host host;
    kv::cli::Calculation calculation(*sheet, host);
    calculation.RunAll([](const kv::cli::SheetCell&, const kv::host::Value& value) {
        if (value.kind == kv::host::Value::Kind::Str && value.str.size() > kv::cli::kMaxText) __builtin_trap();
    });
    return 0;
}
