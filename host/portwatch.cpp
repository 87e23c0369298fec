/*
 * Resolves a device name to a path or network port once, in For, so that WorthTrying can later
 * test the path or simply say yes, while Check asks the driver about the open port itself.
 */
#include "host/portwatch.h"

#include <sys/stat.h>

#include "platform/comm.h"
#include "platform/comm/backend.h"

namespace kv::host {

std::optional<PortWatch> PortWatch::For(const std::string& device) {
    std::string target = kv::comm::ResolveDevice(device);
    if (!kv::comm::NetworkKind(target).empty()) return PortWatch(device, target, true);
    if (target.find('/') != std::string::npos) return PortWatch(device, target, false);
    return std::nullopt;
}

PortWatch::State PortWatch::Check(int16_t comId) {
    int16_t errors = GetCommError(comId, nullptr);
    // Tested before the mask, since -1 has every bit set and would pass for CE_IOE.
    if (errors == -1) return State::Closed;
    return (static_cast<uint16_t>(errors) & CE_IOE) != 0 ? State::HungUp : State::Open;
}

bool PortWatch::WorthTrying() const {
    if (network_) return true;
    struct stat node {};
    return stat(target_.c_str(), &node) == 0;
}

}  // namespace kv::host
