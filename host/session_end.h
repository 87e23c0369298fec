// The end of a front end's session with the add-in, the same for xlsheet and the Calc bridge:
// XLAUTOCLOSE, unloading, the ledger, and the ports the sheets left open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace kv::host {

struct SessionEnd {
    std::vector<std::string> ledger;     // what the host handed out and never got back, blocks never freed
    std::vector<int16_t> portsLeftOpen;  // still open after the add-in was unloaded
    bool Clean() const { return ledger.empty(); }
    // The lines for standard error, each starting with `prefix` ("xlsheet: "): one per ledger problem
    // ("ledger: ..."), then one for the ports left open, which ClosePorts closes. None when all was well.
    std::vector<std::string> Notes(const std::string& prefix) const;
    // Closes the ports left open; their queued bytes get the driver's bounded chance to leave.
    void ClosePorts() const;
};

// Calls XLAUTOCLOSE (which leaves ports open), takes the ledger's report, unloads the add-in, counts
// the memory blocks still allocated and the ports still open. The host stays usable for a later Load.
SessionEnd EndSession(Host& host);

}  // namespace kv::host
