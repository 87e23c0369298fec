// The port core: one buffered port, whatever its device (a terminal, a network connection), over the
// small link (link.h) that does what differs. It owns the receive and transmit queues, the put-back
// reserve, XON/XOFF both ways, the port's I/O thread and the waits and wake-ups between it and the
// callers, the drain on close, hangup, fork and the emergency stop.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/comm/backend.h"
#include "platform/comm/link.h"

namespace kv::comm {

// A port over `link`, with queues of these sizes. Once the link is ready for it (its descriptor open,
// its session up), Start runs the port's I/O (on a thread, or inline while sys::InlineIo) and applies
// `defaults`: 0, or the open's refusal (explained) after which the port is closed. Throws
// std::bad_alloc when the queues cannot be had.
std::unique_ptr<Port> MakePort(std::unique_ptr<Link> link, uint16_t receiveSize, uint16_t transmitSize);
int16_t StartPort(Port& port, const DCB& defaults);
// Wakes every caller waiting in a port's Wait, to look at the host's cut again (CutCommWaits).
void WakeAllWaiters();

}  // namespace kv::comm
