// korvane-bench: the benchmarks that time whole transfers and waits on pseudo-terminals, and the
// line-rate run on LOOP1. Each measures Korvane and its reference in the same run and prints a row.
//
//   korvane-bench transfers [--python PY --script FILE | --no-pyserial REASON]   rows 1, 2, 3, 8
//   korvane-bench transfers --pinned      rows 1p, 2p (run.sh runs it under taskset -c 0,1)
//   korvane-bench line                                                          row 4
//   korvane-bench latency                                                       row 5
//   korvane-bench wait                                                          rows 6, 6b
//   korvane-bench cells                                                         row 7d
//   korvane-bench xoff                                                          row 9
//   korvane-bench korvane-send | korvane-receive     one Korvane transfer alone, to profile
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "platform/comm.h"
#include "platform/user.h"

namespace kv::bench {
namespace {

using kv::host::Value;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::size_t kTransferSize = std::size_t{16} << 20;
constexpr int kRuns = 7;                      // of each side, alternating; the median counts
constexpr std::size_t kSendPiece = 128;       // the reference's writes: SendFromFile's chunk
constexpr std::size_t kReceivePiece = 512;    // the reference's reads: ReadToFile's read
constexpr double kTransferTimeoutMs = 10000;  // ComTimeOut for the transfers: bounds one wait only
const char* const kLineSettings = ":115200,n,8,1";

double MBps(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// ----- One transfer of each kind -----

// CPU time of the process over a transfer, less what the peer's thread spent.
class CpuMeter {
public:
    CpuMeter() : start_(ProcessCpuSeconds()) {}
    double Spent(double peer) const { return ProcessCpuSeconds() - start_ - peer; }

private:
    double start_;
};

// The far end reading what a send writes: a thread of ours that checks every byte, or (`python` given)
// a Python process that reads as a pyserial peer does, select() and then os.read() of 64 KiB, and
// counts the bytes. Its CPU is the peer's, never the side measured.
const char* const kPythonReader =
    "import os, select, sys\n"
    "n = int(sys.argv[1]); got = 0\n"
    "os.write(1, b'r')\n"
    "while got < n:\n"
    "    if not select.select([3], [], [], 5)[0]: sys.exit(2)\n"
    "    got += len(os.read(3, 65536))\n"
    "sys.exit(0 if got == n else 3)\n";

class Reader {
public:
    Reader(Pty& pty, const std::string& data, const std::string& python) {
        if (python.empty()) {
            thread_ = std::thread([this, &pty, &data] {
                double before = ThreadCpuSeconds();
                last_ = ReadExactly(pty.Master(), data, kSilence, &ok_);
                cpu_ = ThreadCpuSeconds() - before;
            });
            return;
        }
        int ready[2];
        if (pipe(ready) != 0) Fail("pipe");
        std::string size = std::to_string(data.size());
        pid_ = fork();
        if (pid_ < 0) Fail("fork");
        if (pid_ == 0) {
            dup2(pty.Master(), 3);
            fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
            dup2(ready[1], 1);
            execl(python.c_str(), python.c_str(), "-c", kPythonReader, size.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) Fail("the Python reader did not start");
        close(ready[0]);
    }
    // Waits for the end: when the last byte came, whether all came (and, read here, came right), and the
    // reader's own CPU time when it was a thread of ours.
    Clock::time_point Finish(bool* ok, double* cpu) {
        if (pid_ < 0) {
            thread_.join();
            *ok = ok_;
            *cpu = cpu_;
            return last_;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        *cpu = 0;
        return Clock::now();
    }

private:
    std::thread thread_;
    pid_t pid_ = -1;
    Clock::time_point last_{};
    bool ok_ = false;
    double cpu_ = 0;
};

// The limit: a plain program writing 128 bytes at a time to the slave, blocking.
Outcome PlainSend(Pty& pty, const std::string& data, const std::string& python = "") {
    pty.Drain();
    int fd = OpenRawSlave(pty.Path(), false);
    Outcome out;
    CpuMeter cpu;
    Reader peer(pty, data, python);
    auto start = Clock::now();
    bool wrote = true;
    for (std::size_t done = 0; done < data.size() && wrote;) {
        ssize_t n = write(fd, data.data() + done, std::min(kSendPiece, data.size() - done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            wrote = false;
        }
    }
    auto end = Clock::now();
    double peerCpu = 0;
    Clock::time_point last = peer.Finish(&out.ok, &peerCpu);
    out.cpu = cpu.Spent(peerCpu);
    close(fd);
    out.seconds = Seconds(std::max(end, last) - start);
    out.ok = out.ok && wrote;
    return out;
}

Outcome KorvaneSend(AddIn& addin, Pty& pty, const std::string& file, const std::string& data,
                    const std::string& python = "") {
    pty.Drain();
    int16_t id = addin.Open(pty.Path() + kLineSettings);
    Outcome out;
    CpuMeter cpu;
    Reader peer(pty, data, python);
    auto start = Clock::now();
    Value sent = addin.Call("SendFromFile", {Value::Integer(id), Value::Text(file)});
    auto end = Clock::now();
    double peerCpu = 0;
    Clock::time_point last = peer.Finish(&out.ok, &peerCpu);
    out.cpu = cpu.Spent(peerCpu);
    addin.CheckNoBoxes("SendFromFile");
    addin.Close(id);
    out.seconds = Seconds(std::max(end, last) - start);
    if (!(sent == Value::Number(static_cast<double>(data.size())))) {
        std::cerr << "bench: SendFromFile gave " << sent << std::endl;
        out.ok = false;
    }
    return out;
}

// The limit: a plain program reading the slave 512 bytes at a time, blocking, and writing each piece
// to the same file ReadToFile writes.
Outcome PlainReceive(Pty& pty, const std::string& file, const std::string& data) {
    pty.Drain();
    std::remove(file.c_str());
    int fd = OpenRawSlave(pty.Path(), false);
    int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (target < 0) Fail("cannot create " + file);
    Outcome out;
    out.ok = true;
    Writer peer(pty.Master(), data);
    static char piece[kReceivePiece];
    std::size_t got = 0;
    CpuMeter cpu;
    auto start = Clock::now();
    peer.Go();
    while (got < data.size()) {
        ssize_t n = read(fd, piece, sizeof piece);
        if (n > 0) {
            if (write(target, piece, static_cast<std::size_t>(n)) != n) out.ok = false;
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    auto end = Clock::now();
    out.ok = peer.Join() && out.ok && got == data.size();
    out.cpu = cpu.Spent(peer.Cpu());
    close(target);
    close(fd);
    out.seconds = Seconds(end - start);
    if (ReadFile(file) != data) out.ok = false;
    std::remove(file.c_str());
    return out;
}

Outcome KorvaneReceive(AddIn& addin, Pty& pty, const std::string& file, const std::string& data) {
    pty.Drain();
    std::remove(file.c_str());
    int16_t id = addin.Open(pty.Path() + kLineSettings);
    Writer peer(pty.Master(), data);
    CpuMeter cpu;
    auto start = Clock::now();
    peer.Go();
    Value got = addin.Call("ReadToFile", {Value::Integer(id), Value::Text(file),
                                          Value::Number(static_cast<double>(data.size()))});
    auto end = Clock::now();
    Outcome out;
    out.ok = peer.Join();
    out.cpu = cpu.Spent(peer.Cpu());
    addin.CheckNoBoxes("ReadToFile");
    addin.Close(id);
    out.seconds = Seconds(end - start);
    if (!(got == Value::Number(static_cast<double>(data.size())))) {
        std::cerr << "bench: ReadToFile gave " << got << std::endl;
        out.ok = false;
    }
    if (ReadFile(file) != data) {
        std::cerr << "bench: the file ReadToFile wrote differs from what was sent" << std::endl;
        out.ok = false;
    }
    std::remove(file.c_str());
    return out;
}

// ----- Rows 1 to 3 -----

struct Series {
    std::vector<double> seconds;
    std::vector<double> cpu;
    bool ok = true;
    void Add(const Outcome& o) {
        seconds.push_back(o.seconds);
        cpu.push_back(o.cpu);
        ok = ok && o.ok;
    }
    double Rate() const { return MBps(kTransferSize, Median(seconds)); }
    // Milliseconds of CPU per MiB moved, the median run's.
    double CpuPerMiB() const { return Median(cpu) * 1000.0 / static_cast<double>(kTransferSize >> 20); }
};

// The CPU row: Korvane's CPU per MiB against the plain loop's; the aim is at most 1.3 times.
void ReportCpu(const std::string& number, const std::string& name, const Series& korvane, const Series& plain) {
    double ratio = korvane.CpuPerMiB() / plain.CpuPerMiB();
    Print({number, name, Fixed(korvane.CpuPerMiB(), 2) + " ms CPU/MiB",
           Fixed(plain.CpuPerMiB(), 2) + " ms CPU/MiB (plain loop)", Fixed(ratio, 2), "≤ 1.3", Met(ratio <= 1.3)});
}

// Prints the row; false when a byte was lost or changed on either side.
bool Report(const std::string& number, const std::string& name, const Series& korvane, const Series& reference,
            double aim, const std::string& referenceName) {
    double ratio = korvane.Rate() / reference.Rate();
    bool ok = korvane.ok && reference.ok;
    Print({number, name, Fixed(korvane.Rate(), 1) + " MB/s",
           Fixed(reference.Rate(), 1) + " MB/s" + referenceName, Fixed(ratio, 2),
           (aim >= 2 ? "≥ " + Fixed(aim, 0) + "×" : "≥ " + Fixed(aim, 1)),
           ok ? Met(ratio >= aim) : "NO (bytes lost or changed)"});
    return ok;
}

int Transfers(int argc, char** argv) {
    std::string python, script, noPyserial;
    bool pinned = false;
    for (int i = 2; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--pinned") pinned = true;
        if (i + 1 >= argc) continue;
        if (flag == "--python") python = argv[i + 1];
        if (flag == "--script") script = argv[i + 1];
        if (flag == "--no-pyserial") noPyserial = argv[i + 1];
    }
    if (noPyserial.empty() && (python.empty() || script.empty())) noPyserial = "no python given";
    // Pinned: every thread of this process (ours, the reference's, the peer's) on two CPUs.
    const std::string suffix = pinned ? "p" : "";
    const std::string where = pinned ? ", all under taskset -c 0,1" : "";
    const double sendAim = pinned ? 0.9 : 1.0;
    const double receiveAim = pinned ? 0.9 : 1.0;

    TempDir dir;
    AddIn addin;
    addin.Call("ComTimeOut", {Value::Number(kTransferTimeoutMs)});

    // Outbound any byte goes; inbound the two flow characters are XON/XOFF on a port OpenMode set up.
    const std::string outbound = Pattern(kTransferSize, false, 1);
    const std::string inbound = Pattern(kTransferSize, true, 2);
    const std::string sendFile = dir.File("send.bin");
    const std::string receiveFile = dir.File("received.bin");
    WriteFile(sendFile, outbound);

    Pty sendPty;
    Series plainSend, korvaneSend;
    for (int run = 0; run < kRuns; ++run) {
        plainSend.Add(PlainSend(sendPty, outbound));
        korvaneSend.Add(KorvaneSend(addin, sendPty, sendFile, outbound));
        std::cerr << "send run " << run + 1 << ": plain " << plainSend.seconds.back() << " s, Korvane "
                  << korvaneSend.seconds.back() << " s" << std::endl;
    }
    bool ok = Report("1" + suffix, "Send throughput (SendFromFile, 16 MiB, pty" + where + ")", korvaneSend,
                     plainSend, sendAim, " (128-byte write loop)");

    Pty receivePty;
    Series plainReceive, korvaneReceive;
    for (int run = 0; run < kRuns; ++run) {
        plainReceive.Add(PlainReceive(receivePty, receiveFile, inbound));
        korvaneReceive.Add(KorvaneReceive(addin, receivePty, receiveFile, inbound));
        std::cerr << "receive run " << run + 1 << ": plain " << plainReceive.seconds.back() << " s, Korvane "
                  << korvaneReceive.seconds.back() << " s" << std::endl;
    }
    ok = Report("2" + suffix, "Receive throughput (ReadToFile, 16 MiB, pty" + where + ")", korvaneReceive,
                plainReceive, receiveAim, " (512-byte read loop writing the file)") && ok;
    if (pinned) return ok ? 0 : 1;

    ReportCpu("8a", "CPU per MiB sent (SendFromFile)", korvaneSend, plainSend);
    ReportCpu("8b", "CPU per MiB received (ReadToFile)", korvaneReceive, plainReceive);

    if (!noPyserial.empty()) {
        Print({"3a", "Send vs pyserial", Fixed(korvaneSend.Rate(), 1) + " MB/s", "skipped: " + noPyserial, "-",
               "≥ 3×", "skipped"});
        Print({"3b", "Receive vs pyserial", Fixed(korvaneReceive.Rate(), 1) + " MB/s", "skipped: " + noPyserial,
               "-", "≥ 3×", "skipped"});
        return ok ? 0 : 1;
    }
    Pty pyPty;
    Series pySend, pyReceive;
    for (int run = 0; run < kRuns; ++run) {
        pyPty.Drain();
        pySend.Add(PyserialSend(pyPty.Master(), python, script, pyPty.Path(), sendFile, outbound));
        pyPty.Drain();
        pyReceive.Add(PyserialReceive(pyPty.Master(), python, script, pyPty.Path(), receiveFile, inbound));
        std::cerr << "pyserial run " << run + 1 << ": send " << pySend.seconds.back() << " s, receive "
                  << pyReceive.seconds.back() << " s" << std::endl;
    }
    // The same send to a Python peer (select, then os.read of 64 KiB), against the plain loop to it.
    Series plainToPython, korvaneToPython;
    for (int run = 0; run < kRuns; ++run) {
        plainToPython.Add(PlainSend(sendPty, outbound, python));
        korvaneToPython.Add(KorvaneSend(addin, sendPty, sendFile, outbound, python));
        std::cerr << "send to Python run " << run + 1 << ": plain " << plainToPython.seconds.back()
                  << " s, Korvane " << korvaneToPython.seconds.back() << " s" << std::endl;
    }
    ok = Report("1y", "Send throughput to a Python reader (select, os.read of 64 KiB)", korvaneToPython,
                plainToPython, 0.9, " (128-byte write loop)") && ok;
    ok = Report("3a", "Send vs pyserial (same file, 128-byte chunks)", korvaneSend, pySend, 3, " (pyserial)") && ok;
    ok = Report("3b", "Receive vs pyserial (same 16 MiB)", korvaneReceive, pyReceive, 3, " (pyserial)") && ok;
    return ok ? 0 : 1;
}

// One Korvane transfer and nothing else, for perf or callgrind to look at.
int ProfileOne(bool send) {
    TempDir dir;
    AddIn addin;
    addin.Call("ComTimeOut", {Value::Number(kTransferTimeoutMs)});
    const std::string data = Pattern(kTransferSize, !send, send ? 1 : 2);
    Pty pty;
    Outcome out;
    if (send) {
        WriteFile(dir.File("send.bin"), data);
        out = KorvaneSend(addin, pty, dir.File("send.bin"), data);
    } else {
        out = KorvaneReceive(addin, pty, dir.File("received.bin"), data);
    }
    std::cerr << (send ? "SendFromFile: " : "ReadToFile: ") << out.seconds << " s, "
              << MBps(kTransferSize, out.seconds) << " MB/s" << (out.ok ? "" : ", bytes lost or changed")
              << std::endl;
    return out.ok ? 0 : 1;
}

// ----- Row 4: LOOP1 at 115200,n,8,1 through the driver interface -----

int Line() {
    constexpr std::size_t kBytes = 64 * 1024;
    constexpr double kLineRate = 115200.0 / 10.0;  // a start bit, 8 data bits, a stop bit
    int16_t id = OpenComm("LOOP1", 2048, 256);
    if (id < 0) Fail("OpenComm(LOOP1) gave " + std::to_string(id));
    DCB dcb{};
    if (BuildCommDCB("LOOP1:115200,n,8,1", &dcb) < 0) Fail("BuildCommDCB refused LOOP1:115200,n,8,1");
    dcb.Id = static_cast<uint8_t>(id);
    if (SetCommState(&dcb) < 0) Fail("SetCommState refused 115200,n,8,1");

    const std::string data = Pattern(kBytes, false, 3);
    std::size_t sent = 0;
    std::size_t got = 0;
    bool same = true;
    uint8_t buffer[512];
    // The line is paced by the millisecond tick count. Starting right after a tick turns over lines
    // the wall clock up with the line's own, so that a rate above the line's shows as one.
    for (uint32_t tick = GetTickCount(); GetTickCount() == tick;) {
    }
    auto start = Clock::now();
    while (got < kBytes) {
        COMSTAT stat{};
        GetCommError(id, &stat);
        if (stat.cbInQue > 0) {
            int16_t n = ReadComm(id, buffer, static_cast<int16_t>(std::min<std::size_t>(stat.cbInQue, sizeof buffer)));
            if (n < 0) Fail("ReadComm failed");
            if (std::memcmp(buffer, data.data() + got, static_cast<std::size_t>(n)) != 0) same = false;
            got += static_cast<std::size_t>(n);
        }
        std::size_t room = 256 - std::min<std::size_t>(stat.cbOutQue, 256);
        if (sent < kBytes && room > 0) {
            int16_t n = WriteComm(id, data.data() + sent, static_cast<int16_t>(std::min(room, kBytes - sent)));
            if (n < 0) Fail("WriteComm failed");
            sent += static_cast<std::size_t>(n);
        }
        if (Clock::now() - start > std::chrono::seconds(30)) Fail("LOOP1 stalled");
    }
    auto end = Clock::now();
    CloseComm(id);
    double seconds = Seconds(end - start);
    double rate = static_cast<double>(kBytes) / seconds;
    double ratio = rate / kLineRate;
    // 50 µs of slack for where in its first tick the run began.
    bool notAbove = static_cast<double>(kBytes) <= kLineRate * (seconds + 50e-6);
    std::cerr << "LOOP1: " << kBytes << " bytes in " << seconds << " s" << std::endl;
    Print({"4", "Line-rate fidelity (LOOP1 115200,n,8,1, 64 KiB round trip)",
           Fixed(rate, 1) + " B/s in " + Fixed(seconds, 3) + " s", Fixed(kLineRate, 0) + " B/s (line rate)",
           Fixed(ratio, 4), "0.98 to 1, never above",
           same ? Met(ratio >= 0.98 && notAbove) : "NO (bytes changed)"});
    return 0;
}

// ----- Row 5: from the terminator's arrival to ReadComLine's return -----

constexpr int kLines = 2000;
const std::string kBody = "LINE-0123456789";

// The far end of the latency runs: for each line, once the reader is in its call, the body, a pause
// of random length, then the terminator alone, noting when it was written.
class LinePeer {
public:
    explicit LinePeer(int master) : master_(master), sentAt_(kLines), thread_([this] { Run(); }) {}
    ~LinePeer() {
        if (thread_.joinable()) thread_.join();
    }
    // The reader is about to wait for line `i`.
    void Arm(int i) {
        armed_ = i + 1;
        armed_.notify_one();
    }
    Clock::time_point SentAt(int i) const { return sentAt_[static_cast<std::size_t>(i)]; }
    void Join() { thread_.join(); }

private:
    void Run() {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> pause(200, 700);
        for (int i = 0; i < kLines; ++i) {
            for (int seen = armed_.load(); seen != i + 1; seen = armed_.load()) armed_.wait(seen);
            std::this_thread::sleep_for(microseconds(100));
            Put(kBody);
            std::this_thread::sleep_for(microseconds(pause(random)));
            sentAt_[static_cast<std::size_t>(i)] = Clock::now();
            Put("\r");
        }
    }
    void Put(const std::string& bytes) {
        if (!WriteAll(master_, bytes.data(), bytes.size(), bytes.size(), kSilence)) Fail("the far end cannot write");
    }

    int master_;
    std::atomic<int> armed_{0};
    std::vector<Clock::time_point> sentAt_;
    std::thread thread_;
};

double Micro(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int Latency() {
    Pty pty;
    std::vector<double> plain, korvane;
    {
        int fd = OpenRawSlave(pty.Path(), true);
        LinePeer peer(pty.Master());
        char chunk[256];
        for (int i = 0; i < kLines; ++i) {
            std::string line;
            peer.Arm(i);
            for (bool ended = false; !ended;) {  // a plain C loop: read() until the terminator is there
                ssize_t n = read(fd, chunk, sizeof chunk);
                for (ssize_t k = 0; k < n; ++k) {
                    if (chunk[k] == '\r') {
                        ended = true;
                    } else {
                        line += chunk[k];
                    }
                }
            }
            auto back = Clock::now();
            if (line != kBody) Fail("the plain loop read \"" + line + "\"");
            plain.push_back(Micro(back - peer.SentAt(i)));
        }
        peer.Join();
        close(fd);
    }
    {
        AddIn addin;
        addin.Call("ComTimeOut", {Value::Number(5000)});
        int16_t id = addin.Open(pty.Path() + kLineSettings);
        LinePeer peer(pty.Master());
        for (int i = 0; i < kLines; ++i) {
            peer.Arm(i);
            Value line = addin.Call("ReadComLine", {Value::Integer(id), Value::Integer(256)});
            auto back = Clock::now();
            if (!(line == Value::Text(kBody))) Fail("ReadComLine gave " + kv::host::Display(line));
            korvane.push_back(Micro(back - peer.SentAt(i)));
        }
        peer.Join();
        addin.CheckNoBoxes("ReadComLine");
        addin.Close(id);
    }
    double plainMedian = Median(plain), korvaneMedian = Median(korvane);
    double difference = korvaneMedian - plainMedian;
    Print({"5", "Latency, terminator to ReadComLine return (2000 lines)",
           "median " + Fixed(korvaneMedian, 0) + " µs, p99 " + Fixed(Quantile(korvane, 0.99), 0) + " µs",
           "median " + Fixed(plainMedian, 0) + " µs, p99 " + Fixed(Quantile(plain, 0.99), 0) +
               " µs (read() spin loop)",
           (difference >= 0 ? "+" : "") + Fixed(difference, 0) + " µs", "median ≤ plain + 15 µs",
           Met(difference <= 15)});
    return 0;
}

// ----- Row 6: what a wait costs -----

int Wait() {
    Pty pty;
    double spinShare = 0;
    {
        // The reference: a loop that polls the same silent terminal without ever sleeping.
        int fd = OpenRawSlave(pty.Path(), true);
        char byte;
        double cpu = ProcessCpuSeconds();
        auto start = Clock::now();
        while (Clock::now() - start < milliseconds(500)) {
            if (read(fd, &byte, 1) > 0) Fail("the silent terminal spoke");
        }
        spinShare = (ProcessCpuSeconds() - cpu) / Seconds(Clock::now() - start);
        close(fd);
    }
    AddIn addin;
    addin.Call("ComTimeOut", {Value::Number(2000)});
    int16_t id = addin.Open(pty.Path() + kLineSettings);
    double cpu = ProcessCpuSeconds();
    auto start = Clock::now();
    Value got = addin.Call("ReadCom", {Value::Integer(id), Value::Integer(10)});
    double wall = Seconds(Clock::now() - start);
    double share = (ProcessCpuSeconds() - cpu) / wall;
    addin.CheckNoBoxes("ReadCom");
    addin.Close(id);
    if (!(got == Value::Text(""))) Fail("ReadCom of a silent line gave " + kv::host::Display(got));
    if (wall < 2.0) Fail("ReadCom returned before the timeout: " + std::to_string(wall) + " s");
    Print({"6", "Cost of waiting (ReadCom over a 2 s silence, pty)",
           Fixed(share * 100, 2) + "% of a core over " + Fixed(wall, 3) + " s",
           Fixed(spinShare * 100, 0) + "% (read() spin loop)", Fixed(share / spinShare, 3), "≤ 0.5% of a core",
           Met(share <= 0.005)});

    // A ComID that names no open port (one a CloseCom closed): the receive waits out its timeout.
    int16_t closed = addin.Open(pty.Path() + kLineSettings);
    addin.Close(closed);
    cpu = ProcessCpuSeconds();
    start = Clock::now();
    got = addin.Call("ReadCom", {Value::Integer(closed), Value::Integer(10)});
    wall = Seconds(Clock::now() - start);
    share = (ProcessCpuSeconds() - cpu) / wall;
    if (!(got == Value::Text(""))) Fail("ReadCom of a ComID not open gave " + kv::host::Display(got));
    if (wall < 2.0) Fail("ReadCom of a ComID not open returned before the timeout: " + std::to_string(wall) + " s");
    Print({"6b", "Cost of waiting on a ComID not open (ReadCom, 2 s timeout)",
           Fixed(share * 100, 2) + "% of a core over " + Fixed(wall, 3) + " s",
           Fixed(spinShare * 100, 0) + "% (read() spin loop)", Fixed(share / spinShare, 3), "≤ 0.5% of a core",
           Met(share <= 0.005)});
    return 0;
}

// ----- Row 7d: a sheet of lone cbInQue cells -----

// 200 cells of cbInQue on an idle pty, one call each with the tick count read between them as a
// sheet's host reads it, against 200 cells of ComTimeOut(0); seven sheets of each in turns, medians.
// (A poll waited a millisecond when the same thread polled again with a tick read between.)
int Cells() {
    constexpr int kCells = 200;
    Pty pty;
    AddIn addin;
    int16_t id = addin.Open(pty.Path() + kLineSettings);
    // The port's I/O thread at its wait, as between two recalculations (a freshly opened port's first
    // polls read the device themselves until its thread has run).
    std::this_thread::sleep_for(milliseconds(50));
    std::vector<double> lone, timeouts;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        for (int cell = 0; cell < kCells; ++cell) {
            addin.Call("cbInQue", {Value::Integer(id)});
            GetTickCount();
        }
        lone.push_back(Seconds(Clock::now() - start));
        start = Clock::now();
        for (int cell = 0; cell < kCells; ++cell) {
            addin.Call("ComTimeOut", {Value::Number(0)});
            GetTickCount();
        }
        timeouts.push_back(Seconds(Clock::now() - start));
    }
    addin.CheckNoBoxes("the cells");
    addin.Close(id);
    double ratio = Median(lone) / Median(timeouts);
    Print({"7d", "200 lone cbInQue cells (idle pty) against 200 ComTimeOut(0) cells",
           Fixed(Median(lone) * 1e3, 3) + " ms", Fixed(Median(timeouts) * 1e3, 3) + " ms (ComTimeOut)",
           Fixed(ratio, 2), "≤ 3×", Met(ratio <= 3)});
    return 0;
}

// ----- Row 9: our XOFF with no call -----

// A port that OpenMode opened and that the host then leaves alone; the far end writes 3000 bytes at
// once (more than the receive queue's size less XoffLim) and waits for the XOFF. Timed from the end of
// that write to the XOFF's arrival; a fresh port each run.
int Xoff() {
    constexpr int kTries = 20;
    constexpr std::size_t kBurst = 3000;
    const std::string burst = Pattern(kBurst, true, 4);
    AddIn addin;
    Pty pty;
    std::vector<double> ms;
    for (int run = 0; run < kTries; ++run) {
        pty.Drain();
        int16_t id = addin.Open(pty.Path() + kLineSettings);
        if (!WriteAll(pty.Master(), burst.data(), burst.size(), burst.size(), kSilence)) Fail("the far end cannot write");
        auto written = Clock::now();
        bool seen = false;
        while (!seen && Clock::now() - written < std::chrono::seconds(2)) {
            pollfd wait{pty.Master(), POLLIN, 0};
            poll(&wait, 1, 100);
            char chunk[64];
            ssize_t n = read(pty.Master(), chunk, sizeof chunk);
            for (ssize_t k = 0; k < n; ++k) seen = seen || chunk[k] == '\x13';
        }
        auto arrived = Clock::now();
        if (!seen) Fail("no XOFF reached the far end within 2 s");
        ms.push_back(std::chrono::duration<double, std::milli>(arrived - written).count());
        addin.Call("FlushInQue", {Value::Integer(id)});
        addin.Close(id);
    }
    double median = Median(ms);
    double worst = Quantile(ms, 1.0);
    Print({"9", "XOFF with no call (3000 bytes written at once, 20 fresh ports)",
           "median " + Fixed(median, 2) + " ms, worst " + Fixed(worst, 2) + " ms", "-", "-",
           "XOFF within 5 ms of the write", Met(worst <= 5.0)});
    return 0;
}


// Row 17: a replay of a 10,000-line capture log, its lines a millisecond apart (two in the same
// millisecond every tenth line): each line's arrival in a reader that waits on the port, against its
// recorded ms after the open.
int Replay() {
    constexpr int kReplayLines = 10000;
    char dir[] = "/tmp/korvane-bench-replay-XXXXXX";
    if (mkdtemp(dir) == nullptr) Fail("no folder for the recording");
    std::string path = std::string(dir) + "/log.csv";
    std::vector<double> recorded;
    {
        std::string log = "time (UTC),ms,scale,note\r\n";
        for (int i = 0; i < kReplayLines; ++i) {
            int ms = 20 + i - i / 10;
            recorded.push_back(ms);
            log += "2027-01-03T10:00:00.000," + std::to_string(ms) + ",\"ST,GS,+" + std::to_string(i) + ".0 g\",\r\n";
        }
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(log.data(), 1, log.size(), file) != log.size()) Fail("cannot write " + path);
        std::fclose(file);
    }
    std::string name = "replay://" + path + "?eol=lf";
    int16_t id = OpenComm(name.c_str(), 2048, 256);
    auto opened = Clock::now();
    if (id < 0) Fail("the replay did not open: " + kv::comm::LastReason(name));
    std::vector<double> error;
    std::string pending;
    auto deadline = opened + std::chrono::seconds(60);
    while (error.size() < recorded.size() && Clock::now() < deadline) {
        WaitForCommChange(id, 50);
        COMSTAT stat{};
        GetCommError(id, &stat);
        char chunk[2048];
        int16_t n = ReadComm(id, chunk, sizeof chunk);
        if (n <= 0) continue;
        double at = std::chrono::duration<double, std::milli>(Clock::now() - opened).count();
        pending.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
            if (error.size() < recorded.size()) error.push_back(std::abs(at - recorded[error.size()]));
        }
    }
    CloseComm(id);
    unlink(path.c_str());
    rmdir(dir);
    if (error.size() < recorded.size()) Fail("the replay sent " + std::to_string(error.size()) + " lines in 60 s");
    double median = Median(error);
    Print({"17", "Replay of a 10,000-line capture (1 ms apart): each line's arrival vs its recorded ms",
           "median error " + Fixed(median, 2) + " ms, p99 " + Fixed(Quantile(error, 0.99), 2) + " ms, worst " +
               Fixed(Quantile(error, 1.0), 2) + " ms",
           "-", "-", "median error <= 2 ms", Met(median <= 2.0)});
    return 0;
}

}  // namespace
}  // namespace kv::bench

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "transfers") return kv::bench::Transfers(argc, argv);
    if (what == "line") return kv::bench::Line();
    if (what == "latency") return kv::bench::Latency();
    if (what == "wait") return kv::bench::Wait();
    if (what == "xoff") return kv::bench::Xoff();
    if (what == "cells") return kv::bench::Cells();
    if (what == "replay") return kv::bench::Replay();
    if (what == "korvane-send") return kv::bench::ProfileOne(true);
    if (what == "korvane-receive") return kv::bench::ProfileOne(false);
    std::cerr << "usage: korvane-bench transfers|line|latency|wait|xoff|cells|replay|korvane-send|korvane-receive" << std::endl;
    return 2;
}
