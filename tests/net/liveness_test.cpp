// When a network port's server is dead: when TCP keepalive finds it gone (it answers no probe), never
// while it only holds its receive window shut because its own device holds it back. A server in flow
// control keeps its connection and gets every byte we queued, however long it waits.
//
// The kernel's timers run on real time, not on the platform's clock. So the options the port sets are
// checked as they are (no user timeout, which since Linux 5.11 also ends a connection whose window
// stays shut longer than it, answered probes or not; keepalive as said), and the two ways it goes run
// with keepalive made short through the driver's test hook: a server that holds its window shut for
// three times what keepalive needs to give up a silent one is kept, and one whose host goes silent
// (the loopback of a network namespace of its own taken down) is given up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/comm.h"
#include "platform/comm/syscalls.h"
#include "tests/net/harness.h"

namespace kv::test {
namespace {

using Clock = std::chrono::steady_clock;

class NetLivenessTest : public ::testing::Test {
protected:
    void TearDown() override {
        kv::comm::CloseAll();
        kv::comm::MapDevice("NETLIVE", "");
        kv::comm::sys::SetKeepAlive(5, 1, 3);
        server.Stop();
    }
    int16_t Open(const std::string& name) {
        kv::comm::MapDevice("NETLIVE", name);
        return OpenComm("NETLIVE", 2048, 256);
    }
    FakeServer server;
};

// The socket of this process connected to `port` of the loopback: the port's own, found among the
// descriptors (the server's end, in this process too, has the port as its own address, not its peer's).
int ConnectedTo(uint16_t port) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (entry->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            found = fd;
    }
    closedir(dir);
    return found;
}

TEST_F(NetLivenessTest, KeepaliveAloneGivesAServerUp) {
    ASSERT_TRUE(server.Ok());
    server.Serve([](int fd, std::atomic<bool>& stop) {
        char chunk[256];
        while (!stop) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 5) > 0 && recv(fd, chunk, sizeof chunk, 0) <= 0) return;
        }
    });
    int16_t id = Open(server.Name("socket"));
    ASSERT_GE(id, 0);
    int fd = ConnectedTo(server.Port());
    ASSERT_GE(fd, 0);
    struct Option {
        const char* what;
        int level;
        int name;
        int value;
    };
    const std::vector<Option> options = {
        {"keepalive", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"the first probe after 5 s of silence", IPPROTO_TCP, TCP_KEEPIDLE, 5},
        {"then one a second", IPPROTO_TCP, TCP_KEEPINTVL, 1},
        {"three unanswered end it", IPPROTO_TCP, TCP_KEEPCNT, 3},
        {"no user timeout: a window held shut ends nothing", IPPROTO_TCP, TCP_USER_TIMEOUT, 0},
    };
    for (const Option& o : options) {
        int value = -1;
        socklen_t size = sizeof value;
        ASSERT_EQ(getsockopt(fd, o.level, o.name, &value, &size), 0) << o.what;
        EXPECT_EQ(value, o.value) << o.what;
    }
}

TEST_F(NetLivenessTest, AServerThatHoldsItsWindowShutLongerThanKeepaliveNeedsIsKeptAndGetsEveryByte) {
    ASSERT_TRUE(server.Ok());
    // Keepalive would give up a silent server within about 2 s.
    kv::comm::sys::SetKeepAlive(1, 1, 1);
    auto far = std::make_shared<HeldReader>();
    server.Serve(HeldReader::Serve(far));
    int16_t id = Open(server.Name("socket"));
    ASSERT_GE(id, 0);
    bool held = false;
    std::string sent = FillUntilHeld(id, &held);
    ASSERT_TRUE(held) << sent.size();
    // The window stays shut for 6 s: the port is not given up.
    auto until = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < until) {
        ASSERT_EQ(Status(id).error & CE_IOE, 0) << "a server in flow control was given up";
        poll(nullptr, 0, 50);
    }
    far->letGo = true;
    EXPECT_TRUE(WaitFor([&] { return Status(id).out == 0; }));
    EXPECT_TRUE(WaitFor([&] { return far->Size() >= sent.size(); }));
    std::string received = far->Received();
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
}

// Takes the loopback of the calling process's network namespace up or down.
bool SetLoopback(bool up) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

TEST_F(NetLivenessTest, AServerWhoseHostGoesSilentIsGivenUpByKeepalive) {
    // In a child with a network namespace of its own, whose loopback goes down under an idle
    // connection: no end, no reset, nothing answers any more.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (!SetLoopback(true)) _exit(77);
        kv::comm::sys::SetKeepAlive(1, 1, 1);
        auto far = new FakeServer;  // never destroyed: the child ends by _exit
        if (!far->Ok()) _exit(10);
        far->Serve([](int fd, std::atomic<bool>& stop) {
            char chunk[256];
            while (!stop) {
                pollfd wait{fd, POLLIN, 0};
                if (poll(&wait, 1, 5) > 0 && recv(fd, chunk, sizeof chunk, 0) <= 0) return;
            }
        });
        kv::comm::MapDevice("NETLIVE", far->Name("socket"));
        int16_t id = OpenComm("NETLIVE", 2048, 256);
        if (id < 0) _exit(11);
        if (WriteToPort(id, "alive") != 5) _exit(12);
        if (!SetLoopback(false)) _exit(13);
        kv::comm::TakeNotes();
        if (!WaitFor([&] { return (Status(id).error & CE_IOE) != 0; }, milliseconds(20000))) _exit(14);
        for (const kv::comm::Note& note : kv::comm::TakeNotes()) {
            if (note.text.find("stopped answering") != std::string::npos) _exit(0);
            std::fprintf(stderr, "note: %s\n", note.text.c_str());
        }
        _exit(15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of its own here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no server, 11 no port, 12 no send, 13 no loopback down, "
                                         "14 never given up, 15 no note that it stopped answering";
}

}  // namespace
}  // namespace kv::test
