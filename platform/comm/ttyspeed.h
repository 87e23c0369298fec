// Line rates in bits per second, any rate the device can make, through the kernel's termios2
// interface. Only the terminal backend includes this header.
#pragma once

#include <cstdint>

namespace kv::comm {

// How the rate calls reach the device: the backend's ioctl (its replaceable system-call table).
using IoctlCall = int (*)(int fd, unsigned long request, void* argument);

// 0 with the output rate in `rate`, or -1 (errno set).
int GetLineRate(int fd, uint32_t& rate, IoctlCall ioctl);
// Sets input and output to `rate`: 0, or -1 (errno set). The other settings stay as they are.
int SetLineRate(int fd, uint32_t rate, IoctlCall ioctl);

}  // namespace kv::comm
