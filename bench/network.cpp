// korvane-bench-net: network ports through ser2net serving a pseudo-terminal on 127.0.0.1, and the
// round trip of one byte through a socket:// port. Each measures Korvane and its reference in the
// same run and prints a row.
//
//   korvane-bench-net transfers [--python PY --script FILE | --no-pyserial REASON]   rows 10, 11
//   korvane-bench-net latency                                                        row 12
//   korvane-bench-net capture                                                        row 14
//   korvane-bench-net flood                                                          row 15
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "platform/comm.h"
#include "platform/comm/telnet.h"
#include "tests/net/harness.h"

namespace kv::bench {
namespace {

using kv::host::Value;
using std::chrono::milliseconds;

// Times transfers, round trips and polls on network ports, with main running one of four
// benchmarks per call. Transfers sends a patterned file through the add-in and ser2net to a
// pseudo-terminal, and back the other way, comparing the bytes at the end of each path. Each run
// yields an Outcome, a Series gathers them, and Report turns two Series' median rates into a row.
// Latency, CaptureBesideAStream and Flood bring their own local servers on threads instead. Apart
// from the capture, Korvane's ports share one logical name, kName, so MapDevice must point it at
// the wanted URL before each open.
constexpr std::size_t kTransferSize = std::size_t{16} << 20;
constexpr int kRuns = 3;  // of each side, alternating; the median counts
// Milliseconds, handed to ComTimeOut once in Transfers before the first port opens.
constexpr double kTransferTimeoutMs = 10000;
// The text of row 12 spells out 2000, so a new count has to be changed there too.
constexpr int kRoundTrips = 2000;
const char* const kName = "NETBENCH";

// Decimal megabytes, though the transfer is sized in MiB: 16 MiB is 16,777,216 bytes, so a run of
// 2 s gives 8.4 MB/s.
double MBps(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// The runs of one side. ok starts true and one bad run clears it for good, so a fast run that lost
// bytes cannot hide behind good ones.
struct Series {
    std::vector<double> seconds;
    bool ok = true;
    void Add(const Outcome& o) {
        seconds.push_back(o.seconds);
        ok = ok && o.ok;
    }
    // Holds only for runs that moved exactly kTransferSize bytes, since the size is taken from the
    // constant and not from the run.
    double Rate() const { return MBps(kTransferSize, Median(seconds)); }
};

// Throws away what an earlier run left in the line, so that it is not taken for the next run's
// data. It returns once nothing has come for 50 ms, or on an error, and keeps reading for as long
// as bytes follow each other faster than that.
void Drain(int master) {
    char chunk[65536];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) return;
        if (read(master, chunk, sizeof chunk) <= 0) return;
    }
}

// One timed SendFromFile. The port is opened before the clock starts, so connecting and
// negotiating are not in the figure, and a thread at the far end checks the bytes while the call
// runs.
Outcome KorvaneSend(AddIn& addin, kv::test::Line& line, const std::string& device, const std::string& file,
                    const std::string& data) {
    Drain(line.Master());
    kv::comm::MapDevice(kName, device);
    int16_t id = addin.Open(std::string(kName) + ":115200,n,8,1");
    Outcome out;
    Clock::time_point last;
    // The thread writes last and out.ok, so neither may be read before peer.join().
    std::thread peer([&] { last = ReadExactly(line.Master(), data, kSilence, &out.ok); });
    auto start = Clock::now();
    Value sent = addin.Call("SendFromFile", {Value::Integer(id), Value::Text(file)});
    auto end = Clock::now();
    peer.join();
    addin.CheckNoBoxes("SendFromFile");
    addin.Close(id);
    // The call may return while bytes are still under way in the sockets or the server, so the run
    // ends at the later of the two moments. If the call returns after 1.2 s and the last byte
    // arrives after 1.5 s, the run took 1.5 s.
    out.seconds = Seconds(std::max(end, last) - start);
    if (!(sent == Value::Number(static_cast<double>(data.size())))) {
        std::cerr << "bench: SendFromFile gave " << sent << std::endl;
        out.ok = false;
    }
    return out;
}

// One timed ReadToFile. The clock starts just before the far end is let go and stops at the call's
// return, so comparing the file with the data costs the figure nothing.
Outcome KorvaneReceive(AddIn& addin, kv::test::Line& line, const std::string& device, const std::string& file,
                       const std::string& data) {
    Drain(line.Master());
    // A file left by an earlier run holds the same bytes and would pass the comparison below even
    // if this call wrote nothing.
    std::remove(file.c_str());
    kv::comm::MapDevice(kName, device);
    int16_t id = addin.Open(std::string(kName) + ":115200,n,8,1");
    Writer peer(line.Master(), data);
    auto start = Clock::now();
    peer.Go();
    Value got = addin.Call("ReadToFile", {Value::Integer(id), Value::Text(file),
                                          Value::Number(static_cast<double>(data.size()))});
    auto end = Clock::now();
    Outcome out;
    out.ok = peer.Join();
    addin.CheckNoBoxes("ReadToFile");
    addin.Close(id);
    out.seconds = Seconds(end - start);
    if (!(got == Value::Number(static_cast<double>(data.size()))) || ReadFile(file) != data) {
        std::cerr << "bench: ReadToFile gave " << got << std::endl;
        out.ok = false;
    }
    std::remove(file.c_str());
    return out;
}

// The limit of the server: a plain program on ser2net's raw port, 128-byte sends or 512-byte reads,
// blocking, as fast as the server takes and gives them.
int ConnectRaw(const std::string& url) {
    // The last colon is the one before the port, as the scheme has a colon of its own. Only the
    // port is taken from the URL; the address is always the loopback one.
    std::size_t colon = url.rfind(':');
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect to " + url);
    return fd;
}

Outcome PlainSend(kv::test::Line& line, const std::string& url, const std::string& data) {
    Drain(line.Master());
    int fd = ConnectRaw(url);
    Outcome out;
    Clock::time_point last;
    std::thread peer([&] { last = ReadExactly(line.Master(), data, kSilence, &out.ok); });
    auto start = Clock::now();
    bool sent = true;
    for (std::size_t done = 0; done < data.size() && sent;) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
        // SIGPIPE would end the whole benchmark. The last piece may be shorter than 128 bytes, and
        // a short send just moves done on by what was taken.
        ssize_t n = send(fd, data.data() + done, std::min<std::size_t>(128, data.size() - done), MSG_NOSIGNAL);
        // An interrupted send is tried again; any other error ends the loop and fails the run
        // through sent.
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) sent = false;
    }
    auto end = Clock::now();
    peer.join();
    close(fd);
    out.ok = out.ok && sent;
    out.seconds = Seconds(std::max(end, last) - start);
    return out;
}

// The plain counterpart of ReadToFile: it writes each piece to a file as well, so both sides carry
// the cost of the file.
Outcome PlainReceive(kv::test::Line& line, const std::string& url, const std::string& file, const std::string& data) {
    Drain(line.Master());
    int fd = ConnectRaw(url);
    int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The server opens the device once the connection is there; what the far end writes before that
    // would wait in the line anyway.
    Writer peer(line.Master(), data);
    auto start = Clock::now();
    peer.Go();
    std::size_t got = 0;
    char chunk[512];
    while (got < data.size()) {
        pollfd ready{fd, POLLIN, 0};
        // A silence of kSilence ends the loop with got short of the size, which fails the run
        // instead of hanging it.
        if (poll(&ready, 1, static_cast<int>(kSilence.count())) <= 0) break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        if (write(target, chunk, static_cast<std::size_t>(n)) != n) break;
        got += static_cast<std::size_t>(n);
    }
    auto end = Clock::now();
    Outcome out;
    // Join comes first in the condition so that the writer's thread is waited for even when bytes
    // are missing.
    out.ok = peer.Join() && got == data.size();
    close(target);
    close(fd);
    out.ok = out.ok && ReadFile(file) == data;
    out.seconds = Seconds(end - start);
    std::remove(file.c_str());
    return out;
}

// Prints one row and returns whether the bytes were right on both sides. A missed aim shows only
// in the row: 30 MB/s against 12 MB/s is a ratio of 2.50, which misses an aim of 3, yet the result
// is still true. referenceName is appended straight after the unit, so it brings its own leading
// space.
bool Report(const std::string& number, const std::string& name, const Series& korvane, const Series& reference,
            double aim, const std::string& referenceName) {
    double ratio = korvane.Rate() / reference.Rate();
    bool ok = korvane.ok && reference.ok;
    Print({number, name, Fixed(korvane.Rate(), 1) + " MB/s", Fixed(reference.Rate(), 1) + " MB/s" + referenceName,
           Fixed(ratio, 2), "≥ " + Fixed(aim, 0) + "×", ok ? Met(ratio >= aim) : "NO (bytes lost or changed)"});
    return ok;
}

// What the server itself allows, for reading the rows: neither side can go faster than this.
void PrintLimits(const Series& plainSend, const Series& plainReceive) {
    Print({"10c", "Send through ser2net, plain 128-byte send() loop on its raw port", "-",
           Fixed(plainSend.Rate(), 1) + " MB/s", "-", "figure only", "n/a"});
    Print({"11c", "Receive through ser2net, plain 512-byte recv() loop on its raw port", "-",
           Fixed(plainReceive.Rate(), 1) + " MB/s", "-", "figure only", "n/a"});
}

int Transfers(int argc, char** argv) {
    std::string python, script, noPyserial;
    // Flags start after the program's name and the mode, and are read in pairs with their values.
    // An unknown pair is passed over, and so is a last flag without a value.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--python") python = argv[i + 1];
        if (flag == "--script") script = argv[i + 1];
        if (flag == "--no-pyserial") noPyserial = argv[i + 1];
    }
    // The reason text is also the switch: when it is not empty the pyserial runs are left out,
    // even if a Python and a script were given.
    if (noPyserial.empty() && (python.empty() || script.empty())) noPyserial = "no python given";

    kv::test::Line line;
    if (!line.Ok()) Fail("no pseudo-terminal");
    kv::test::Ser2net server(line.Path());
    std::string why;
    if (!server.Start(&why)) {
        // Without a server the rows are still printed, with the reason, and the exit status is 0:
        // a skipped benchmark is not a failed one.
        for (const char* row : {"10a", "10b", "11a", "11b"})
            Print({row, "through ser2net", "skipped: " + why, "-", "-", "≥ 3×", "skipped"});
        return 0;
    }
    TempDir dir;
    AddIn addin;
    addin.Call("ComTimeOut", {Value::Number(kTransferTimeoutMs)});
    // OpenMode sets XON/XOFF both ways, so neither direction carries the two flow characters.
    const std::string outbound = Pattern(kTransferSize, true, 1);
    const std::string inbound = Pattern(kTransferSize, true, 2);
    const std::string sendFile = dir.File("send.bin");
    const std::string receiveFile = dir.File("received.bin");
    WriteFile(sendFile, outbound);

    Series sendRfc, sendRaw, pySend, receiveRfc, receiveRaw, pyReceive, plainSend, plainReceive;
    bool pyserial = noPyserial.empty();
    // Every round runs each side once, so a slow spell of the machine tends to fall on all of them
    // and not on one side's whole series.
    for (int run = 0; run < kRuns; ++run) {
        sendRfc.Add(KorvaneSend(addin, line, server.Rfc2217(), sendFile, outbound));
        sendRaw.Add(KorvaneSend(addin, line, server.Raw(), sendFile, outbound));
        if (pyserial) {
            // The Korvane and plain runs drain the line themselves; the pyserial ones get it done
            // here.
            Drain(line.Master());
            // pyserial goes through the raw port only, and this one series is the reference for
            // both the rfc2217 and the socket rows.
            pySend.Add(PyserialSend(line.Master(), python, script, server.Raw(), sendFile, outbound));
        }
        receiveRfc.Add(KorvaneReceive(addin, line, server.Rfc2217(), receiveFile, inbound));
        receiveRaw.Add(KorvaneReceive(addin, line, server.Raw(), receiveFile, inbound));
        if (pyserial) {
            Drain(line.Master());
            pyReceive.Add(PyserialReceive(line.Master(), python, script, server.Raw(), receiveFile, inbound));
        }
        plainSend.Add(PlainSend(line, server.Raw(), outbound));
        plainReceive.Add(PlainReceive(line, server.Raw(), receiveFile, inbound));
        std::cerr << "run " << run + 1 << ": send rfc2217 " << sendRfc.seconds.back() << " s, raw "
                  << sendRaw.seconds.back() << " s; receive rfc2217 " << receiveRfc.seconds.back() << " s, raw "
                  << receiveRaw.seconds.back() << " s" << std::endl;
    }
    kv::comm::MapDevice(kName, "");
    if (!pyserial) {
        Print({"10", "Send through ser2net (SendFromFile, 16 MiB)",
               "rfc2217 " + Fixed(sendRfc.Rate(), 1) + " MB/s, socket " + Fixed(sendRaw.Rate(), 1) + " MB/s",
               "skipped: " + noPyserial, "-", "≥ 3×", "skipped"});
        Print({"11", "Receive through ser2net (ReadToFile, 16 MiB)",
               "rfc2217 " + Fixed(receiveRfc.Rate(), 1) + " MB/s, socket " + Fixed(receiveRaw.Rate(), 1) + " MB/s",
               "skipped: " + noPyserial, "-", "≥ 3×", "skipped"});
        PrintLimits(plainSend, plainReceive);
        return sendRfc.ok && sendRaw.ok && receiveRfc.ok && receiveRaw.ok ? 0 : 1;
    }
    const std::string reference = " (pyserial socket://)";
    bool ok = Report("10a", "Send through ser2net, rfc2217:// (SendFromFile, 16 MiB)", sendRfc, pySend, 3, reference);
    // Report stands before && ok so that its row is printed even when an earlier row has already
    // failed.
    ok = Report("10b", "Send through ser2net, socket://", sendRaw, pySend, 3, reference) && ok;
    ok = Report("11a", "Receive through ser2net, rfc2217:// (ReadToFile, 16 MiB)", receiveRfc, pyReceive, 3, reference) &&
         ok;
    ok = Report("11b", "Receive through ser2net, socket://", receiveRaw, pyReceive, 3, reference) && ok;
    PrintLimits(plainSend, plainReceive);
    return ok ? 0 : 1;
}

// ----- Row 10: a one-byte round trip -----

// A socket listening on a free port of 127.0.0.1 (its number into *port), or Fail naming `what`.
int LocalListener(const std::string& what, uint16_t* port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address has port 0, so bind picks a free one and getsockname then writes it into
    // address, where the line below reads it. As the socket already listens on return, a client
    // can connect before a thread has reached accept. The caller closes the socket.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        Fail(what + ": no listening socket");
    *port = ntohs(address.sin_port);
    return listener;
}

// A local echo server: every byte that comes goes straight back.
class Echo {
public:
    Echo() { listener_ = LocalListener("echo server", &port_); }
    ~Echo() {
        // The thread uses listener_, so it has to end before the socket is closed. After ServeOne
        // this waits until a client has come and gone.
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }
    // Serves one client until it goes.
    void ServeOne() {
        // Assigning to a std::thread that is still joinable ends the program, so the former
        // client's thread is joined first. That client must have disconnected, or this waits for
        // it.
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([this] {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int on = 1;
            // Without this, Nagle's algorithm may hold back a small send until earlier data is
            // acknowledged, and the round trip would measure that delay. The plain client sets it
            // on its end too.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char chunk[256];
            for (;;) {
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                if (send(fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            close(fd);
        });
    }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Keeps the fraction: 1500 ns gives 1.5.
double Micro(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int Latency() {
    Echo echo;
    std::vector<double> plain, korvane;
    {
        // The reference: a plain TCP client, blocking send and recv of one byte.
        echo.ServeOne();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(echo.Port());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect to echo");
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (int i = 0; i < kRoundTrips; ++i) {
            char byte = 'x', back = 0;
            auto start = Clock::now();
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || recv(fd, &back, 1, 0) != 1 || back != 'x')
                Fail("plain round trip");
            plain.push_back(Micro(Clock::now() - start));
        }
        // Gives the echo thread its end of stream; the next ServeOne joins that thread and would
        // otherwise never return.
        close(fd);
    }
    {
        // Korvane: SendCom of one byte and ReadCom of one, through the add-in and a socket:// port.
        echo.ServeOne();
        AddIn addin;
        addin.Call("ComTimeOut", {Value::Number(5000)});
        kv::comm::MapDevice(kName, "socket://127.0.0.1:" + std::to_string(echo.Port()));
        int16_t id = addin.Open(std::string(kName) + ":115200,n,8,1");
        for (int i = 0; i < kRoundTrips; ++i) {
            auto start = Clock::now();
            Value sent = addin.Call("SendCom", {Value::Integer(id), Value::Text("x")});
            Value back = addin.Call("ReadCom", {Value::Integer(id), Value::Integer(1)});
            // Taken before the results are compared, so the checks are not part of the sample.
            auto took = Clock::now() - start;
            if (!(sent == Value::Integer(1)) || !(back == Value::Text("x"))) Fail("Korvane round trip");
            korvane.push_back(Micro(took));
        }
        addin.CheckNoBoxes("SendCom/ReadCom");
        addin.Close(id);
        kv::comm::MapDevice(kName, "");
    }
    double plainMedian = Median(plain), korvaneMedian = Median(korvane);
    double added = korvaneMedian - plainMedian;
    // The aim is on the difference of the medians, not on their ratio: 20 µs plain and 65 µs for
    // Korvane print as +45 µs and meet it. A minus sign comes from the number itself, so only the
    // plus is added.
    Print({"12", "One-byte round trip, socket:// to a local echo (2000, SendCom + ReadCom)",
           "median " + Fixed(korvaneMedian, 0) + " µs, p99 " + Fixed(Quantile(korvane, 0.99), 0) + " µs",
           "median " + Fixed(plainMedian, 0) + " µs, p99 " + Fixed(Quantile(plain, 0.99), 0) +
               " µs (plain TCP send/recv)",
           (added >= 0 ? "+" : "") + Fixed(added, 0) + " µs", "median ≤ plain + 100 µs", Met(added <= 100)});
    return 0;
}

// Row 14: xlsheet --capture of a pseudo-terminal that sends a line every 100 ms beside a raw TCP port
// whose server sends as fast as the connection takes: the time from each slow line's write to its row
// on xlsheet's standard output, and xlsheet's largest resident set.
int CaptureBesideAStream() {
    constexpr int kSlowLines = 100;
    constexpr auto kSlowEvery = milliseconds(100);
    uint16_t port = 0;
    int listener = LocalListener("capture", &port);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> streamed{0};
    std::thread server([&] {
        // Gives up after 10 s without a connection, so server.join() still returns if xlsheet
        // never connects.
        pollfd call{listener, POLLIN, 0};
        if (poll(&call, 1, 10000) <= 0) return;
        int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Filled with lines of 62 bytes until it holds at least 65536: 1058 lines, 65,596 bytes.
        // After a short send the chunk starts over from its beginning, so some lines come out
        // longer; the fast rows are only counted.
        std::string chunk;
        while (chunk.size() < 65536) chunk += std::string(60, 'f') + "\r\n";
        while (peer >= 0 && !stop) {
            // Waits at most 100 ms for room, and the send below does not block, so stop is noticed
            // even when xlsheet no longer reads.
            pollfd room{peer, POLLOUT, 0};
            if (poll(&room, 1, 100) <= 0) continue;
            ssize_t n = send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) streamed += static_cast<uint64_t>(n);
        }
        if (peer >= 0) close(peer);
    });
    Pty slow;
    TempDir dir;
    std::string sheet = dir.File("capture.sheet");
    WriteFile(sheet, "A1: =OpenMode(\"FAST:115200,n,8,1\")\nA2: =OpenMode(\"SLOW:9600,n,8,1\")\n");
    std::string xll = KORVANE_XLL;
    // Looks for xlsheet in the folder of KORVANE_XLL: /a/b/x.xll gives /a/b/xlsheet.
    std::string xlsheet = xll.substr(0, xll.rfind('/')) + "/xlsheet";
    std::vector<std::string> args = {xlsheet, "--port", "FAST=socket://127.0.0.1:" + std::to_string(port),
                                     "--port", "SLOW=" + slow.Path(), "--capture", sheet, "A1", "A2"};
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of xlsheet; the copy dup2 makes on
    // standard output does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) Fail("capture: pipe");
    pid_t child = fork();
    if (child < 0) Fail("capture: fork");
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit leaves without running the parent's exit handlers or
        // flushing its buffered output a second time.
        _exit(127);
    }
    // The reader sees the end of the pipe only when no write end is open, so keeping this one
    // would leave reader.join() waiting forever.
    close(out[1]);
    // The rows: a slow line's row has its text in its last column before the note.
    std::vector<Clock::time_point> sentAt(kSlowLines);
    std::vector<Clock::time_point> rowAt(kSlowLines);
    // rowAt, seen and fastRows belong to the reader thread until it is joined. vector<bool> packs
    // its flags into shared words, so a second thread must not touch even another element
    // meanwhile.
    std::vector<bool> seen(kSlowLines, false);
    uint64_t fastRows = 0;
    bool header = false;
    std::thread reader([&] {
        std::string pending;
        char chunk[1 << 16];
        for (;;) {
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) return;
            // One time stamp serves all rows of a read, taken before they are parsed.
            auto now = Clock::now();
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // Takes the complete rows only; a row cut off by the end of the read stays in pending
            // until its newline comes.
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string row = pending.substr(start, end - start);
                if (!row.empty() && row.back() == '\r') row.pop_back();
                // The slow port's column is the last before the note's (empty for a line that came
                // during the capture).
                if (!row.empty() && row.back() == ',') row.pop_back();
                std::size_t comma = row.rfind(',');
                if (!header) {
                    header = true;
                } else if (comma != std::string::npos && comma + 1 < row.size() && row[comma + 1] == 'S') {
                    // With the note's comma gone, a row ending in ,S42 has its last comma just
                    // before the S, so the number starts two further on and the index is 42. Only
                    // the first row for an index sets its time.
                    int index = std::atoi(row.c_str() + comma + 2);
                    if (index >= 0 && index < kSlowLines && !seen[index]) {
                        seen[index] = true;
                        rowAt[index] = now;
                    }
                } else {
                    ++fastRows;
                }
            }
            pending.erase(0, start);
        }
    });
    // The stream runs a second before the slow port's first line, and on through them all.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto streamStart = Clock::now();
    uint64_t streamedBefore = streamed;
    auto next = Clock::now();
    for (int i = 0; i < kSlowLines; ++i) {
        // Sleeps until fixed moments, so a late wake-up or a slow write does not push back the
        // lines after it.
        std::this_thread::sleep_until(next);
        std::string line = "S" + std::to_string(i) + "\r\n";
        // Taken before the write, so the time the write itself needs counts as delay.
        sentAt[i] = Clock::now();
        if (write(slow.Master(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) Fail("capture: slow write");
        next += kSlowEvery;
    }
    // Leaves the last line time to reach its row before xlsheet is told to stop.
    std::this_thread::sleep_for(milliseconds(500));
    double streamSeconds = Seconds(Clock::now() - streamStart);
    uint64_t streamedDuring = streamed - streamedBefore;
    kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    // wait4 reports the resources of this one child, which is where its peak memory comes from.
    // Its exit also closes the pipe and lets the reader end, while the server thread needs stop to
    // be set before its join.
    wait4(child, &status, 0, &usage);
    stop = true;
    server.join();
    reader.join();
    close(out[0]);
    close(listener);
    std::vector<double> delays;
    int missing = 0;
    for (int i = 0; i < kSlowLines; ++i) {
        if (!seen[i]) {
            ++missing;
            continue;
        }
        delays.push_back(Seconds(rowAt[i] - sentAt[i]) * 1000);
    }
    double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    // Linux gives ru_maxrss in KiB: 51200 is 50 MiB.
    double rssMiB = static_cast<double>(usage.ru_maxrss) / 1024;
    // Missing lines are tested on their own because they add no delay: with no row at all, worst
    // is 0 and would pass.
    bool met = missing == 0 && worst <= 100 && rssMiB <= 64;
    Print({"14", "Capture: a pty's line every 100 ms beside a raw TCP port sent flat out (100 lines)",
           "worst " + Fixed(worst, 1) + " ms, median " + Fixed(delays.empty() ? 0 : Median(delays), 1) + " ms from write to row, " +
               std::to_string(missing) + " missing; max RSS " + Fixed(rssMiB, 1) + " MiB; fast port " +
               Fixed(MBps(streamedDuring, streamSeconds), 1) + " MB/s, " + std::to_string(fastRows) + " rows",
           "-", "-", "every line within 100 ms, memory ≤ 64 MiB", Met(met)});
    return 0;
}

// ----- Row 15: polls under a flood of bytes that carry no data -----

// A stand-in RFC 2217 server that answers as a good one until the port is open, then sends one endless
// subnegotiation as fast as the socket takes it. A caller polls the port for 2 s, a millisecond
// apart, as a sheet's cell or a transfer would; the slowest poll is the figure.
int Flood() {
    namespace t = kv::comm::telnet;
    kv::test::FakeServer server;
    if (!server.Ok()) Fail("no local socket for the stand-in server");
    // Shared ownership keeps the flag alive for the server's handler, which holds its own copy of
    // the pointer.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    server.Serve([opened](int fd, std::atomic<bool>& stop) {
        std::atomic<bool> quiet{false};
        kv::test::Rfc2217Script script;
        std::thread answer([&] { script.Run(fd, quiet); });
        while (!stop && !*opened) poll(nullptr, 0, 1);
        quiet = true;
        // The script's thread must be done with the socket before the flood starts, or its answers
        // could land in the middle of the subnegotiation.
        answer.join();
        // Opens a subnegotiation that is never closed with IAC SE. The body's 0x55 is not IAC, so
        // everything that follows still belongs to it.
        std::vector<uint8_t> flood = {t::IAC, t::SB, t::COM_PORT_OPTION, t::kServerOffset + t::NOTIFY_MODEMSTATE};
        std::vector<uint8_t> body(65536, 0x55);
        send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
        while (!stop) {
            ssize_t sent = send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) return;
            if (sent < 0) {
                // The socket is full: waits up to 5 ms for room instead of spinning, then looks at
                // stop again.
                pollfd room{fd, POLLOUT, 0};
                poll(&room, 1, 5);
            }
        }
    });
    kv::comm::MapDevice(kName, server.Name("rfc2217"));
    int16_t id = OpenComm(kName, 2048, 256);
    // opened is set only after this check, as the server has to go on answering the negotiation
    // until OpenComm has returned.
    if (id < 0) Fail("the stand-in server's port did not open");
    *opened = true;
    std::vector<double> ms;
    bool dropped = false;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(2)) {
        COMSTAT stat{};
        auto before = Clock::now();
        int16_t error = GetCommError(id, &stat);
        // Times the call alone; the pause of a millisecond comes after the sample.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        // Remembered from any poll and judged after the loop, once the port is closed and the
        // server stopped. A dropped port answers without any flood to work through, so its times
        // would say nothing.
        dropped = dropped || (error & CE_IOE) != 0;
        poll(nullptr, 0, 1);
    }
    CloseComm(id);
    kv::comm::MapDevice(kName, "");
    server.Stop();
    if (dropped) Fail("the port was dropped under the flood");
    double worst = Quantile(ms, 1.0);
    Print({"15", "Slowest GetCommError under an endless subnegotiation (2 s of polls, 1 ms apart)",
           "worst " + Fixed(worst, 3) + " ms, median " + Fixed(Median(ms), 3) + " ms of " + std::to_string(ms.size()),
           "-", "-", "≤ 50 ms", Met(worst <= 50)});
    return 0;
}

}  // namespace
}  // namespace kv::bench

// Returns the benchmark's own status, or 2 with the usage line when the mode is absent or unknown.
int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "transfers") return kv::bench::Transfers(argc, argv);
    if (what == "latency") return kv::bench::Latency();
    if (what == "capture") return kv::bench::CaptureBesideAStream();
    if (what == "flood") return kv::bench::Flood();
    std::cerr << "usage: korvane-bench-net transfers|latency|capture|flood" << std::endl;
    return 2;
}
