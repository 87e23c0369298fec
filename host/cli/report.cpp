#include "host/cli/report.h"

#include <cstdio>
#include <iostream>

#include "host/cli/format.h"
#include "host/cli/session.h"
#include "platform/user.h"

namespace kv::cli {

namespace {

void WriteErr(const std::string& text) {
    // Standard output first, so that a terminal shows cells and boxes in the order they came.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void Reporter::Emit(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void Reporter::Cell(const std::string& ref, const kv::host::Value& value) {
    if (json_) {
        Emit("{\"cell\":" + JsonString(ref) + ",\"type\":\"" + std::string(TypeName(value)) +
             "\",\"value\":" + JsonValue(value) + "}");
    } else if (!quietCells_) {
        Emit(ref.empty() ? Human(value) : ref + ": " + Human(value));
    }
}

void Reporter::Box(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style) {
    if (json_) {
        Emit(BoxEvent(owner, caption, text, style));
        return;
    }
    Frame(caption, text, (style & MB_ICONEXCLAMATION) == MB_ICONEXCLAMATION);
}

void Reporter::Alert(const kv::host::Alert& alert) {
    if (json_) {
        Emit(AlertEvent(alert));
        return;
    }
    Frame("Alert", alert.text, false);
}

void Reporter::Note(const std::string& text) { WriteErr(text + "\n"); }

void Reporter::Frame(const std::string& caption, const std::string& text, bool exclamation) {
    WriteErr(FramedBox(caption, text, exclamation, modal_ ? "OK: press Enter" : "OK"));
    if (modal_) {
        // The box is modal: the add-in waits until the person has read it. End of input, or a
        // Ctrl-C that breaks the read, dismisses it as well.
        std::string ignored;
        CatchInterrupts(true);
        if (!Interrupted()) std::getline(std::cin, ignored);
        CatchInterrupts(false);
    }
}

}  // namespace kv::cli
