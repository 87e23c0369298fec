#include "host/plugging.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/backend.h"

namespace kv::host {

std::string ModeDevice(const std::string& mode) { return mode.substr(0, ModeTextDevice(mode.c_str(), mode.size())); }

std::string UnpluggableDevice(const std::string& mode) {
    std::string device = kv::comm::ResolveDevice(ModeDevice(mode));
    return device.find('/') != std::string::npos && !kv::comm::IsReplay(device) ? device : "";
}

bool DeviceIsAway(const std::string& mode) {
    if (UnpluggableDevice(mode).empty() || !kv::comm::LastReasonPasses(ModeDevice(mode))) return false;
    // The open was refused before the settings were read: a mode text that cannot be read never
    // opens, whenever its device comes. Its reason is told as a note, as the add-in's own try tells it.
    DCB dcb{};
    return BuildCommDCB(mode.c_str(), &dcb) == 0;
}

PortState CheckPort(int16_t comId) {
    // Asked of the table first, not of the port: the driver notes every call on a ComID that is not
    // open, and a port a sheet closed is no failure to tell of.
    std::vector<int16_t> open = kv::comm::OpenPorts();
    if (std::find(open.begin(), open.end(), comId) == open.end()) return PortState::Closed;
    int16_t errors = GetCommError(comId, nullptr);
    if (errors == -1) return PortState::Closed;
    return (static_cast<uint16_t>(errors) & CE_IOE) != 0 ? PortState::HungUp : PortState::Open;
}

bool DeviceIsBack(const std::string& device) {
    if (device.empty()) return false;
    if (kv::comm::NetworkKind(device).empty()) {
        struct stat node {};
        return stat(device.c_str(), &node) == 0;
    }
    // A network port has no path to look for: the far end is back when it answers. The trial port
    // sends nothing and is closed at once.
    int16_t trial = OpenComm(device.c_str(), 16, 16);
    if (trial < 0) return false;
    CloseComm(trial);
    return true;
}

}  // namespace kv::host
