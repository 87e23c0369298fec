#include "cli/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>
#include <mutex>
#include <thread>

#include "platform/comm.h"

namespace kv::cli::signals {
namespace {

// One lock for the state the two threads share; the main thread holds it only to flip the state, so
// the signal thread never waits on a step in hand.
std::mutex& Mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: the signal thread outlives main's statics
    return *mutex;
}
bool busy = false;
std::string step;  // the step in hand, while busy
void (*cutter)() = nullptr;  // while busy with a step the first SIGINT cuts short
bool wasCut = false;  // the step in hand, or the last, was cut short
bool anyCut = false;
std::chrono::steady_clock::time_point cutAt;  // the latest cut
std::string cutStep;
int pending = 0;
int wake[2] = {-1, -1};
// The thread is told to end (Stop) through a pipe of its own, which no other process can write to: a
// signal for it could come from anywhere, and one that did would leave SIGINT and SIGTERM blocked for
// good.
int stopPipe[2] = {-1, -1};
int signals = -1;  // a signalfd for the watched signals
std::thread* watcher = nullptr;

sigset_t Watched() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Blocked in every thread: the watched signals, and SIGUSR2 as before (it was the watcher's stop word;
// a stray one stays pending and harmless rather than ending the sheet with its terminals raw).
sigset_t Blocked() {
    sigset_t set = Watched();
    sigaddset(&set, SIGUSR2);
    return set;
}

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void EndNow(int caught) {
    // The terminals first: a standard error that blocks (a full pipe nobody reads) must not keep them
    // raw.
    kv::comm::EmergencyRestore();
    // The step's name is a reference or "<console>:N", never bytes from outside.
    WriteAll(STDERR_FILENO, std::string("\nxlsheet: interrupted (") + (caught == SIGINT ? "SIGINT" : "SIGTERM") +
                                ") while calculating " + step + "\n");
    _exit(128 + caught);
}

void Watch() {
    for (;;) {
        pollfd waits[2] = {{signals, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) continue;
        if (waits[1].revents != 0) return;
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        int caught = static_cast<int>(info.ssi_signo);
        std::lock_guard<std::mutex> lock(Mutex());
        auto now = std::chrono::steady_clock::now();
        // A second Ctrl-C within a second of one that cut a call short ends the process, whether the
        // call still runs or has ended: pressed twice, Ctrl-C means stop.
        bool again = caught == SIGINT && anyCut && now - cutAt <= std::chrono::seconds(1);
        if (again && !busy) {
            step = cutStep;
            EndNow(caught);
        }
        if (busy && cutter != nullptr && caught == SIGINT && !again) {
            wasCut = anyCut = true;
            cutAt = now;
            cutStep = step;
            cutter();
            continue;
        }
        if (busy) EndNow(caught);  // the lock is never given back: the process ends
        pending = caught;
        char byte = 1;
        (void)!write(wake[1], &byte, 1);
    }
}

}  // namespace

void Start() {
    sigset_t blocked = Blocked();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    sigset_t watched = Watched();
    signals = signalfd(-1, &watched, SFD_CLOEXEC);
    if (signals < 0 || pipe2(stopPipe, O_CLOEXEC) != 0) return;  // no watcher: the signals stay blocked
    watcher = new std::thread(Watch);
}

void Stop() {
    if (watcher == nullptr) return;
    char byte = 1;
    (void)!write(stopPipe[1], &byte, 1);
    watcher->join();
    delete watcher;
    watcher = nullptr;
}

int WakeFd() { return wake[0]; }

int Pending() {
    std::lock_guard<std::mutex> lock(Mutex());
    return pending;
}

int TakePending() {
    std::lock_guard<std::mutex> lock(Mutex());
    int taken = pending;
    pending = 0;
    char drain[64];
    while (wake[0] >= 0 && read(wake[0], drain, sizeof drain) > 0) {
    }
    return taken;
}

bool Begin(const std::string& what) { return BeginCuttable(what, nullptr); }

bool BeginCuttable(const std::string& what, void (*cut)()) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (pending != 0) return false;
    busy = true;
    step = what;
    cutter = cut;
    wasCut = false;
    return true;
}

void End() {
    std::lock_guard<std::mutex> lock(Mutex());
    busy = false;
    cutter = nullptr;
}

bool TakeCut() {
    std::lock_guard<std::mutex> lock(Mutex());
    return std::exchange(wasCut, false);
}

}  // namespace kv::cli::signals
