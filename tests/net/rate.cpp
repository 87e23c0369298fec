// The kernel's termios2 for the tests: the rate a line really runs at. Alone in its file because
// <asm/termbits.h> cannot meet <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace kv::test {

uint32_t KernelRate(int fd) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) return 0;
    return settings.c_ospeed;
}

}  // namespace kv::test
