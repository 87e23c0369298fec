// The fork protocol: fork() takes every lock of the driver, so that the child's copy of each is free
// and what it guards is whole, whatever another thread was doing. One handler takes them all, in the
// driver's lock order (outermost first: platform/comm.h), and gives them back in the reverse order.
// Each part of the driver that keeps a lock offers its hold and its release here.
#pragma once

namespace kv::comm::atfork {

// The device table's lock (table.cpp).
void HoldTable();
void ReleaseTable();
// The list of live ports and each port's own lock (core.cpp); in the child the ports become orphans,
// whose I/O thread stayed with the parent.
void HoldPorts();
void ReleasePorts();
void ReleasePortsInChild();
// The list of loopback lines and each line's lock (loop.cpp).
void HoldLoopLines();
void ReleaseLoopLines();
// The list of replays and each one's lock (replay.cpp), beside the loopback lines.
void HoldReplays();
void ReleaseReplays();
// The claims of the devices this process has open, and the sysfs root they are vetted against
// (ttyclaim.cpp).
void HoldClaims();
void ReleaseClaims();
// The list of saved terminal settings that an emergency restore gives back (ttysettings.cpp).
void HoldSettings();
void ReleaseSettings();
// The notes and reasons for the host (reasons.cpp).
void HoldNotes();
void ReleaseNotes();
// The sleepers' lock, which pairs the host's cut of the waits with the waits on no port (waits.cpp).
void HoldSleepers();
void ReleaseSleepers();

}  // namespace kv::comm::atfork
