/*
 * Gives the benchmarks their tools: pseudo-terminals that act as a serial line, child processes to
 * measure, the add-in in a host, and statistics over the results. A transfer runs between a side
 * under test, which opens the slave by its path, and a peer on the non-blocking master that moves
 * bytes with ReadExactly or WriteAll. The pyserial runs add a handshake over pipes, "ready" then
 * "go" then "done N", so that start-up stays out of the timing. Errors in setting up end the
 * process through Fail, while a bad transfer comes back as a false flag.
 */
#include "bench/bench.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/user.h"

extern char** environ;

namespace kv::bench {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) { return Quantile(std::move(values), 0.5); }

// Takes the nearest rank without interpolating, so the result is one of the values given. For five
// values and q 0.5, ceil(2.5) is 3 and the third smallest is returned; for four values the rank is
// 2, the lower of the middle two. No values give 0.
double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    // q = 0 gives rank 0, which would make rank - 1 wrap around; the clamp turns it into the
    // smallest value.
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void Print(const Row& row) {
    std::cout << "ROW|" << row.number << "|" << row.name << "|" << row.korvane << "|" << row.reference << "|"
              << row.ratio << "|" << row.aim << "|" << row.met << std::endl;
}

std::string Met(bool ok) { return ok ? "yes" : "NO"; }

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
void Fail(const std::string& what) {
    std::cerr << "bench: " << what << std::endl;
    std::exit(2);
}

// ----- Pty -----

Pty::Pty() {
    // O_NONBLOCK is what ends the read loops in Drain and StreamLines once nothing is waiting.
    // O_CLOEXEC keeps spawned programs from inheriting the master and holding the line open.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) Fail(std::string("posix_openpt: ") + std::strerror(errno));
    const char* name = nullptr;
    // The slave can be opened only after grantpt and unlockpt, so both come before its name is
    // handed out.
    if (grantpt(master) != 0 || unlockpt(master) != 0 || (name = ptsname(master)) == nullptr) {
        Fail(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
    master_ = master;
    // ptsname returns a buffer that a later call may overwrite, hence the copy.
    path_ = name;
}

Pty::~Pty() {
    if (master_ >= 0) close(master_);
}

std::size_t Pty::Drain() {
    std::size_t dropped = 0;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    return dropped;
}

// The caller owns the returned descriptor and must close it.
int OpenRawSlave(const std::string& path, bool nonBlocking) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
    if (fd < 0) Fail("open " + path + ": " + std::strerror(errno));
    termios raw{};
    if (tcgetattr(fd, &raw) != 0) Fail("tcgetattr " + path + ": " + std::strerror(errno));
    cfmakeraw(&raw);
    // With VMIN 1 and VTIME 0 a blocking read returns as soon as one byte is there and has no
    // timeout of its own.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) Fail("tcsetattr " + path + ": " + std::strerror(errno));
    return fd;
}

namespace {

// Never negative, because poll takes a negative timeout as "wait for ever". Part of a millisecond
// is cut off, so 0.9 ms left counts as 0 and the callers give up.
int MillisecondsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Clock::time_point ReadExactly(int fd, const std::string& expected, std::chrono::milliseconds silence,
                              bool* ok) {
    *ok = true;
    std::size_t got = 0;
    Clock::time_point last = Clock::now();
    std::vector<char> chunk(1 << 16);
    while (got < expected.size()) {
        // The cap keeps it from taking bytes beyond the expected ones; a surplus stays in the
        // descriptor for the next reader.
        ssize_t n = read(fd, chunk.data(), std::min(chunk.size(), expected.size() - got));
        if (n > 0) {
            // A mismatch only clears the flag. Reading goes on, so the sender is not stalled and
            // the time still covers the whole transfer.
            if (std::memcmp(chunk.data(), expected.data() + got, static_cast<std::size_t>(n)) != 0) *ok = false;
            got += static_cast<std::size_t>(n);
            last = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // EIO: the slave was closed
        // The limit runs from the last byte, not from the start, so a slow but steady transfer may
        // take longer than `silence` in total.
        int left = MillisecondsLeft(last + silence);
        if (left == 0) break;
        pollfd data{fd, POLLIN, 0};
        // The result of poll is not needed: after data, a timeout or a signal the loop tries read
        // again and the clock decides.
        poll(&data, 1, left);
    }
    if (got != expected.size()) {
        std::cerr << "bench: the far end received " << got << " of " << expected.size() << " bytes" << std::endl;
        *ok = false;
    }
    return last;
}

// Works like ReadExactly in the other direction: partial writes advance `done`, and each one
// restarts the silence limit.
bool WriteAll(int fd, const char* bytes, std::size_t size, std::size_t piece, std::chrono::milliseconds silence) {
    std::size_t done = 0;
    Clock::time_point last = Clock::now();
    while (done < size) {
        ssize_t n = write(fd, bytes + done, std::min(piece, size - done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            last = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        int left = MillisecondsLeft(last + silence);
        if (left == 0) return false;
        pollfd room{fd, POLLOUT, 0};
        poll(&room, 1, left);
    }
    return true;
}

std::string Pattern(std::size_t size, bool withoutFlowChars, uint32_t seed) {
    std::string bytes(size, '\0');
    // Xorshift never leaves the state 0, so a zero seed would give nothing but zero bytes.
    uint32_t x = seed != 0 ? seed : 0x9E3779B9u;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;  // xorshift32: cheap, and the same bytes on every machine
        x ^= x >> 17;
        x ^= x << 5;
        auto b = static_cast<uint8_t>(x >> 24);
        // 0x11 becomes 0x12 and 0x13 becomes 0x14. The generator's state is untouched, so for one
        // seed the two variants differ only in those bytes.
        if (withoutFlowChars && (b == 0x11 || b == 0x13)) b = static_cast<uint8_t>(b + 1);
        bytes[i] = static_cast<char>(b);
    }
    return bytes;
}

// ----- Files -----

pid_t Spawn(const std::string& program, std::vector<std::string> args, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not inherit close-on-exec, so `out` may itself carry that flag.
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must not be changed between here and
    // posix_spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // `program` must be a path, as posix_spawn does not search PATH. The caller has to reap the
    // child, for example with WaitForExit.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void WaitForOpenMode(const Pty& pty) {
    for (int tries = 0;; ++tries) {
        termios tio{};
        // Both ends of the pair share one set of terminal settings. A new pseudo-terminal starts
        // in canonical mode, so a cleared ICANON shows that the other side has configured it.
        if (tcgetattr(pty.Master(), &tio) == 0 && (tio.c_lflag & ICANON) == 0) break;
        if (tries > 10000) Fail("xlsheet never opened the port");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

double StreamLines(const Pty& pty, uint64_t total, int perSecond, const std::function<std::string(uint64_t)>& line,
                   std::size_t* xoffs) {
    Clock::time_point begin = Clock::now();
    std::string pending;
    uint64_t sent = 0;
    while (sent < total || !pending.empty()) {
        // Counted from the start rather than per round, so a late wake-up is made up for: at
        // 10,000 lines a second, 25 lines are due after 2.5 ms, however many rounds there were.
        auto due = static_cast<uint64_t>(Seconds(Clock::now() - begin) * perSecond);
        for (; sent < total && sent < due; ++sent) pending += line(sent) + "\r\n";
        while (!pending.empty()) {
            ssize_t n = write(pty.Master(), pending.data(), pending.size());
            // The terminal is full for now. The rest, perhaps starting in mid-line, stays in
            // `pending` and goes first next time.
            if (n <= 0) break;
            pending.erase(0, static_cast<std::size_t>(n));
        }
        char flow[256];
        // Emptying the master also keeps the port's own output from piling up. *xoffs is added to,
        // not reset, so the caller must set it first.
        for (ssize_t n; (n = read(pty.Master(), flow, sizeof flow)) > 0;)
            for (ssize_t k = 0; k < n; ++k) *xoffs += flow[k] == 0x13 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Seconds(Clock::now() - begin);
}

int WaitForExit(pid_t pid, struct rusage* usage) {
    int status = 0;
    for (int waited = 0;; waited += 10) {
        if (wait4(pid, &status, WNOHANG, usage) == pid) return status;
        // The equality tests send each signal once, and work because 5000 and 10000 are multiples
        // of the 10 ms step. Time is counted in sleeps, so 500 rounds lead to SIGINT and 1000 to
        // SIGKILL.
        if (waited == 5000) kill(pid, SIGINT);
        if (waited == 10000) kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string.
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) Fail(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = made;
}

TempDir::~TempDir() {
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, so callers notice it by comparing the
// content.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ----- The add-in -----

AddIn::AddIn() {
    // The same recorder serves the host and the default presenter, so boxes from either path land
    // in boxes_. It is installed before Load in order to catch boxes shown while loading, and it
    // holds `this`, so the object must stay where it is.
    auto record = [this](uint16_t, const std::string& caption, const std::string& text, uint16_t) {
        boxes_.push_back(caption + ": " + text);
    };
    host_.SetBoxPresenter(record);
    kv::SetDefaultPresenter([record](const kv::Box& box) { record(box.owner, box.caption, box.text, box.style); });
    std::string error;
    if (!host_.Load(KORVANE_XLL, &error)) Fail("cannot load " KORVANE_XLL ": " + error);
    host_.Open();
    host_.ClearCalls();
}

AddIn::~AddIn() {
    if (host_.Loaded()) {
        host_.Close();
        host_.Unload();
    }
    // Comes last, so that boxes from closing still find a presenter, and is needed because the old
    // one points to this dying object.
    kv::SetDefaultPresenter(nullptr);
}

kv::host::Value AddIn::Call(const std::string& function, const std::vector<kv::host::Arg>& args) {
    kv::host::Value v = host_.Call(function, args);
    host_.ClearCalls();
    return v;
}

int16_t AddIn::Open(const std::string& mode) {
    kv::host::Value v = Call("OpenMode", {kv::host::Value::Text(mode)});
    // Checked before the kind of the value, so a failed opening is reported with the text of its
    // box.
    CheckNoBoxes("OpenMode(\"" + mode + "\")");
    if (v.kind != kv::host::Value::Kind::Int) Fail("OpenMode(\"" + mode + "\") gave " + kv::host::Display(v));
    return v.integer;
}

void AddIn::Close(int16_t id) {
    Call("CloseCom", {kv::host::Value::Integer(id)});
    CheckNoBoxes("CloseCom");
}

void AddIn::CheckNoBoxes(const std::string& during) {
    if (boxes_.empty()) return;
    std::string all;
    for (const auto& box : boxes_) all += "\n  " + box;
    Fail(during + " showed a message box:" + all);
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ThreadCpuSeconds() {
    rusage usage{};
    // Counts only the calling thread, so it has to be called on the thread being measured, as
    // Writer does.
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}


Python::Python(const std::string& python, const std::vector<std::string>& args) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec leaves the child just its copies on 0 and 1. If it kept the write end of its
    // own input, it would never see that input end.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> all{python};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not used here.
    if (spawned != 0) Fail("cannot start " + python + ": " + std::strerror(spawned));
    close(toChild[0]);
    // While the parent held this write end, Line would never see the end of the child's output.
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fdopen(fromChild[0], "r");
}

Python::~Python() {
    // Closing its input first lets a child that still waits for a line see the end and finish;
    // waiting first could block for ever.
    if (in_ >= 0) close(in_);
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

// A line of more than 255 characters comes in pieces. An empty line and the end of output both
// give "".
std::string Python::Line() {
    char text[256];
    if (std::fgets(text, sizeof text, out_) == nullptr) return "";
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void Python::Say(const std::string& text) {
    std::string l = text + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) Fail("pipe to python");
}

bool Python::Succeeded() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped, so the destructor does not wait for it again. Call this once
    // only.
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


// The thread starts at once but waits for Go, which keeps its creation out of the timing. `data`
// is held by reference and must outlive Join, and Go must come before Join or the join never
// returns.
Writer::Writer(int master, const std::string& data)
    : thread_([this, master, &data] {
          // Returns at once if go_ is already true, so a Go that comes before the thread gets here
          // is not lost.
          go_.wait(false);
          double before = ThreadCpuSeconds();
          ok_ = WriteAll(master, data.data(), data.size(), kPeerPiece, kSilence);
          cpu_ = ThreadCpuSeconds() - before;
      }) {}

void Writer::Go() {
    go_ = true;
    go_.notify_one();
}

bool Writer::Join() {
    // ok_ and cpu_ are plain members written by the thread; the join makes them readable here.
    thread_.join();
    return ok_;
}

Outcome PyserialSend(int master, const std::string& python, const std::string& script, const std::string& port,
                     const std::string& file, const std::string& data) {
    Python py(python, {script, "send", port, file, std::to_string(data.size())});
    if (py.Line() != "ready") Fail("pyserial send did not start");
    Outcome out;
    Clock::time_point last;
    // Started only after "ready", so that Python's start-up does not use up the silence limit, and
    // before "go", so that a reader is there for the first byte. `last` and out.ok belong to this
    // thread until the join.
    std::thread peer([&] { last = ReadExactly(master, data, kSilence, &out.ok); });
    auto start = Clock::now();
    py.Say("go");
    std::string done = py.Line();
    auto end = Clock::now();
    peer.join();
    out.ok = out.ok && py.Succeeded() && done == "done " + std::to_string(data.size());
    // The program may report done before the far end has read the last byte, or after it; the
    // later moment counts.
    out.seconds = Seconds(std::max(end, last) - start);
    return out;
}

Outcome PyserialReceive(int master, const std::string& python, const std::string& script, const std::string& port,
                        const std::string& file, const std::string& data) {
    // A file left from an earlier run could otherwise pass the comparison below.
    std::remove(file.c_str());
    Python py(python, {script, "receive", port, file, std::to_string(data.size())});
    if (py.Line() != "ready") Fail("pyserial receive did not start");
    Writer peer(master, data);
    auto start = Clock::now();
    peer.Go();
    py.Say("go");
    std::string done = py.Line();
    auto end = Clock::now();
    Outcome out;
    // The order matters: Join runs first, so the thread is always joined, and Succeeded waits for
    // the program to exit before its file is read back.
    out.ok = peer.Join() && py.Succeeded() && done == "done " + std::to_string(data.size()) && ReadFile(file) == data;
    out.seconds = Seconds(end - start);
    std::remove(file.c_str());
    return out;
}

}  // namespace kv::bench
