// Device vetting and claiming for the terminal backend: what a path leads to is looked at before it
// is opened, only terminals are opened, and an opened device is claimed for this process (one port per
// device, whatever path names it) and against other processes (an exclusive flock).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kv::comm {

// A device opened and claimed: its descriptor (non-blocking, close-on-exec, no controlling terminal)
// and its device number.
struct ClaimedDevice {
    int fd = -1;
    dev_t device = 0;
    bool pty = false;  // a pseudo-terminal slave
};

// Looks at `path`, opens it if it is a terminal that is a serial line, and claims it. 0 with `claimed`
// filled, or the OpenComm code with its reason explained (reasons.h): IE_BADID (nothing there, no
// terminal, or a terminal that is no line), IE_OPEN (this process has the device open already),
// IE_HARDWARE (another process holds it, or the device cannot be had), IE_MEMORY.
int16_t ClaimDevice(const std::string& path, ClaimedDevice& claimed);

// An errno of opening, claiming or starting the device, explained (reasons.h) and turned into the
// OpenComm code. `node` is what the path was found to be (zeroed when unknown).
int16_t Refuse(int error, const struct stat& node);

// Gives up the flock, closes the descriptor and releases the claim.
void ReleaseDevice(const ClaimedDevice& claimed);

// Releases the claim only: for a forked child, whose descriptor shares the parent's open file (and so
// its flock), which the child must neither unlock nor change.
void ForgetDevice(const ClaimedDevice& claimed);

}  // namespace kv::comm
