// The system calls of the terminal backend, made through one table that tests replace (to fail the Nth
// read with EIO, to watch what poll is asked), with EINTR retried in one place and errno turned into an
// OpenComm code in one function.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

namespace kv::comm::sys {

// Each entry has the shape of the call it stands for (open and ioctl without their variadic tails) and
// reports failure the same way: -1 with errno set.
struct Table {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* bytes, size_t count);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*tcgetattr)(int fd, struct termios* settings);
    int (*tcsetattr)(int fd, int when, const struct termios* settings);
    int (*tcflush)(int fd, int queue);
    int (*flock)(int fd, int operation);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    int (*fstat)(int fd, struct stat* info);
    int (*stat)(const char* path, struct stat* info);
};

// The operating system's own calls.
KV_PLATFORM_API const Table& SystemCalls();
// The table in force, and its replacement (SetCalls(SystemCalls()) puts the real one back). Set it
// from the thread that drives the ports, while no driver call runs, and with the I/O inline (below):
// a port's own I/O thread would make its calls meanwhile.
KV_PLATFORM_API const Table& Calls();
KV_PLATFORM_API void SetCalls(const Table& table);

// Where the terminal ports' I/O runs: on a thread of each port (false, the default), or inline, as a
// step at the start of every driver call, with nothing moving between calls (true: tests that replace
// the table, count its calls or fail one of them). Switching parks or restarts the threads of the
// ports open now. Call it while no driver call runs.
KV_PLATFORM_API void SetInlineIo(bool inlineIo);
KV_PLATFORM_API bool InlineIo();

// How a network port finds that its server is gone while the connection is quiet: TCP keepalive,
// a probe after `idleSeconds` of silence, then one every `intervalSeconds`, and `count` unanswered end
// the connection (5, 1 and 3). For tests, which cannot wait that long; ports opened after it use it.
KV_PLATFORM_API void SetKeepAlive(int idleSeconds, int intervalSeconds, int count);

// The calls as the backend makes them: through the table in force, a call interrupted by a signal
// made again (close excepted: Linux releases the descriptor even then, and a second close could hit
// one that another thread has just been given).
int Open(const char* path, int flags);
int Close(int fd);
ssize_t Read(int fd, void* buffer, size_t count);
ssize_t Write(int fd, const void* bytes, size_t count);
int Ioctl(int fd, unsigned long request, void* argument);
int GetAttr(int fd, struct termios& settings);
int SetAttr(int fd, const struct termios& settings);  // TCSANOW: never waits for output
int Flush(int fd, int queue);
int Lock(int fd, int operation);
// Waits at most timeoutMs in all, however many signals interrupt it. No descriptors: a plain wait.
int Poll(struct pollfd* fds, nfds_t count, int timeoutMs);
int FileStat(int fd, struct stat& info);
int PathStat(const char* path, struct stat& info);

// What a failed open of a device means to OpenComm: the errno of the failing step as an IE_* code.
int16_t OpenError(int error);

}  // namespace kv::comm::sys
