// A device that can be unplugged and plugged in again, as the front ends follow it: which mode texts
// open such a device, whether a port that never opened waits for its device, whether an open port has
// lost its device, and whether the device is there again.
// xlsheet's log (cli/replug) and the Calc bridge's ports of each document (calc/document_ports) both
// go by these rules.
#pragma once

#include <cstdint>
#include <string>

namespace kv::host {

// The device part of a mode text as OpenMode takes it (ModeTextDevice): "COM1", "replay://scale.csv".
std::string ModeDevice(const std::string& mode);

// The device a mode text opens when it can go away: a path (written so, or a name mapped to one) or a
// network port; empty for a built-in device (LOOP1) or a replay, which never do.
std::string UnpluggableDevice(const std::string& mode);

// Whether the device of a mode text whose open just failed is away rather than refused for good, so
// that it is followed as a device that went away: it can go away (UnpluggableDevice), and the driver's
// refusal passes (nothing at the path yet, another program holds the device, the network port does
// not answer or its server is busy), and its settings can be read. A mode text that cannot be read, a
// permission refusal or a path that leads to something else than a serial line never waits.
bool DeviceIsAway(const std::string& mode);

enum class PortState {
    Open,    // open, its device answering
    HungUp,  // open, but its device failed or went away: nothing will pass it again
    Closed,  // not open (closed by a sheet, or never opened)
};
// Asks the driver about an open port. It reads (and so clears) the port's error word, which the
// add-in never looks at.
PortState CheckPort(int16_t comId);

// Whether the device of a port that hung up is there to be opened again: a path once it exists again;
// a network port once it takes a connection (a trial open and close through the driver, which may
// take as long as the driver gives a connection to be made, so not on a thread that must answer).
bool DeviceIsBack(const std::string& device);

}  // namespace kv::host
