// The terminal backend's system calls: the real table, the one in force, EINTR and errno.
#include "platform/comm/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/comm.h"

namespace kv::comm::sys {
namespace {

int RealOpen(const char* path, int flags) { return ::open(path, flags); }
int RealIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
int RealPoll(struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
int RealFstat(int fd, struct stat* info) { return ::fstat(fd, info); }
int RealStat(const char* path, struct stat* info) { return ::stat(path, info); }

const Table kSystem{
    RealOpen, ::close, ::read, ::write, RealIoctl, ::tcgetattr, ::tcsetattr, ::tcflush, ::flock,
    RealPoll, RealFstat, RealStat,
};

Table current = kSystem;

// The one place where an interrupted call is made again.
template <class Call>
auto Retry(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

}  // namespace

const Table& SystemCalls() { return kSystem; }
const Table& Calls() { return current; }
void SetCalls(const Table& table) { current = table; }

int Open(const char* path, int flags) {
    return Retry([&] { return current.open(path, flags); });
}
int Close(int fd) { return current.close(fd); }
ssize_t Read(int fd, void* buffer, size_t count) {
    return Retry([&] { return current.read(fd, buffer, count); });
}
ssize_t Write(int fd, const void* bytes, size_t count) {
    return Retry([&] { return current.write(fd, bytes, count); });
}
int Ioctl(int fd, unsigned long request, void* argument) {
    return Retry([&] { return current.ioctl(fd, request, argument); });
}
int GetAttr(int fd, struct termios& settings) {
    return Retry([&] { return current.tcgetattr(fd, &settings); });
}
int SetAttr(int fd, const struct termios& settings) {
    return Retry([&] { return current.tcsetattr(fd, TCSANOW, &settings); });
}
int Flush(int fd, int queue) {
    return Retry([&] { return current.tcflush(fd, queue); });
}
int Lock(int fd, int operation) {
    return Retry([&] { return current.flock(fd, operation); });
}
int FileStat(int fd, struct stat& info) {
    return Retry([&] { return current.fstat(fd, &info); });
}
int PathStat(const char* path, struct stat& info) {
    return Retry([&] { return current.stat(path, &info); });
}

int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    // A signal must not restart the whole wait, or a steady stream of them (a profiler's timer) would
    // make a bounded wait endless: each retry waits only for what is left.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int left = timeoutMs;
    for (;;) {
        int result = current.poll(fds, count, left);
        if (result != -1 || errno != EINTR) return result;
        if (timeoutMs > 0) {
            auto rest = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
    }
}

int16_t OpenError(int error) {
    switch (error) {
    // The name leads to nothing that is a terminal.
    case ENOENT:
    case ENOTDIR:
    case ENOTTY:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return IE_BADID;
    // Out of memory or of descriptors: the queues cannot be had.
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return IE_MEMORY;
    // The device is there but cannot be had: no permission, in use (a lock held elsewhere), or no
    // hardware behind the node (a UART that is not fitted, an adapter unplugged).
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
    case EIO:
    case ENXIO:
    case ENODEV:
    default:
        return IE_HARDWARE;
    }
}

}  // namespace kv::comm::sys
