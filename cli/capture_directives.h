// A capture's lines read as the loggers' line protocol (host/directives.h): each line is one row of
// the log, "time,ms,line,note,row," then the values the line put in that row of the log's sheet (a
// DATA's values, a LABEL's labels in row 1), so that the rows with a row number, the last of each
// number kept, are the sheet the sketch made. A directive that writes no row (CLEARDATA, ROW,SET,
// CELL,SET, RESETTIMER, an answered ROW,GET or CELL,GET, MSG) says what it did in the note; a line of
// no directive is noted "not a directive"; one skipped says why. Answers go back to the port the
// line came from, CR LF at their end; a MSG is told as a note on standard error (never as a box).
#pragma once

#include <cstdint>
#include <string>

#include "cli/logging.h"
#include "cli/report.h"
#include "host/capture.h"
#include "host/directives.h"

namespace kv::cli {

// The header's column after the note: the row of the log's sheet that the line wrote.
inline constexpr const char* kDirectiveRowColumn = "row";

class DirectiveRows {
public:
    // `ref`: the OpenMode cell whose lines these are. At most `count` rows (0: no bound).
    DirectiveRows(LogFile& log, Reporter& reporter, std::string ref, kv::host::DirectiveClock clock, uint64_t count);
    // Takes the capture's next line, from the port `comId`, and writes its row. `note`: what the capture
    // says of the line itself (one that waited before the capture began). False when a write failed.
    bool Take(const kv::host::Capture::Line& line, int16_t comId, std::string note = "");
    uint64_t Written() const { return written_; }

private:
    kv::host::DirectiveSheet sheet_;
    LogFile& log_;
    Reporter& reporter_;
    std::string ref_;
    uint64_t count_;
    uint64_t written_ = 0;
};

}  // namespace kv::cli
