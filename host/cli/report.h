// Where xlsheet tells what happens: calculated cells on standard output, message boxes and alerts
// framed on standard error (or all three as JSON events on standard output), in the order they happen.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace kv::cli {

class Reporter {
public:
    // `modal`: a box or alert waits for Enter on standard input before the add-in goes on.
    Reporter(bool json, bool modal) : json_(json), modal_(modal) {}

    // A calculated cell; an empty ref is a console formula that belongs to no cell.
    void Cell(const std::string& ref, const kv::host::Value& value);
    void Box(uint16_t owner, const std::string& caption, const std::string& text, uint16_t style);
    void Alert(const kv::host::Alert& alert);
    // A line for the person on standard error (also in JSON mode, which keeps standard output clean).
    void Note(const std::string& text);
    // The driver's notes told since the last time (why a device was refused, that one hung up): each
    // as "xlsheet: /dev/ttyS0: permission denied (...)" on standard error, or with --json as the event
    // {"note":{"device":"/dev/ttyS0","text":"..."}} ("port":N after the device when the note is about
    // an open port). Called before each cell is reported, so the notes follow the boxes of its call.
    void DriverNotes();

    // Cells calculated from now on are not printed in the readable form (the log takes standard
    // output); JSON events are never held back.
    void QuietCells(bool quiet) { quietCells_ = quiet; }
    bool Json() const { return json_; }

private:
    void Frame(const std::string& caption, const std::string& text, bool exclamation);
    void Emit(const std::string& line);  // one line on standard output, flushed

    bool json_;
    bool modal_;
    bool quietCells_ = false;
};

}  // namespace kv::cli
