// A log that survives a port that went away: a USB adapter pulled, a device server restarted. When a
// port that an OpenMode cell opened hangs up, the host closes the dead ComID, sets the cell and every
// cell that depends on it to #N/A, and says once that those cells wait for the port; then, before each
// pass, it tries the OpenMode cell again where that is worth trying (a path that is
// back, a network port every pass; host/plugging.h). The tries that fail are quiet: their boxes and reasons would only
// repeat the one note. When the cell opens its port, it and its dependents join the pass again.
// A device that is not there yet when the log starts (an adapter not plugged in, a server still down
// or busy) is followed the same way from the first calculation on; one refused for good (a mode text
// that cannot be read, a permission refusal) is not: its boxes and the driver's reason tell why, and
// its cells give errors.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "cli/report.h"
#include "cli/sheet.h"
#include "host/host.h"

namespace kv::cli {

// Whether the cell is an OpenMode formula: the cell that opens a port, which a log or a capture
// calculates once and the host re-plugs.
bool IsOpenModeCell(const kv::cli::SheetCell& cell);

class Replug {
public:
    Replug(const kv::cli::Sheet& sheet, kv::host::Host& host, Reporter& reporter);

    // The first calculation of the sheet (as Calculation::RunAll), following each OpenMode cell whose
    // mode text names a device that can go away (a path or a network port, directly or through a
    // mapped name) as it is calculated: one that opened its port is watched; one whose device is away
    // (host/plugging.h: DeviceIsAway) waits for it as for a port that hung up: it and the cells that
    // depend on it are #N/A, those are not calculated, and a note says so. false when `stop` stopped
    // the calculation.
    bool FirstPass(kv::cli::Calculation& calculation, const kv::cli::Calculation::CellReport& report,
                   const kv::cli::Calculation::Stop& stop);

    // After a pass: each watched port that hung up is closed, its cell and its dependents set to #N/A
    // (so that no cell sends to a ComID that may be handed out again), and a note says so.
    void AfterPass();
    // Before a pass: calculates again each away OpenMode cell worth trying (reported as any cell);
    // the refs of those that opened their port go to *back, which the pass calculates with their
    // dependents. false when `stop` stopped the calculation.
    bool TryAgain(kv::cli::Calculation& calculation, const kv::cli::Calculation::CellReport& report,
                  const kv::cli::Calculation::Stop& stop, std::vector<std::string>* back);
    // The cells (indexes into the sheet) that wait for a port still away: the OpenMode cells and
    // their dependents, not to be calculated in this pass.
    std::set<std::size_t> Waiting() const;
    // Whether the OpenMode cell `ref` waits for its device.
    bool Awaits(const std::string& ref) const;
    // The ComID of an OpenMode cell's open port, -1 when it has none.
    static int16_t OpenComId(const kv::host::Value& value);

private:
    struct Watched {
        std::string ref;
        std::size_t index = 0;  // of the OpenMode cell in the sheet
        std::string device;     // the device part of the mode text, as the sheet gives it
        std::string target;     // what it leads to: a path or a network port
        bool network = false;
        int16_t comId = -1;  // the open port; -1 while the device is away
        bool away = false;
        bool opened = false;  // it had opened its port before (else it waits since the start)
    };
    // After the OpenMode cell `index` was calculated in the first pass: watched, waiting, or neither.
    void Follow(std::size_t index);
    // Sets an OpenMode cell and the cells that depend on it to #N/A; the refs of those (itself left
    // out).
    std::vector<std::string> SetWaiting(const std::string& ref);

    const kv::cli::Sheet& sheet_;
    kv::host::Host& host_;
    Reporter& reporter_;
    std::vector<Watched> watched_;
};

}  // namespace kv::cli
