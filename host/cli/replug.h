// A log that survives a re-plugged adapter. When a port that an OpenMode cell opened hangs up (a USB
// adapter pulled), the host closes the dead ComID and looks once per pass for the device's path;
// when the path is back, that OpenMode cell is calculated again (the same mode text) together with
// the cells that depend on it, and the log goes on.
#pragma once

#include <string>
#include <vector>

#include "host/cli/report.h"
#include "host/host.h"
#include "host/sheet.h"

namespace kv::cli {

class Replug {
public:
    // Watches the sheet's OpenMode cells whose mode text names a device by its path (directly or
    // through a mapped name), as calculated so far.
    Replug(const kv::host::Sheet& sheet, kv::host::Host& host, Reporter& reporter);

    // After a pass: each watched port that hung up is closed, its cell set to #N/A (so that no cell
    // sends to a ComID that may be handed out again), and its path watched.
    void AfterPass();
    // Before a pass: the OpenMode cells whose path is back, to calculate again in this pass.
    std::vector<std::string> Returned();
    // After the pass that calculated them again: each cell that opened its port is watched as
    // before; one that failed waits for the next pass.
    void Reopened(const std::vector<std::string>& refs);

private:
    struct Watched {
        std::string ref;
        std::string device; // the device part of the mode text, as the sheet gives it
        std::string path;   // the device's path, as the mode text (or its mapping) names it
        int16_t comId = -1; // the open port; -1 while the device is away
        bool away = false;
    };

    kv::host::Host& host_;
    Reporter& reporter_;
    std::vector<Watched> watched_;
};

}  // namespace kv::cli
