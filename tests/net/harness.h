// What the network-port tests stand on: a pseudo-terminal line for a device server to serve, ser2net
// itself (started in the foreground on 127.0.0.1 with ports picked free, stopped by the test), a
// stand-in server on a local socket whose answers a test scripts, and a listener that never answers.
// Nothing here ever talks to an address other than 127.0.0.1 or ::1.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm.h"

namespace kv::test {

using std::chrono::milliseconds;

// Long enough for any local delivery on a loaded machine; only a broken driver ever waits it out.
constexpr milliseconds kPatience{10000};
// How long the far end listens to be sure that nothing more comes.
constexpr milliseconds kQuiet{200};

// A pseudo-terminal pair: the slave's path is the server's device, the master is the line's far end
// (raw; it only reads and writes). A slave descriptor stays open here, so the master keeps working
// while the server has the slave closed.
class Line {
public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    bool Ok() const { return master_ >= 0; }
    const std::string& Path() const { return path_; }
    int Master() const { return master_; }  // non-blocking
    void Send(const std::string& bytes);
    // Up to `count` bytes, waiting until they are all there or `wait` passed.
    std::string Receive(std::size_t count, milliseconds wait = kPatience);
    std::string ReceiveFor(milliseconds wait = kQuiet);
    termios Settings() const;
    uint32_t Rate() const;  // the rate the kernel holds for the line (termios2)

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

uint32_t KernelRate(int fd);

// ser2net serving one device on two ports of 127.0.0.1: telnet(rfc2217) and raw TCP.
class Ser2net {
public:
    explicit Ser2net(std::string device);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;
    // Starts it and waits until both ports listen; false with *why when it cannot.
    bool Start(std::string* why);
    // Ends it (SIGTERM, then SIGKILL after a bounded wait).
    void Stop();
    std::string Rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(rfc2217Port_); }
    std::string Raw() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }
    static std::string Binary();  // the ser2net program, empty when it is not installed

private:
    bool Listening(uint16_t port) const;
    std::string device_;
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t rfc2217Port_ = 0;
    uint16_t rawPort_ = 0;
};

// A port of 127.0.0.1 that nothing listens on (connections are refused).
uint16_t ClosedPort();

// A server on a local socket that accepts one client and runs `serve` on its descriptor on a thread of
// its own; every byte it reads through Read() is recorded.
class FakeServer {
public:
    // `ipv6`: listens on ::1 instead of 127.0.0.1; Ok() is false where ::1 is missing.
    explicit FakeServer(bool ipv6 = false);
    ~FakeServer();
    bool Ok() const { return listener_ >= 0; }
    uint16_t Port() const { return port_; }
    std::string Name(const std::string& scheme) const;
    // Accepts (within kPatience) and runs `serve(fd)` on the server's thread; the server's end closes
    // when `serve` returns or at Stop.
    void Serve(std::function<void(int fd, std::atomic<bool>& stop)> serve);
    void Stop();

private:
    int listener_ = -1;
    bool ipv6_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// A server for FakeServer::Serve that reads nothing (so its window shuts) until it is let go, then
// reads everything. Shared with the server's thread, which may outlive a test body that an assertion
// ends early.
struct HeldReader {
    std::atomic<bool> letGo{false};
    std::mutex mutex;
    std::string received;
    static std::function<void(int fd, std::atomic<bool>& stop)> Serve(std::shared_ptr<HeldReader> reader);
    std::size_t Size();
    std::string Received();
};

// A scripted RFC 2217 server for FakeServer::Serve: agrees to the options, answers each SET-* with what
// `answer` makes of it (by default the value asked), and records the data and subnegotiations it got.
struct Rfc2217Script {
    // sub (1..12) and the payload asked -> the payload answered; an empty answer sends none.
    std::function<std::vector<uint8_t>(uint8_t sub, const std::vector<uint8_t>& payload)> answer;
    bool agree = true;  // answers WILL COM-PORT-OPTION with DO

    std::mutex mutex;
    std::string data;                                 // the data bytes received, IAC pairs undone
    std::vector<std::vector<uint8_t>> comPort;        // every COM-PORT subnegotiation: sub, payload...
    std::vector<std::pair<uint8_t, uint8_t>> negotiations;
    std::vector<uint8_t> toSend;                      // bytes (already encoded) the test wants sent
    std::vector<uint8_t> toSendLater;                 // ... and those it wants sent at sendLaterAt
    std::chrono::steady_clock::time_point sendLaterAt{};
    std::vector<uint8_t> raw;                         // every byte received, as it came

    void Run(int fd, std::atomic<bool>& stop);
    void Send(const std::vector<uint8_t>& wire);
    std::string Data();
    std::vector<std::vector<uint8_t>> ComPort();
};

// A 127.0.0.1 port that takes no connection at all: a listener with a full backlog that never
// accepts, so a further connect is never answered.
class Blackhole {
public:
    Blackhole();
    ~Blackhole();
    bool Ok() const { return ok_; }
    uint16_t Port() const { return port_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// Polls `done` until it holds or `wait` passed.
bool WaitFor(const std::function<bool()>& done, milliseconds wait = kPatience);

// The driver's view after a GetCommError.
struct Counts {
    uint16_t error;
    uint16_t in;
    uint16_t out;
    uint8_t status;
};
Counts Status(int16_t id);
// Reads from an open port until `count` bytes came or kPatience passed.
std::string ReadFromPort(int16_t id, std::size_t count);
// Writes all of `bytes` through WriteComm as room comes, within kPatience; the bytes taken.
std::size_t WriteToPort(int16_t id, const std::string& bytes);
// Numbered bytes through WriteComm until the driver has taken nothing for 200 tries in a row over
// 300 ms at least, 64 MiB went or kPatience passed: what a server that does not read makes of our
// output. The bytes taken; *held says whether it ended with
// the driver taking nothing more.
std::string FillUntilHeld(int16_t id, bool* held);

std::string AllBytes();

// A test name made of a case's description: its letters and digits, each word capitalised.
std::string Identifier(const std::string& what);

}  // namespace kv::test
