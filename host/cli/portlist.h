// --list-ports: the serial devices present on this machine, then the built-in loopback ports.
#pragma once

#include <string>
#include <vector>

namespace kv::cli {

struct PortEntry {
    std::string name;    // a path, or a built-in name
    std::string target;  // for a /dev/serial/by-id link: the device it leads to
    bool builtin = false;
};

std::vector<PortEntry> ListPorts();

}  // namespace kv::cli
