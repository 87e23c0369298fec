// Watching a port that a cell opened, so that a front end can open it again after it went away: a
// USB adapter pulled and plugged in again, a device server restarted. The front end keeps its cells
// and its passes; this says whether the port hung up and when an open is worth trying again. xlsheet's
// log uses it, and so may any front end that recalculates cells at a pace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv::host {

class PortWatch {
public:
    enum class State { Open, HungUp, Closed };

    // For the device part of a mode text as the sheet gives it ("METER", "/dev/ttyUSB0"), after the
    // port map: nullopt for a built-in device (which cannot go away) or a name that leads to nothing.
    static std::optional<PortWatch> For(const std::string& device);

    const std::string& Device() const { return device_; }
    // What the name leads to: a path, or a network port (socket://HOST:PORT, rfc2217://HOST:PORT).
    const std::string& Target() const { return target_; }
    bool Network() const { return network_; }

    // The open port `comId`: still open, hung up (the driver reports CE_IOE: the device went away, the
    // server ended the connection), or closed by the sheet (no longer the watcher's business).
    static State Check(int16_t comId);
    // While the port is away: whether an open is worth trying now. A path is when it leads to something
    // again; a network port always is, since only a connection shows that the server is back (one try
    // per pass is what a front end makes of it).
    bool WorthTrying() const;

private:
    PortWatch(std::string device, std::string target, bool network)
        : device_(std::move(device)), target_(std::move(target)), network_(network) {}
    std::string device_;
    std::string target_;
    bool network_;
};

}  // namespace kv::host
