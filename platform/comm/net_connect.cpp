// Name lookup and connection of a network port (net_connect.h).
#include "platform/comm/net_connect.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kv::comm {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Shared by the caller and the lookup thread through a shared_ptr, so whichever lets go last frees
// it. The mutex guards every field once the thread is running.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = EAI_FAIL;
    std::vector<Address> addresses;
};

// IPv6 and IPv4 in turn, each family in the resolver's order.
std::vector<Address> Interleaved(const std::vector<Address>& found) {
    // With found = 4a, 4b, 6a the result is 6a, 4a, 4b: once the shorter family runs out, the rest
    // of the longer one follows in its own order.
    std::vector<Address> six;
    std::vector<Address> four;
    for (const Address& a : found) (a.family == AF_INET6 ? six : four).push_back(a);
    std::vector<Address> out;
    for (std::size_t i = 0; i < std::max(six.size(), four.size()); ++i) {
        if (i < six.size()) out.push_back(six[i]);
        if (i < four.size()) out.push_back(four[i]);
    }
    return out;
}

}  // namespace

int LookUp(const std::string& host, uint16_t port, milliseconds limit, std::vector<Address>& addresses, bool* late) {
    *late = false;
    auto lookup = std::make_shared<Lookup>();
    // Everything is captured by value, since a late lookup goes on after the caller's host string
    // may be gone.
    auto run = [lookup, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        // Taken only after getaddrinfo returns: wait_for needs this mutex again to time out, so
        // holding it through the lookup would stretch the caller's limit.
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = result;
        for (addrinfo* at = result == 0 ? found : nullptr; at != nullptr; at = at->ai_next) {
            // Keeps the memcpy below within the bounds of Address::bytes.
            if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
            Address address;
            std::memcpy(&address.bytes, at->ai_addr, at->ai_addrlen);
            address.size = at->ai_addrlen;
            address.family = at->ai_family;
            lookup->addresses.push_back(address);
        }
        if (found != nullptr) freeaddrinfo(found);
        lookup->finished = true;
        lookup->done.notify_all();
    };
    // The thread may outlive the call: it gets no signal the host meant for its own threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the signals are blocked before it is
    // made and the caller's mask is put back afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) run();  // no thread to be had: looked up here, unbounded but not lost
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The predicate covers a lookup that finished before the wait began, the inline run included,
    // as well as spurious wakeups. On a timeout the caller's addresses stay untouched.
    if (!lookup->done.wait_for(lock, limit, [&] { return lookup->finished; })) {
        *late = true;
        return EAI_AGAIN;
    }
    addresses = Interleaved(lookup->addresses);
    return lookup->result;
}

// One thread drives all attempts: each pass either starts one connection or polls those under way.
// A descriptor is in attempts, is the winner, or has been closed.
int ConnectAny(const std::vector<Address>& addresses, SteadyClock::time_point deadline, int* error) {
    *error = ETIMEDOUT;
    std::vector<pollfd> attempts;
    std::size_t next = 0;
    auto nextStart = SteadyClock::now();
    int connected = -1;
    while (connected < 0) {
        auto now = SteadyClock::now();
        if (now >= deadline) break;
        // The next address, when its turn has come or nothing else is under way.
        if (next < addresses.size() && (now >= nextStart || attempts.empty())) {
            const Address& to = addresses[next++];
            int fd = ::socket(to.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                *error = errno;
                continue;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.bytes), to.size) == 0) {
                connected = fd;
                break;
            }
            if (errno != EINPROGRESS) {
                *error = errno;
                ::close(fd);
                continue;  // failed at once: the next one may start now
            }
            // POLLOUT reports the end of a non-blocking connect, whether it succeeded or failed;
            // SO_ERROR tells which.
            attempts.push_back({fd, POLLOUT, 0});
            // Three silent addresses thus start at about 0, 250 and 500 ms.
            nextStart = now + kAttemptDelay;
            continue;
        }
        // An empty address list also ends here, with -1 and ETIMEDOUT.
        if (attempts.empty()) break;  // every address failed
        auto until = next < addresses.size() ? std::min(deadline, nextStart) : deadline;
        // The cast truncates, so 1 is added to keep poll from waking early and spinning: 249.6 ms
        // left becomes 250.
        auto wait = std::chrono::duration_cast<milliseconds>(until - now).count() + 1;
        int ready = ::poll(attempts.data(), attempts.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
        if (ready < 0 && errno != EINTR) {
            *error = errno;
            break;
        }
        // After EINTR or a timeout ready is not positive, so the scan is skipped and the outer
        // loop works out its times afresh.
        for (std::size_t i = 0; ready > 0 && i < attempts.size();) {
            if (attempts[i].revents == 0) {
                ++i;
                continue;
            }
            int failure = 0;
            socklen_t size = sizeof failure;
            if (getsockopt(attempts[i].fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
            // If two attempts succeed in the same poll, the earlier in the list wins and the other
            // is closed below.
            if (failure == 0 && connected < 0) {
                connected = attempts[i].fd;
            } else {
                if (failure != 0) *error = failure;
                ::close(attempts[i].fd);
                nextStart = SteadyClock::now();  // a failure lets the next address start at once
            }
            // Erasing moves the next attempt into slot i, so i is not advanced.
            attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Closes the attempts still pending on every way out; the winner is no longer, or never was,
    // in the list.
    for (const pollfd& attempt : attempts) ::close(attempt.fd);
    return connected;
}

}  // namespace kv::comm
