// Where xlsheet tells what happens: calculated cells on standard output, message boxes and alerts
// framed on standard error (or all three as JSON events on standard output), in the order they happen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/elapsed.h"
#include "cli/window.h"
#include "host/host.h"
#include "platform/comm.h"

namespace kv::cli {

class Reporter {
public:
    // `modal`: a box or alert waits for Enter on standard input before the add-in goes on. JSON
    // events carry "t", the milliseconds since the reporter was made (the start of the run).
    Reporter(bool json, bool modal) : json_(json), modal_(modal) {}

    // A calculated cell; an empty ref is a console formula that belongs to no cell. `formula` is the
    // cell's content as the sheet gives it, shown beside the value when ShowFormulas is on.
    void Cell(const std::string& ref, const kv::host::Value& value, std::string_view formula = {});
    void Box(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style);
    void Alert(const kv::host::Alert& alert);
    // A line that a capture took from the port of the OpenMode cell `ref`, `ms` after the capture
    // began: {"line":{"cell":"A1","text":"...","ms":N}} with JSON, else "A1: "TEXT"" like a cell; a
    // note (a line that waited before the capture began, a row whose fields do not fit) follows as
    // "note":"..." or in parentheses. `more`: JSON members after those (a captured line's fields).
    void Captured(const std::string& ref, const std::string& text, uint64_t ms, const std::string& note = "",
                  std::string_view more = {});
    // The columns a capture splits the lines of `ref` into, once they are known, as a JSON event:
    // {"columns":{"cell":"A1","separator":",","names":["field 1","weight (g)"]}}; nothing without JSON.
    void Columns(const std::string& ref, std::string_view separator, const std::vector<std::string>& names);
    // A line for the person on standard error (also in JSON mode, which keeps standard output clean).
    void Note(const std::string& text);
    // The driver's notes told since the last time (why a device was refused, that one hung up), each
    // told as Advise tells it; a device that is not there points at --list-ports. Called before each
    // box and each cell is reported, so a call's reason comes before its boxes.
    void DriverNotes();
    // A note for the person: "xlsheet: port 0 (/dev/ttyUSB0): TEXT" (the subject left out when the
    // note has none) on standard error, or with JSON the event
    // {"note":{"device":"/dev/ttyUSB0","port":0,"text":"TEXT"}} (the device and port where the note
    // has them); nothing at all when quiet.
    void Advise(const kv::comm::Note& note);
    void Advise(const std::string& text) { Advise(kv::comm::Note{"", -1, text}); }
    void Quiet(bool quiet) { quiet_ = quiet; }
    // While held, message boxes, alerts and the driver's notes are dropped unseen: a log's quiet tries
    // to open a port that went away, whose failures one note has told already.
    void Hold(bool hold) { held_ = hold; }
    // A line that the person typed while a box waited for Enter is more than an OK: the console takes
    // it (to calculate next); without a taker it is told in a note, never dropped unseen.
    void OnTypedAtBox(std::function<void(std::string)> taker) { typedAtBox_ = std::move(taker); }
    // The texts of the boxes shown between the last two cells reported: those of the call just
    // reported.
    const std::vector<std::string>& CallBoxes() const { return callBoxes_; }

    // Cells calculated from now on are not printed in the readable form (the log takes standard
    // output); JSON events are never held back.
    void QuietCells(bool quiet) { quietCells_ = quiet; }
    bool Json() const { return json_; }
    // The readable form of a sheet's cells says which formula gave the value ("A3: 17  # =..."), each
    // line cut to `columns` (0: off). For a person at a terminal; piped output stays plain.
    void ShowFormulas(std::size_t columns) { formulaColumns_ = columns; }
    // The --window on standard output: a note or box that a terminal shows below it moves it down,
    // so that the next row draws the window under the note instead of over it.
    void Beside(Window* window) { window_ = window; }

private:
    void Frame(const std::string& caption, const std::string& text, bool exclamation);
    void Emit(const std::string& line);  // one line on standard output, flushed
    // A JSON event ("{...}"), written with "t" as its last member.
    void Event(const std::string& event);

    bool json_;
    bool modal_;
    bool quietCells_ = false;
    bool quiet_ = false;
    bool held_ = false;
    std::function<void(std::string)> typedAtBox_;
    std::vector<std::string> boxes_;      // shown since the last cell
    std::vector<std::string> callBoxes_;  // shown before the last cell
    std::size_t formulaColumns_ = 0;
    Window* window_ = nullptr;
    Elapsed sinceStart_;
};

}  // namespace kv::cli
