// --list-ports: the serial devices present on this machine, what the kernel knows of each (its USB
// identity, its driver, its stable /dev/serial/by-id name, who holds it), then the built-in loopbacks,
// then the network ports that names are mapped to.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv::cli {

struct PortHolder {
    long pid = 0;
    std::string command;  // the process's name, where it can be read
};

struct PortEntry {
    std::string name;  // a path such as /dev/ttyUSB0, or a built-in name such as LOOP1
    bool builtin = false;
    std::vector<std::string> byId;  // the /dev/serial/by-id links that lead to it
    // From sysfs; empty where the kernel tells nothing (a ttyS port has no USB identity).
    std::string vid, pid, serial, manufacturer, product, interface, location, driver;
    std::vector<PortHolder> holders;  // other processes that have it open or locked
    std::vector<std::string> names;   // the names that open it: COM1 by default, --port NAME=...
    std::string network;              // a network port: "RFC 2217" or "raw TCP" (its name is its URL)
    std::string console;              // an active kernel console: its name in sysfs ("ttyS0"); refused
    // A device that only a mapped name leads to (not a serial port of the machine's list): what it is
    // ("a pseudo-terminal", "a regular file, not a serial device"), or empty with `missing` set.
    std::string what;
    bool missing = false;
};

// Where the listing looks: the machine's /dev, /sys and /proc, or the same folders under `root` (a
// fake tree, for tests). `names` are the device names to match against the ports (COM1 to COM9 and
// the host's mappings), each with the device it opens; `mapped` are the host's mappings alone, each
// of which is listed even when its device is no port of the machine's list (a pseudo-terminal, a
// device that is missing).
struct PortSources {
    std::string root;
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<std::pair<std::string, std::string>> mapped;
};

std::vector<PortEntry> ListPorts(const PortSources& sources);

}  // namespace kv::cli
