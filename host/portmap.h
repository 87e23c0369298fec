// The port map: names that open devices ("METER" opens rfc2217://192.0.2.7:2217, "COM3" opens
// /dev/ttyUSB0). Every front end reads it from the environment, KORVANE_PORTS="NAME=DEVICE;NAME=DEVICE",
// and may add entries of its own (xlsheet's --port) that override it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::host {

struct PortMapping {
    std::string name;
    std::string device;
};

// The environment variable that holds the port map.
constexpr const char* kPortMapVariable = "KORVANE_PORTS";

// One NAME=DEVICE entry; nullopt with *error naming the entry and what is wrong with it.
std::optional<PortMapping> ParsePortEntry(std::string_view entry, std::string* error);
// Entries separated by ';' (empty ones are skipped); nullopt at the first malformed one.
std::optional<std::vector<PortMapping>> ParsePortMap(std::string_view text, std::string* error);
// The map of the environment (empty when the variable is not set).
std::optional<std::vector<PortMapping>> PortMapFromEnvironment(std::string* error);
// Hands the entries to the driver, in order, so a later entry for the same name wins.
void ApplyPortMap(const std::vector<PortMapping>& map);

}  // namespace kv::host
