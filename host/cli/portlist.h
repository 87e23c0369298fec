// --list-ports: the serial devices present on this machine, the built-in loopback ports, then the
// mapped network ports.
#pragma once

#include <string>
#include <vector>

#include "host/portmap.h"

namespace kv::cli {

struct PortEntry {
    std::string name;    // a path, or a built-in name
    std::string target;  // for a /dev/serial/by-id link: the device it leads to
    bool builtin = false;
    std::string network;  // for a name mapped to a network port: "RFC 2217" or "raw TCP"
};

// The devices present, the built-in loopbacks, then the names that `map` gives network ports (the
// last entry for a name wins, as it does in the driver).
std::vector<PortEntry> ListPorts(const std::vector<kv::host::PortMapping>& map = {});

}  // namespace kv::cli
