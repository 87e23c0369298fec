// What the add-in's fixed boxes cannot say, told by the host in a note after a call's boxes:
// - which cell closed a port: a later call on that ComID fails with "Error writing to device 0!",
//   which cannot say that the sheet itself closed the port, nor where. The host sees each cell's
//   formula and result, so it keeps the cell that closed each ComID;
// - where a relative file name starts: "Cannot open file: data.txt" (and the driver's note of the
//   system's reason) cannot say in which folder the file was looked for.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "cli/report.h"
#include "cli/sheet.h"
#include "host/host.h"

namespace kv::cli {

class CallNotes {
public:
    // After the cell `ref` (empty for a console formula) was calculated to `value`: a CloseCom that
    // closed its port is remembered, an OpenMode that opened a ComID again forgets it, and a call of
    // another port function on a ComID that a cell closed is told; so is the folder that the
    // relative name of a file function's "Cannot open file" box starts from.
    void After(const std::string& ref, const kv::cli::Expr& expr, const kv::host::Value& value,
               const kv::host::Host& host, Reporter& reporter);

    // Before the cell `ref` (empty for a console formula) that was calculated to `value` is reported:
    // the names its calls got as #NAME?, with what the cell shows (lint.h); once per cell, as a log
    // calculates it every pass.
    void Before(const std::string& ref, const kv::cli::Expr& expr, const kv::host::Value& value,
                const kv::host::Host& host, Reporter& reporter);

private:
    std::map<int16_t, std::string> closedBy_;  // ComID -> "A4" (or "a console formula")
    std::set<std::string> linted_;             // cells whose calculated warnings were told
};

// How xlsheet calculates: each cell is reported with its notes, and each is a step: a signal during
// one ends the process at once (signals.h), one between cells stops the calculation before the next.
struct ReportedSteps {
    ReportedSteps(const kv::host::Host& host, Reporter& reporter, CallNotes& notes);
    kv::cli::Calculation::CellReport report;
    kv::cli::Calculation::Stop stop;
};

}  // namespace kv::cli
