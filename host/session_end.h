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
    std::vector<int16_t> portsLeftOpen;  // closed by EndSession, after the add-in was unloaded
    bool Clean() const { return ledger.empty(); }
    // The lines for standard error, each starting with `prefix` ("xlsheet: "): one per ledger problem
    // ("ledger: ..."), then one for the ports closed at exit. None when all was well.
    std::vector<std::string> Notes(const std::string& prefix) const;
};

// Calls XLAUTOCLOSE (which leaves ports open), takes the ledger's report, unloads the add-in, counts
// the memory blocks still allocated, and closes every port still open (their queued bytes get the
// driver's bounded chance to leave). The host stays usable for a later Load.
SessionEnd EndSession(Host& host);

}  // namespace kv::host
