/*
 * Gives the network tests both ends of a connection and the means to drive the port between them.
 * The far end is either a real ser2net process serving a pseudo-terminal or an in-process TCP
 * server on loopback, whose script runs on its own thread. The near end is the driver, reached
 * through its comm calls by the helpers at the end. Script state is shared between the server
 * thread and the test under a mutex, and atomic flags tell threads when to stop. Waits are mostly
 * cut into short slices with a deadline, so a silent peer fails a test instead of hanging it.
 */
#include "tests/net/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/comm/telnet.h"

namespace kv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". The cast drops fractions:
// with 0.9 ms left this gives 0, and the callers treat the time as up.
int Remaining(Clock::time_point end) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads back the port the kernel chose, in host byte order, or 0 if the socket cannot be asked.
// sockaddr_storage has room for either address family; the family field then tells which layout to
// read.
uint16_t BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A socket bound to a free port of 127.0.0.1 (or ::1).
int BindLocal(bool ipv6) {
    // Close-on-exec keeps the socket from leaking into a ser2net child, where it would stay open
    // after this process closes it.
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    if (ipv6) {
        // The zeroed address leaves the port at 0, which asks the kernel for a free one; BoundPort
        // then finds out which.
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Pushes the bytes out without ever blocking in send, so that kPatience bounds the whole call. A
// short send moves the pointer on and tries again at once; a full socket buffer waits for POLLOUT.
// It gives up silently on an error or at the deadline.
void WriteAll(int fd, const uint8_t* bytes, std::size_t count) {
    auto end = Clock::now() + kPatience;
    while (count > 0) {
        ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd wait{fd, POLLOUT, 0};
        if (Remaining(end) == 0 || poll(&wait, 1, Remaining(end)) < 0) return;
    }
}

}  // namespace

// ----- Line -----

Line::Line() {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. master_
    // is set only as the last step, so a failure on the way closes the local descriptor and leaves
    // the member as it was.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return;
    const char* name = nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        close(master);
        return;
    }
    path_ = name;
    // Held open for the object's whole life: Settings and Rate ask through it, and the master does
    // not see a hang-up when the server closes its own descriptor.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        close(master);
        return;
    }
    // A serial line has no echo and no line editing: the server sets the same when it opens the device,
    // but a raw TCP client may send before it has.
    termios raw{};
    if (tcgetattr(slave_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
    }
    // Non-blocking, so that Send and Receive get EAGAIN and can look at their deadlines instead of
    // being stuck in read or write.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    master_ = master;
}

Line::~Line() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

// The terminal's buffer is finite: when nobody reads the slave, write stops taking bytes and this
// retries until kPatience is over. The bytes not written by then are dropped without a report.
void Line::Send(const std::string& bytes) {
    auto end = Clock::now() + kPatience;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(master_, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd wait{master_, POLLOUT, 0};
        if (Remaining(end) == 0) return;
        poll(&wait, 1, std::min(Remaining(end), 10));
    }
}

// Returns at most `count` bytes, and fewer if the time runs out. The deadline is looked at only
// after a read that found nothing, so a wait of 0 still collects what has already arrived.
std::string Line::Receive(std::size_t count, milliseconds wait) {
    std::string got;
    auto end = Clock::now() + wait;
    char chunk[4096];
    while (got.size() < count) {
        // Asking for no more than is missing leaves any further bytes in the terminal for the next
        // call.
        ssize_t n = read(master_, chunk, std::min(sizeof chunk, count - got.size()));
        if (n > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (Remaining(end) == 0) break;
        // A master whose slave is closed reads EIO and polls as hung up: wait in slices instead.
        pollfd ready{master_, POLLIN, 0};
        poll(&ready, 1, std::min(Remaining(end), 10));
    }
    return got;
}

// The count is out of reach, so the call ends only when the time is up and a read finds nothing.
std::string Line::ReceiveFor(milliseconds wait) { return Receive(SIZE_MAX, wait); }

// Terminal settings belong to the device, not to a descriptor, so this shows what the server set
// through its own.
termios Line::Settings() const {
    termios settings{};
    tcgetattr(slave_, &settings);
    return settings;
}

uint32_t Line::Rate() const { return KernelRate(slave_); }

// ----- Ser2net -----

std::string Ser2net::Binary() {
    // The first executable found wins; an empty result is how Start learns that there is none.
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

Ser2net::Ser2net(std::string device) : device_(std::move(device)) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. If it fails,
    // dir_ stays empty and Start refuses to run.
    char pattern[] = "/tmp/korvane-ser2net-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
}

Ser2net::~Ser2net() {
    // The process goes first, since it keeps its log and pid file in the directory. The error_code
    // form of remove_all reports failures without throwing, as a destructor needs.
    Stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool Ser2net::Listening(uint16_t port) const {
    // The socket listening on the port must be one of ser2net's own: another program may have taken
    // the port between our pick and ser2net's bind.
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
        std::error_code linkError;
        std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        // A socket's link reads like "socket:[12345]": 14 characters, of which substr skips the 8
        // in front and takes 14 - 9 = 5, giving "12345". A descriptor closed since the listing
        // gives linkError and is passed over.
        if (!linkError && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == wanted && state == "0A" && inodes.count(inode) > 0) return true;
    }
    return false;
}

bool Ser2net::Start(std::string* why) {
    std::string program = Binary();
    if (program.empty()) {
        *why = "ser2net is not installed";
        return false;
    }
    if (dir_.empty()) {
        *why = "no temporary directory";
        return false;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Two free ports; another program may take one before ser2net binds it, so a start whose ports
        // do not both become ser2net's is tried again with others.
        int a = BindLocal(false);
        // Both sockets are bound before either is closed, so the kernel cannot hand out the same
        // port twice. They are closed before the fork so that ser2net can bind the ports itself.
        int b = BindLocal(false);
        rfc2217Port_ = a >= 0 ? BoundPort(a) : 0;
        rawPort_ = b >= 0 ? BoundPort(b) : 0;
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        std::string config = dir_ + "/ser2net.yaml";
        {
            // The inner block closes the stream, which flushes the configuration to disk before
            // the child reads it.
            std::ofstream yaml(config);
            yaml << "connection: &rfc2217\n"
                 << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << rfc2217Port_ << "\n"
                 << "  connector: serialdev," << device_ << ",9600n81,local\n"
                 << "connection: &raw\n"
                 << "  accepter: tcp,127.0.0.1," << rawPort_ << "\n"
                 << "  connector: serialdev," << device_ << ",9600n81,local\n";
        }
        std::string pidFile = dir_ + "/ser2net.pid";
        std::string log = dir_ + "/ser2net.log";
        pid_t pid = fork();
        if (pid < 0) {
            *why = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (pid == 0) {
            // Appending keeps the output of earlier attempts, so the message of a failed Start
            // holds the log of them all.
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int in = open("/dev/null", O_RDONLY);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            if (in >= 0) dup2(in, STDIN_FILENO);
            execl(program.c_str(), program.c_str(), "-n", "-d", "-c", config.c_str(), "-P", pidFile.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and the buffered output
            // copied from the parent; the parent's waitpid sees the child gone and goes on to the
            // next attempt.
            _exit(127);
        }
        pid_ = pid;
        auto end = Clock::now() + kPatience;
        bool up = false;
        while (Clock::now() < end) {
            int status = 0;
            // A child that ended early is reaped here. pid_ is cleared at once so that Stop does
            // not signal a number the system may have given to another process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (Listening(rfc2217Port_) && Listening(rawPort_)) {
                up = true;
                break;
            }
            poll(nullptr, 0, 10);
        }
        if (up) return true;
        Stop();
    }
    std::ifstream log(dir_ + "/ser2net.log");
    std::stringstream text;
    text << log.rdbuf();
    *why = "ser2net did not start listening: " + text.str();
    return false;
}

// Does nothing without a running child, so it may be called repeatedly. SIGTERM comes first; a
// child still alive after kPatience gets SIGKILL, after which the blocking waitpid can be relied
// on to return and leaves no zombie.
void Ser2net::Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    auto end = Clock::now() + kPatience;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        poll(nullptr, 0, 10);
    }
    pid_ = -1;
}

uint16_t ClosedPort() {
    int fd = BindLocal(false);
    uint16_t port = BoundPort(fd);
    close(fd);  // bound, never listening, now free again: a connect is refused
    return port;
}

// ----- FakeServer -----

FakeServer::FakeServer(bool ipv6) : ipv6_(ipv6) {
    int fd = BindLocal(ipv6);
    if (fd < 0) return;
    // Once listen succeeds the kernel completes connections into the backlog by itself, so a
    // client may connect before Serve has been called.
    if (listen(fd, 4) != 0) {
        close(fd);
        return;
    }
    listener_ = fd;
    port_ = BoundPort(fd);
}

FakeServer::~FakeServer() {
    // The thread polls and accepts on listener_, so it must be joined before the descriptor is
    // closed.
    Stop();
    if (listener_ >= 0) close(listener_);
}

std::string FakeServer::Name(const std::string& scheme) const {
    // An IPv6 address stands in brackets so that its colons are not taken for the one before the
    // port.
    return scheme + "://" + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port_);
}

// Accepts one client and runs `serve` for it on a new thread. The callback must return soon after
// its flag is set, or Stop waits in join, and must leave the descriptor open, as it is closed
// here. Call it once per server: assigning over a thread that is still joinable ends the program.
void FakeServer::Serve(std::function<void(int, std::atomic<bool>&)> serve) {
    thread_ = std::thread([this, serve] {
        pollfd wait{listener_, POLLIN, 0};
        auto end = Clock::now() + kPatience;
        while (!stop_ && Remaining(end) > 0) {
            // Slices of at most 20 ms let the thread notice stop_ while no client comes.
            if (poll(&wait, 1, std::min(Remaining(end), 20)) > 0) break;
        }
        if (stop_ || !(wait.revents & POLLIN)) return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd, stop_);
        close(fd);
    });
}

void FakeServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// ----- Rfc2217Script -----

namespace {

// Records decoded telnet events in the script and collects the answers in reply_, which Run sends
// after each Feed. Run holds the script's mutex during Feed, so the methods touch the script
// without locking. The script's answer function runs under that lock too and must not call Send,
// Data or ComPort, which would deadlock.
class ScriptListener : public kv::comm::telnet::Listener {
public:
    ScriptListener(Rfc2217Script& script, std::vector<uint8_t>& reply) : script_(script), reply_(reply) {}
    void OnData(const uint8_t* bytes, std::size_t count) override {
        script_.data.append(reinterpret_cast<const char*>(bytes), count);
    }
    // The com port option is accepted or refused as `agree` says, and binary mode is accepted in
    // both directions. Other requests are recorded but get no reply.
    void OnNegotiation(uint8_t verb, uint8_t option) override {
        namespace t = kv::comm::telnet;
        script_.negotiations.emplace_back(verb, option);
        if (verb == t::WILL && option == t::COM_PORT_OPTION) {
            if (script_.agree) t::AppendCommand(reply_, t::DO, option);
            else t::AppendCommand(reply_, t::DONT, option);
        } else if (verb == t::WILL && option == t::BINARY) {
            t::AppendCommand(reply_, t::DO, option);
        } else if (verb == t::DO && option == t::BINARY) {
            t::AppendCommand(reply_, t::WILL, option);
        }
    }
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, std::size_t length, bool) override {
        namespace t = kv::comm::telnet;
        if (option != t::COM_PORT_OPTION || length == 0) return;
        std::vector<uint8_t> record(payload, payload + length);
        script_.comPort.push_back(record);
        // The first payload byte is the command and the rest its arguments. Without an answer
        // function the arguments are echoed, which confirms the setting as asked. An empty answer
        // sends nothing, so a test can play a server that stays silent; by default a command
        // without arguments gets no reply either.
        std::vector<uint8_t> asked(payload + 1, payload + length);
        std::vector<uint8_t> answer = script_.answer ? script_.answer(payload[0], asked) : asked;
        if (!answer.empty() && payload[0] < t::kServerOffset)
            t::AppendComPort(reply_, static_cast<uint8_t>(payload[0] + t::kServerOffset), answer.data(), answer.size());
    }

private:
    Rfc2217Script& script_;
    std::vector<uint8_t>& reply_;
};

}  // namespace

void Rfc2217Script::Run(int fd, std::atomic<bool>& stop) {
    // One decoder serves the whole connection, since a telnet command may be cut between two
    // reads.
    kv::comm::telnet::Decoder decoder;
    std::vector<uint8_t> reply;
    ScriptListener listener(*this, reply);
    uint8_t chunk[8192];
    while (!stop) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!toSend.empty()) {
                WriteAll(fd, toSend.data(), toSend.size());
                toSend.clear();
            }
            if (!toSendLater.empty() && std::chrono::steady_clock::now() >= sendLaterAt) {
                WriteAll(fd, toSendLater.data(), toSendLater.size());
                toSendLater.clear();
            }
        }
        pollfd wait{fd, POLLIN, 0};
        // The 5 ms limit also bounds how long a stop request or newly queued bytes wait while the
        // peer is quiet.
        if (poll(&wait, 1, 5) <= 0) continue;
        ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0) return;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        // Held over recording, decoding and replying, so a test that takes the lock sees the
        // effects of a whole chunk or none of it.
        std::lock_guard<std::mutex> lock(mutex);
        raw.insert(raw.end(), chunk, chunk + got);
        reply.clear();
        decoder.Feed(chunk, static_cast<std::size_t>(got), listener);
        if (!reply.empty()) WriteAll(fd, reply.data(), reply.size());
    }
}

// Only queues the bytes; Run sends them on a later pass. They go out exactly as given, so the
// caller must double any IAC meant as data.
void Rfc2217Script::Send(const std::vector<uint8_t>& wire) {
    std::lock_guard<std::mutex> lock(mutex);
    toSend.insert(toSend.end(), wire.begin(), wire.end());
}

// Returns a copy, because Run may append on the server thread as soon as the lock is released.
std::string Rfc2217Script::Data() {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
}

std::vector<std::vector<uint8_t>> Rfc2217Script::ComPort() {
    std::lock_guard<std::mutex> lock(mutex);
    return comPort;
}

// ----- Blackhole -----

Blackhole::Blackhole() {
    listener_ = BindLocal(false);
    if (listener_ < 0 || listen(listener_, 0) != 0) return;
    port_ = BoundPort(listener_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Connections that the kernel completes fill the backlog; once one does not complete, the kernel
    // drops every further handshake and a connect waits for an answer that never comes.
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so connect returns at once and the poll below can tell the outcome. The
        // descriptors stay in fillers_ to keep their places in the backlog until the destructor.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        fillers_.push_back(fd);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd wait{fd, POLLOUT, 0};
        // A timeout with no event means the handshake got no answer: the backlog is full and the
        // address now swallows connects. A completed connect reports POLLOUT and the loop adds
        // another.
        if (poll(&wait, 1, 500) == 0) {
            ok_ = true;
            return;
        }
    }
}

Blackhole::~Blackhole() {
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
}

// ----- Driver helpers -----

bool WaitFor(const std::function<bool()>& done, milliseconds wait) {
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time to wait. It runs on the caller's thread, about once a millisecond.
    auto end = Clock::now() + wait;
    while (!done()) {
        if (Clock::now() >= end) return false;
        poll(nullptr, 0, 1);
    }
    return true;
}

Counts Status(int16_t id) {
    COMSTAT stat{};
    auto error = static_cast<uint16_t>(GetCommError(id, &stat));
    return {error, stat.cbInQue, stat.cbOutQue, stat.status};
}

// Reads only once the status shows waiting bytes. A read error or the deadline ends it early, so
// the caller compares the result with what it expected instead of checking a code.
std::string ReadFromPort(int16_t id, std::size_t count) {
    std::string got;
    auto end = Clock::now() + kPatience;
    char chunk[256];
    while (got.size() < count && Clock::now() < end) {
        Counts now = Status(id);
        if (now.in == 0) continue;
        int16_t n = ReadComm(id, chunk, static_cast<int16_t>(std::min<std::size_t>(sizeof chunk, count - got.size())));
        if (n < 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// Counts the bytes the driver accepted, which may still be queued and not yet at the other end.
std::size_t WriteToPort(int16_t id, const std::string& bytes) {
    std::size_t done = 0;
    auto end = Clock::now() + kPatience;
    while (done < bytes.size() && Clock::now() < end) {
        // With inline I/O the port does its work inside driver calls, so asking for the status
        // lets queued bytes move out and makes room for the next write.
        Status(id);
        int16_t n = WriteComm(id, bytes.data() + done, static_cast<int16_t>(std::min<std::size_t>(256, bytes.size() - done)));
        if (n < 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The returned function shares ownership of the reader, which therefore outlives the server
// thread's use of it. Until letGo is set nothing is received, so the socket buffers fill up and
// the port's writes come to a standstill.
std::function<void(int, std::atomic<bool>&)> HeldReader::Serve(std::shared_ptr<HeldReader> reader) {
    return [reader](int fd, std::atomic<bool>& stop) {
        while (!stop && !reader->letGo) poll(nullptr, 0, 1);
        char chunk[65536];
        while (!stop) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 5) <= 0) continue;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(reader->mutex);
            reader->received.append(chunk, static_cast<std::size_t>(n));
        }
    };
}

std::size_t HeldReader::Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
}

std::string HeldReader::Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

// Writes until the driver has refused everything for a while, and returns exactly the bytes it
// took. `held` is false if an error, the 64 MiB limit or kPatience ended the loop first.
std::string FillUntilHeld(int16_t id, bool* held) {
    std::string sent;
    uint32_t counter = 0;
    auto end = Clock::now() + kPatience;
    int refused = 0;
    auto refusedSince = Clock::now();
    // The driver asks the kernel for its unsent count less often while it stands still, so a run of
    // refusals counts only once it has lasted longer than the longest pause between asks.
    auto stillRefused = [&] { return refused >= 200 && Clock::now() - refusedSince >= milliseconds(300); };
    while (!stillRefused() && sent.size() < (std::size_t{64} << 20) && Clock::now() < end) {
        char chunk[256];
        // The pattern repeats every 251 bytes, out of step with the 256-byte blocks, so a lost or
        // doubled block shows up in a comparison.
        for (char& c : chunk) c = static_cast<char>(counter++ % 251);
        Status(id);
        int16_t taken = WriteComm(id, chunk, sizeof chunk);
        if (taken < 0) break;
        sent.append(chunk, static_cast<std::size_t>(taken));
        // Takes back the part that was refused: if 100 of 256 bytes were taken, the counter drops
        // by 156 and the next block continues at byte 100 of this one.
        counter -= static_cast<uint32_t>(sizeof chunk - static_cast<std::size_t>(taken));
        if (taken != 0) {
            // Any accepted byte starts the run of refusals anew; the first refusal after it sets
            // the time the run is measured from.
            refused = 0;
        } else if (refused++ == 0) {
            refusedSince = Clock::now();
        }
    }
    *held = stillRefused();
    return sent;
}

// Covers the values a text would miss, such as 0, the control characters and 255, which is
// telnet's IAC and must be doubled on the wire.
std::string AllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Makes a test name of letters and digits, as GoogleTest requires: "an option storm" becomes
// "AnOptionStorm". Texts that differ only in punctuation or spacing can give the same name, and
// names within a suite must be unique.
std::string Identifier(const std::string& what) {
    std::string name;
    bool upper = true;
    for (char c : what) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

}  // namespace kv::test
