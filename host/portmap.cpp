/*
 * Turns port map text into pairs of name and device and hands them to the driver. The text is
 * split at each ';', and a part that is not blank is split at '=' and checked before it joins the
 * map. The driver is given its mappings only in ApplyPortMap, so a caller can turn down a
 * malformed map before one entry takes effect.
 */
#include "host/portmap.h"

#include <cstdlib>

#include "platform/comm.h"

namespace kv::host {
namespace {

// The result views the caller's bytes, and an all-blank text comes out empty, which is what the
// callers test for.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<PortMapping> ParsePortEntry(std::string_view entry, std::string* error) {
    // Writes through `error` without a null test, so the caller must pass a real string.
    auto fail = [&](const std::string& why) -> std::optional<PortMapping> {
        *error = "malformed entry '" + std::string(entry) + "': " + why;
        return std::nullopt;
    };
    // The first '=' splits, so a later one stays in the device: "A=b=c" gives the name A and the
    // device "b=c".
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return fail("it wants NAME=DEVICE, such as COM3=/dev/ttyUSB0");
    PortMapping mapping{std::string(Trim(entry.substr(0, eq))), std::string(Trim(entry.substr(eq + 1)))};
    if (mapping.name.empty()) return fail("the name before '=' is missing");
    // A mode text's device part ends at its first ':', so such a name could never be asked for.
    if (mapping.name.find(':') != std::string::npos) return fail("the name " + mapping.name + " cannot hold ':'");
    if (mapping.device.empty()) return fail("the device after '=' is missing");
    std::string problem = kv::comm::DeviceNameProblem(mapping.device);
    if (!problem.empty()) return fail(problem);
    return mapping;
}

std::optional<std::vector<PortMapping>> ParsePortMap(std::string_view text, std::string* error) {
    std::vector<PortMapping> map;
    while (!text.empty()) {
        std::size_t end = text.find(';');
        std::string_view entry = text.substr(0, end);
        if (!Trim(entry).empty()) {
            std::optional<PortMapping> mapping = ParsePortEntry(entry, error);
            if (!mapping) return std::nullopt;
            map.push_back(std::move(*mapping));
        }
        // Must come before the next step: with npos, end + 1 wraps to 0, nothing would be removed
        // and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return map;
}

std::optional<std::vector<PortMapping>> PortMapFromEnvironment(std::string* error) {
    const char* text = std::getenv(kPortMapVariable);
    if (text == nullptr) return std::vector<PortMapping>{};
    std::optional<std::vector<PortMapping>> map = ParsePortMap(text, error);
    if (!map) *error = std::string(kPortMapVariable) + ": " + *error;
    return map;
}

void ApplyPortMap(const std::vector<PortMapping>& map) {
    for (const PortMapping& mapping : map) kv::comm::MapDevice(mapping.name, mapping.device);
}

}  // namespace kv::host
