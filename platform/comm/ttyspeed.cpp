// termios2 lives in the kernel's <asm/termbits.h>, whose `struct termios` and flag macros clash with the
// C library's <termios.h>; this file includes the kernel's headers alone and passes only plain numbers
// across its border, so the two definitions never meet.
#include "platform/comm/ttyspeed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

namespace kv::comm {
namespace {

// The rates that have a code of their own. A rate set by its code reads back the same way through the
// C library's cfgetospeed, so the programs that use the device after us (and the settings we give
// back at close) see what they expect.
constexpr struct {
    uint32_t rate;
    unsigned code;
} kCodes[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

unsigned CodeFor(uint32_t rate) {
    for (const auto& c : kCodes) {
        if (c.rate == rate) return c.code;
    }
    return BOTHER;  // any other rate: taken from c_ospeed as a number
}

}  // namespace

int GetLineRate(int fd, uint32_t& rate, IoctlCall ioctl) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) return -1;
    rate = settings.c_ospeed;
    return 0;
}

int SetLineRate(int fd, uint32_t rate, IoctlCall ioctl) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) return -1;
    // Input rate bits left at B0 mean "the same as the output".
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= CodeFor(rate);
    settings.c_ospeed = rate;
    settings.c_ispeed = rate;
    return ioctl(fd, TCSETS2, &settings);
}

}  // namespace kv::comm
