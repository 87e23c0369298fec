// What the benchmark programs share: pseudo-terminal pairs whose master plays the far end, the add-in
// loaded in a host, a scratch directory, and the rows of the results table.
//
// Every figure is printed as one row on stdout, "ROW|<no>|<benchmark>|<Korvane>|<reference>|<ratio>|
// <aim>|<met>", which run.sh turns into the table; progress and diagnostics go to stderr.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"

namespace kv::bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);
double Median(std::vector<double> values);
// The value at fraction q (0..1) of the sorted values, nearest rank.
double Quantile(std::vector<double> values, double q);
// "123.4 MB/s", "57 µs", ... with the given number of decimals.
std::string Fixed(double value, int decimals);

// One row of the results table.
struct Row {
    std::string number;     // "1", "3a"
    std::string name;
    std::string korvane;    // Korvane's figure
    std::string reference;  // the reference's figure
    std::string ratio;
    std::string aim;
    std::string met;        // "yes", "NO", "skipped", "n/a"
};
void Print(const Row& row);
std::string Met(bool ok);

// Fatal error of a benchmark: printed to stderr, exit status 2.
[[noreturn]] void Fail(const std::string& what);

// A pseudo-terminal pair. The master is the far end of the line: it only reads and writes and never
// changes the terminal settings. Non-blocking; the helpers wait with poll.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return master_; }
    const std::string& Path() const { return path_; }
    // Reads and drops whatever the far end holds now (flow characters a driver sent, leftovers).
    std::size_t Drain();

private:
    int master_ = -1;
    std::string path_;
};

// The slave of `pty` opened as a plain program would: raw mode, blocking unless asked otherwise.
int OpenRawSlave(const std::string& path, bool nonBlocking);

// Reads exactly `expected.size()` bytes from `fd`, comparing them with `expected`. Gives up after
// `silence` without a byte. Returns the time the last byte came; sets *ok when every byte matched.
Clock::time_point ReadExactly(int fd, const std::string& expected, std::chrono::milliseconds silence,
                              bool* ok);
// Writes all of `bytes` to `fd` in pieces of at most `piece`, waiting for room; false when the far end
// went away or gave no room for `silence`.
bool WriteAll(int fd, const char* bytes, std::size_t size, std::size_t piece, std::chrono::milliseconds silence);

// `size` bytes of a fixed pseudo-random stream (the same every run). Without the flow characters 0x11
// and 0x13 when `withoutFlowChars`: a port opened by OpenMode takes those as XON/XOFF.
std::string Pattern(std::size_t size, bool withoutFlowChars, uint32_t seed);

// Starts `program` with `args` (after its name), standard input /dev/null and standard output
// `out` (-1: /dev/null); Fail when it cannot.
pid_t Spawn(const std::string& program, std::vector<std::string> args, int out = -1);
// Waits until a program has opened the slave of `pty` with OpenMode (the master sees the line made
// raw), then for the end of its first calculation.
void WaitForOpenMode(const Pty& pty);
// Plays a device that streams `total` lines, `perSecond` of them a second, into the master of `pty`
// (each due line written every millisecond, whatever the port's XOFF says): line i is line(i) and CR
// LF. The seconds it took; the XOFF bytes the port sent meanwhile counted in *xoffs.
double StreamLines(const Pty& pty, uint64_t total, int perSecond, const std::function<std::string(uint64_t)>& line,
                   std::size_t* xoffs);
// Waits for a child to end and gives its wait status, its CPU and memory in *usage. Its end is
// awaited: SIGINT after 5 s, SIGKILL after 10.
int WaitForExit(pid_t pid, struct rusage* usage);

// A directory of this run, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// The built add-in loaded in a host and opened. Message boxes are collected, not shown: a benchmark
// that gets one has failed.
class AddIn {
public:
    AddIn();
    ~AddIn();
    AddIn(const AddIn&) = delete;
    AddIn& operator=(const AddIn&) = delete;

    kv::host::Value Call(const std::string& function, const std::vector<kv::host::Arg>& args);
    // OpenMode(mode): the ComID, or Fail.
    int16_t Open(const std::string& mode);
    void Close(int16_t id);
    // Fails the benchmark when a message box has been shown since the last check.
    void CheckNoBoxes(const std::string& during);
    kv::host::Host& Host() { return host_; }

private:
    kv::host::Host host_;
    std::vector<std::string> boxes_;
};

// A Python program in a process of its own (the pyserial references): it opens the port, says
// "ready", waits for "go", transfers, says "done N".
class Python {
public:
    Python(const std::string& python, const std::vector<std::string>& args);
    ~Python();
    Python(const Python&) = delete;
    Python& operator=(const Python&) = delete;
    std::string Line();                  // its next line of output, without the line end; "" at its end
    void Say(const std::string& text);  // one line to its standard input
    bool Succeeded();                    // waits for it; whether it exited with 0

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

// A far end that hears nothing this long gives up; what it writes at a time.
constexpr std::chrono::milliseconds kSilence{10000};
constexpr std::size_t kPeerPiece = 1 << 16;

// What one timed transfer gave.
struct Outcome {
    double seconds = 0;
    double cpu = 0;  // CPU time of the side measured (its threads, the driver's included), not the peer's
    bool ok = false;
};

// The far end writing `data` into `master` as fast as it can once Go is called.
class Writer {
public:
    Writer(int master, const std::string& data);
    void Go();
    bool Join();                         // whether every byte was written
    double Cpu() const { return cpu_; }  // the writing thread's CPU time, after Join

private:
    std::atomic<bool> go_{false};
    bool ok_ = false;
    double cpu_ = 0;
    std::thread thread_;
};

// pyserial (`script`, run by `python`) sending `file` (which holds `data`) to `port` while `master`,
// the line's far end, reads it; and receiving `data`, written into `master`, into `file`.
Outcome PyserialSend(int master, const std::string& python, const std::string& script, const std::string& port,
                     const std::string& file, const std::string& data);
Outcome PyserialReceive(int master, const std::string& python, const std::string& script, const std::string& port,
                        const std::string& file, const std::string& data);

// CPU time (user + system) of the whole process so far, and of the calling thread.
double ProcessCpuSeconds();
double ThreadCpuSeconds();

}  // namespace kv::bench
