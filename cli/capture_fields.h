// A capture's lines split into fields (host/fields.h): the row of each line is the log's "time,ms",
// the line as it came, a note, then one column per field. The header waits until the splitter knows
// the columns (their names, the units the first lines carry), and so do the rows of those lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cli/logging.h"
#include "cli/report.h"
#include "host/capture.h"
#include "host/fields.h"

namespace kv::cli {

// The header's columns between the line's own column and the fields.
inline constexpr const char* kFieldsNoteColumn = "note";

class FieldRows {
public:
    // `ref` and `column`: the OpenMode cell whose lines these are and its column's name. At most
    // `count` rows (0: no bound); the header is written only with `header`.
    FieldRows(kv::host::FieldOptions options, LogFile& log, Reporter& reporter, std::string ref, std::string column,
              bool header, uint64_t count);
    // Takes the capture's next line and writes the rows that are ready. `note`: what the capture says
    // of the line itself (one that waited before the capture began), before the fields' own note.
    // False when a write failed.
    bool Take(kv::host::Capture::Line line, std::string note = "");
    // A row with no line (an asking capture's query that got no answer): its time, an empty line,
    // the note and no fields, written in its place after the lines taken before it.
    bool TakeLineless(uint64_t ms, std::string note);
    // The end of the capture: the header settled with the lines seen, written with their rows.
    bool Finish();
    uint64_t Written() const { return written_; }

private:
    bool WriteReady();
    // The lineless rows taken before the line numbered `line` (all of them: SIZE_MAX).
    bool WriteLineless(std::size_t line);

    kv::host::FieldSplitter splitter_;
    bool auto_;
    LogFile& log_;
    Reporter& reporter_;
    std::string ref_;
    std::string column_;
    bool header_;
    bool headerDone_ = false;
    std::vector<bool> numbers_;  // per column of the header: it holds numbers
    uint64_t count_;
    uint64_t written_ = 0;
    std::deque<kv::host::Capture::Line> lines_;  // taken, not yet written: the first is line number first_
    std::deque<std::string> notes_;              // the capture's note of each of lines_
    std::size_t first_ = 0;
    struct Lineless {
        std::size_t before;  // the lines taken before it
        uint64_t ms;
        std::string note;
    };
    std::deque<Lineless> lineless_;
};

}  // namespace kv::cli
