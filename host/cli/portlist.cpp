#include "host/cli/portlist.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/comm.h"

namespace kv::cli {

namespace {

namespace fs = std::filesystem;

// "ttyS10" after "ttyS2": the prefix first, then the number.
bool NaturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        std::size_t digits = s.size();
        while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9') --digits;
        unsigned long number = digits < s.size() ? std::stoul(s.substr(digits)) : 0;
        return std::make_pair(s.substr(0, digits), number);
    };
    return split(a) < split(b);
}

// The kernel makes a ttyS node for every serial line it could drive; a line without a UART behind it
// reports the port type 0. Where the attribute cannot be read the node is listed.
bool HasUart(const std::string& name) {
    std::ifstream type("/sys/class/tty/" + name + "/type");
    int value = -1;
    if (type >> value) return value != 0;
    return true;
}

}  // namespace

std::vector<PortEntry> ListPorts(const std::vector<kv::host::PortMapping>& map) {
    std::vector<PortEntry> ports;
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev", ec)) {
        std::string name = entry.path().filename().string();
        for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
            std::string p = prefix;
            if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
                std::all_of(name.begin() + static_cast<long>(p.size()), name.end(),
                            [](char c) { return c >= '0' && c <= '9'; })) {
                if (p != "ttyS" || HasUart(name)) names.push_back(name);
            }
        }
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    for (const std::string& name : names) ports.push_back({"/dev/" + name, "", false, ""});

    std::vector<PortEntry> byId;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev/serial/by-id", ec)) {
        PortEntry port{entry.path().string(), "", false, ""};
        std::error_code linkError;
        fs::path target = fs::canonical(entry.path(), linkError);
        if (!linkError) port.target = target.string();
        byId.push_back(port);
    }
    std::sort(byId.begin(), byId.end(), [](const PortEntry& a, const PortEntry& b) { return a.name < b.name; });
    ports.insert(ports.end(), byId.begin(), byId.end());

    for (int i = 1; i <= 9; ++i) ports.push_back({"LOOP" + std::to_string(i), "", true, ""});

    // Names are case-insensitive; a later entry for a name replaces the earlier one where it stood.
    std::vector<std::pair<std::string, std::string>> mapped;
    for (const kv::host::PortMapping& mapping : map) {
        std::string key = mapping.name;
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto same = std::find_if(mapped.begin(), mapped.end(), [&](const auto& m) { return m.first == key; });
        if (same != mapped.end()) {
            same->second = mapping.device;
        } else {
            mapped.emplace_back(key, mapping.device);
        }
    }
    for (const auto& [name, device] : mapped) {
        std::string kind = kv::comm::NetworkKind(device);
        if (!kind.empty()) ports.push_back({name, device, false, kind});
    }
    return ports;
}

}  // namespace kv::cli
