#include "cli/portlist.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
        unsigned long number = 0;
        for (std::size_t i = digits; i < s.size() && number < 100000000; ++i)
            number = number * 10 + static_cast<unsigned long>(s[i] - '0');
        return std::make_pair(s.substr(0, digits), number);
    };
    return split(a) < split(b);
}

// The first line of a small attribute file, without its line end; empty when there is none.
std::string Attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The last part of the path a link leads to ("ftdi_sio" for a driver link); empty without one.
std::string LinkName(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? "" : target.filename().string();
}

class Machine {
public:
    explicit Machine(std::string root) : root_(std::move(root)) {}

    fs::path Under(const std::string& absolute) const { return fs::path(root_ + absolute); }
    // A path under the root back as the machine names it.
    std::string Shown(const fs::path& path) const {
        std::string s = path.string();
        if (!root_.empty() && s.compare(0, root_.size(), root_) == 0) s.erase(0, root_.size());
        return s;
    }
    // Where a machine path really leads (links followed); empty when it leads nowhere.
    std::string Canonical(const std::string& absolute) const {
        std::error_code ec;
        fs::path real = fs::canonical(Under(absolute), ec);
        return ec ? "" : Shown(real);
    }

    // The kernel makes a ttyS node for every serial line it could drive; a line without a UART behind
    // it reports the port type 0. Where the attribute cannot be read the node is listed.
    bool HasUart(const std::string& name) const {
        std::ifstream type(Under("/sys/class/tty/" + name + "/type"));
        int value = -1;
        if (type >> value) return value != 0;
        return true;
    }

    // What sysfs tells of the tty `name`: its driver and, for a USB adapter, the USB device's
    // identity. A usb-serial port (ttyUSB) hangs below its USB interface, a CDC ACM port (ttyACM) is
    // the interface itself; the USB device is the interface's parent either way.
    void Describe(const std::string& name, PortEntry* port) const {
        std::error_code ec;
        fs::path device = fs::canonical(Under("/sys/class/tty/" + name + "/device"), ec);
        if (ec) return;
        port->driver = LinkName(device / "driver");
        std::string subsystem = LinkName(device / "subsystem");
        fs::path interface;
        if (subsystem == "usb-serial") interface = device.parent_path();
        else if (subsystem == "usb") interface = device;
        else return;
        fs::path usb = interface.parent_path();
        port->vid = Attribute(usb / "idVendor");
        port->pid = Attribute(usb / "idProduct");
        port->serial = Attribute(usb / "serial");
        port->manufacturer = Attribute(usb / "manufacturer");
        port->product = Attribute(usb / "product");
        port->interface = Attribute(interface / "interface");
        port->location = interface.filename().string();  // bus, ports, configuration and interface: "1-1.2:1.0"
    }

    // Processes other than this one that hold the device: those that have it open (as far as /proc
    // lets this user see their descriptors) and those that hold a lock on it (/proc/locks names the
    // holder of every lock, whoever it is). Found without opening the device: opening a serial port
    // raises its modem lines, which resets some boards.
    std::vector<PortHolder> Holders(const std::string& device) const {
        std::map<long, PortHolder> found;
        long self = static_cast<long>(getpid());
        std::error_code ec;
        for (const fs::directory_entry& process : fs::directory_iterator(Under("/proc"), ec)) {
            std::string pidText = process.path().filename().string();
            if (pidText.empty() || !std::all_of(pidText.begin(), pidText.end(), ::isdigit)) continue;
            long pid = std::strtol(pidText.c_str(), nullptr, 10);
            if (pid == self) continue;
            std::error_code fdError;
            for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
                std::error_code linkError;
                if (fs::read_symlink(fd.path(), linkError).string() == device && !linkError) {
                    found[pid] = {pid, Attribute(process.path() / "comm")};
                    break;
                }
            }
        }
        struct stat node {};
        if (stat(Under(device).c_str(), &node) == 0) {
            std::ifstream locks(Under("/proc/locks"));
            for (std::string line; std::getline(locks, line);) {
                // "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF"; a waiter's line has "->" after the
                // number and holds nothing yet.
                std::istringstream fields(line);
                std::string number, kind, mode, access, where;
                long pid = 0;
                if (!(fields >> number >> kind) || kind == "->") continue;
                if (!(fields >> mode >> access >> pid >> where)) continue;
                unsigned major = 0, minor = 0;
                unsigned long inode = 0;
                if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
                if (major != ::major(node.st_dev) || minor != ::minor(node.st_dev) || inode != node.st_ino) continue;
                if (pid == self || pid <= 0 || found.count(pid)) continue;
                found[pid] = {pid, Attribute(Under("/proc/" + std::to_string(pid) + "/comm"))};
            }
        }
        std::vector<PortHolder> holders;
        for (auto& [pid, holder] : found) holders.push_back(holder);
        return holders;
    }

private:
    std::string root_;
};

// What a path that a name maps to is, when it is no port of the list; empty when it is missing.
std::string WhatItIs(const fs::path& path) {
    struct stat node {};
    if (stat(path.c_str(), &node) != 0) return "";
    if (S_ISREG(node.st_mode)) return "a regular file, not a serial device";
    if (S_ISDIR(node.st_mode)) return "a folder, not a serial device";
    if (!S_ISCHR(node.st_mode)) return "no device";
    unsigned m = ::major(node.st_rdev);
    if ((m >= 136 && m <= 143) || m == 3) return "a pseudo-terminal";
    return "character device " + std::to_string(m) + "," + std::to_string(::minor(node.st_rdev));
}

bool IsNumbered(const std::string& name, const std::string& prefix) {
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<PortEntry> ListPorts(const PortSources& sources) {
    Machine machine(sources.root);
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(machine.Under("/dev"), ec)) {
        std::string name = entry.path().filename().string();
        if ((IsNumbered(name, "ttyS") && machine.HasUart(name)) || IsNumbered(name, "ttyUSB") ||
            IsNumbered(name, "ttyACM"))
            names.push_back(name);
    }
    // The stable names, each folded into the device it leads to; a device that is reached only
    // through one (a driver with a name of its own) is listed too.
    std::map<std::string, std::vector<std::string>> byId;
    for (const fs::directory_entry& entry : fs::directory_iterator(machine.Under("/dev/serial/by-id"), ec)) {
        std::string link = machine.Shown(entry.path());
        std::string target = machine.Canonical(link);
        if (target.rfind("/dev/", 0) != 0 || target.find('/', 5) != std::string::npos) continue;
        byId[target].push_back(link);
        std::string name = target.substr(5);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), NaturalLess);

    std::vector<PortEntry> ports;
    for (const std::string& name : names) {
        PortEntry port;
        port.name = "/dev/" + name;
        port.byId = byId[port.name];
        std::sort(port.byId.begin(), port.byId.end());
        machine.Describe(name, &port);
        port.holders = machine.Holders(port.name);
        ports.push_back(std::move(port));
    }
    for (int i = 1; i <= 9; ++i) {
        PortEntry loop;
        loop.name = "LOOP" + std::to_string(i);
        loop.builtin = true;
        ports.push_back(std::move(loop));
    }
    // A network port is listed once for every device a name maps to, with the names that open it.
    for (const auto& mapped : sources.names) {
        const std::string& device = mapped.second;
        std::string kind = kv::comm::NetworkKind(device);
        if (kind.empty()) continue;
        auto same = std::find_if(ports.begin(), ports.end(), [&](const PortEntry& p) { return p.name == device; });
        if (same != ports.end()) continue;
        PortEntry port;
        port.name = device;
        port.network = kind;
        ports.push_back(std::move(port));
    }
    // A mapped name whose device is not in the list still shows, with what its device is: a
    // pseudo-terminal, a device with a name of its own, or nothing at all.
    for (const auto& mapping : sources.mapped) {
        const std::string& device = mapping.second;  // a plain name: clang 14 captures no structured binding
        if (device.find('/') == std::string::npos || !kv::comm::NetworkKind(device).empty()) continue;
        std::string real = machine.Canonical(device);
        bool listed = std::any_of(ports.begin(), ports.end(), [&](const PortEntry& p) { return p.name == real; });
        bool added = std::any_of(ports.begin(), ports.end(), [&](const PortEntry& p) {
            return !p.builtin && p.network.empty() && (p.missing || !p.what.empty()) && p.name == device;
        });
        if ((listed && !real.empty()) || added) continue;
        PortEntry port;
        port.name = device;
        port.what = kv::comm::IsReplay(device) ? "a recording, played back" : WhatItIs(machine.Under(device));
        port.missing = port.what.empty();
        ports.push_back(std::move(port));
    }
    for (const auto& [name, device] : sources.names) {
        bool network = !kv::comm::NetworkKind(device).empty();
        std::string real = device.find('/') != std::string::npos && !network ? machine.Canonical(device) : device;
        for (PortEntry& port : ports) {
            bool mappedHere = (port.missing || !port.what.empty()) && port.name == device;
            if ((!real.empty() && port.name == real && !port.missing && port.what.empty()) || mappedHere)
                if (std::find(port.names.begin(), port.names.end(), name) == port.names.end()) port.names.push_back(name);
        }
    }
    // The kernel's consoles are refused by the driver; the list says which ports they are.
    for (const kv::comm::KernelConsole& console : kv::comm::ActiveConsoles(sources.root)) {
        for (PortEntry& port : ports) {
            struct stat node {};
            if (port.builtin || !port.network.empty() || stat(machine.Under(port.name).c_str(), &node) != 0) continue;
            bool same = port.name == "/dev/" + console.name ||
                        (S_ISCHR(node.st_mode) && ::major(node.st_rdev) == console.major &&
                         ::minor(node.st_rdev) == console.minor);
            if (same) port.console = console.name;
        }
    }
    return ports;
}

}  // namespace kv::cli
