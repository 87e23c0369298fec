#include "cli/report.h"

#include <unistd.h>

#include <cstdio>

#include "cli/input.h"
#include "cli/session.h"
#include "host/format.h"
#include "platform/comm.h"
#include "platform/user.h"

namespace kv::cli {

namespace {

void WriteErr(const std::string& text) {
    // Standard output first, so that a terminal shows cells and boxes in the order they came.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string WithFormula(std::string line, std::string_view formula, std::size_t columns) {
    constexpr std::string_view kMark = "  # ";
    constexpr std::string_view kCut = "...";
    std::string shown = kv::host::Visible(formula);
    if (line.size() + kMark.size() + shown.size() > columns) {
        // Cut to the terminal's width rather than let the line wrap over the next; a comment with
        // too little room to say anything is left out, never the value.
        if (line.size() + kMark.size() + kCut.size() + 2 > columns) return line;
        shown.resize(columns - line.size() - kMark.size() - kCut.size());
        shown += kCut;
    }
    return line + std::string(kMark) + shown;
}

}  // namespace

void Reporter::Emit(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void Reporter::Event(const std::string& event) {
    // Every event ends with its time: the object's closing brace gets "t" before it.
    Emit(event.substr(0, event.size() - 1) + ",\"t\":" + std::to_string(sinceStart_.Now()) + "}");
}

void Reporter::DriverNotes() {
    if (held_) {
        kv::comm::TakeNotes();
        return;
    }
    for (kv::comm::Note& note : kv::comm::TakeNotes()) {
        if (note.absent) note.text += " (xlsheet --list-ports lists the ports that are present)";
        Advise(note);
    }
}

void Reporter::Cell(const std::string& ref, const kv::host::Value& value, std::string_view formula) {
    DriverNotes();
    callBoxes_ = std::move(boxes_);
    boxes_.clear();
    if (json_) {
        Event("{\"cell\":" + kv::host::JsonString(ref) + ",\"type\":\"" + std::string(kv::host::TypeName(value)) +
              "\",\"value\":" + kv::host::JsonValue(value) + "}");
    } else if (!quietCells_) {
        std::string line = ref.empty() ? kv::host::Human(value) : ref + ": " + kv::host::Human(value);
        if (formulaColumns_ != 0 && !formula.empty()) line = WithFormula(std::move(line), formula, formulaColumns_);
        Emit(line);
    }
}

void Reporter::Captured(const std::string& ref, const std::string& text, uint64_t ms, const std::string& note,
                        std::string_view more) {
    DriverNotes();
    if (json_) {
        Event("{\"line\":{\"cell\":" + kv::host::JsonString(ref) + ",\"text\":" + kv::host::JsonString(text) +
              ",\"ms\":" + std::to_string(ms) + (note.empty() ? "" : ",\"note\":" + kv::host::JsonString(note)) +
              std::string(more) + "}}");
    } else if (!quietCells_) {
        Emit(ref + ": " + kv::host::Human(kv::host::Value::Text(text)) + (note.empty() ? "" : " (" + note + ")"));
    }
}

void Reporter::Columns(const std::string& ref, std::string_view separator, const std::vector<std::string>& names) {
    if (!json_) return;
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + kv::host::JsonString(name);
    Event("{\"columns\":{\"cell\":" + kv::host::JsonString(ref) + ",\"separator\":" + kv::host::JsonString(separator) +
          ",\"names\":[" + list + "]}}");
}

void Reporter::Box(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style) {
    // The driver's reason first: the boxes are the add-in's fixed texts, and for a refused open the
    // reason is the one line that helps (a box may even say "locked by another device" for a
    // permission refusal).
    DriverNotes();
    if (held_) return;
    boxes_.push_back(text);
    if (json_) {
        Event(kv::host::BoxEvent(owner, caption, text, style));
        return;
    }
    Frame(caption, text, (style & MB_ICONEXCLAMATION) == MB_ICONEXCLAMATION);
}

void Reporter::Alert(const kv::host::Alert& alert) {
    if (held_) return;
    if (json_) {
        Event(kv::host::AlertEvent(alert));
        return;
    }
    Frame("Alert", alert.text, false);
}

// A note may carry what a sheet or a device said (a file name, a formula): its control bytes are
// shown, not obeyed by the terminal.
void Reporter::Note(const std::string& text) {
    WriteErr(kv::host::Visible(text, true) + "\n");
    if (window_ != nullptr && isatty(STDERR_FILENO) == 1) window_->Below();
}

void Reporter::Advise(const kv::comm::Note& note) {
    if (quiet_) return;
    if (!json_) {
        Note("xlsheet: " + kv::comm::NoteLine(note));
        return;
    }
    Event(kv::host::NoteEvent(note));
}

void Reporter::Frame(const std::string& caption, const std::string& text, bool exclamation) {
    WriteErr(kv::host::FramedBox(caption, text, exclamation, modal_ ? "OK: press Enter" : "OK"));
    if (window_ != nullptr && isatty(STDERR_FILENO) == 1) window_->Below();
    if (modal_) {
        // The box is modal: the add-in waits until the person has read it. End of input dismisses
        // it as well, and so does a signal that comes while no step is in hand (an alert of --add);
        // during a call a signal ends xlsheet there and then.
        std::string typed;
        if (ReadStdinLine(&typed, signals::WakeFd()) != LineRead::Line) return;
        if (!typed.empty() && typed.back() == '\r') typed.pop_back();
        if (typed.find_first_not_of(" \t") == std::string::npos) return;
        if (typedAtBox_) typedAtBox_(typed);
        else Note("xlsheet: the box took the line typed while it waited as its OK, and nothing more: " + typed);
    }
}

}  // namespace kv::cli
