#include "calc/exit_restore.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/comm.h"

namespace kv::calc::exit_restore {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// How long a handler waits for the restore: it takes microseconds, unless the thread the signal
// interrupted holds the lock it needs, which it will then never give back.
constexpr int kRestoreLimitMs = 1000;

struct sigaction previous[NSIG];
std::atomic<bool> happened{false};
int request[2] = {-1, -1};  // handler -> restorer
int answer[2] = {-1, -1};   // restorer -> handler

void Restorer() {
    char byte = 0;
    ssize_t n;
    do n = read(request[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return;
    kv::comm::EmergencyRestore();
    byte = 1;
    (void)!write(answer[1], &byte, 1);
}

// The signal goes on as if this handler had never been there.
void Chain(int signal, siginfo_t* info, void* context) {
    const struct sigaction& before = previous[signal];
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
        return;
    }
    if (before.sa_handler == SIG_IGN) return;
    if (before.sa_handler == SIG_DFL) {
        // The default action, once this handler returns (the signal is blocked until then); for a
        // fault too, before the faulting instruction runs again.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);
        return;
    }
    before.sa_handler(signal);
}

void OnSignal(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    if (!happened.exchange(true)) {
        char byte = 1;
        if (write(request[1], &byte, 1) == 1) {
            pollfd wait{answer[0], POLLIN, 0};
            while (poll(&wait, 1, kRestoreLimitMs) < 0 && errno == EINTR) {
            }
        }
    }
    errno = savedErrno;
    Chain(signal, info, context);
}

}  // namespace

void Install() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(request, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) return;
        // The restorer takes no signal: it must be free when a handler asks for it.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            std::thread(Restorer).detach();
        } catch (const std::system_error&) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return;  // no thread to be had: the office's own handling alone, as before
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        for (int signal : kSignals) {
            struct sigaction mine {};
            mine.sa_sigaction = OnSignal;
            mine.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
            sigemptyset(&mine.sa_mask);
            if (sigaction(signal, nullptr, &previous[signal]) != 0) continue;
            if ((previous[signal].sa_flags & SA_SIGINFO) == 0 && previous[signal].sa_handler == SIG_IGN) continue;
            sigaction(signal, &mine, nullptr);
        }
    });
}

bool Happened() { return happened.load(); }

}  // namespace kv::calc::exit_restore
