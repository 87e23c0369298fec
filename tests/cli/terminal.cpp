/*
 * Starts a program on a pseudo-terminal and gathers what it writes into three growing strings, one
 * for the terminal and one for each pipe. The constructor forks the child. Output is read only
 * inside the waiting calls, through Pump, so Screen, Out and Err grow only while WaitFor, WaitIn
 * or Wait runs. Wait reaps the child and then collects the remaining output, so call it before
 * judging the complete text. The destructor kills a child that was never reaped.
 */
#include "tests/cli/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/cli/run.h"

namespace kv::test {

Terminal::Terminal(const std::vector<std::string>& args, const TerminalSetup& setup) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    std::string slaveName = ptsname(master_);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = setup.columns;
    ioctl(master_, TIOCSWINSZ, &size);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // A stream kept on the terminal gets no pipe, and its descriptors stay -1, which the rest of
    // the class takes as nothing to read.
    if ((!setup.stdoutOnTerminal && pipe2(out, O_CLOEXEC) != 0) ||
        (!setup.stderrOnTerminal && pipe2(err, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");

    std::string path = setup.program.empty() ? XlsheetPath() : setup.program;
    // argv needs writable char pointers, so these copies own the bytes and must not change once
    // the pointers are taken.
    std::vector<std::string> copies = args;
    std::vector<char*> argv{path.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A session of its own with the terminal as its controlling terminal, as a login shell has.
        setsid();
        int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(126);
        ioctl(slave, TIOCSCTTY, 0);
        // dup2 clears close-on-exec on the copies, so the standard streams survive the exec while
        // the master and the original pipe ends close.
        dup2(slave, STDIN_FILENO);
        dup2(setup.stdoutOnTerminal ? slave : out[1], STDOUT_FILENO);
        dup2(setup.stderrOnTerminal ? slave : err[1], STDERR_FILENO);
        if (slave > STDERR_FILENO) close(slave);
        for (const auto& [name, value] : setup.env) setenv(name.c_str(), value.c_str(), 1);
        // An ignored signal stays ignored across exec, so the defaults are restored here in case
        // the test's own process ignores them.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execvp(path.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, its read end would never report end of file.
    if (out[1] >= 0) close(out[1]);
    if (err[1] >= 0) close(err[1]);
    outPipe_ = out[0];
    errPipe_ = err[0];
}

Terminal::~Terminal() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, outPipe_, errPipe_})
        if (fd >= 0) close(fd);
}

void Terminal::Type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(master_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool Terminal::Pump(Clock::time_point until) {
    pollfd fds[3];
    int* owners[3];
    nfds_t count = 0;
    for (int* fd : {&master_, &outPipe_, &errPipe_}) {
        if (*fd < 0) continue;
        fds[count] = {*fd, POLLIN, 0};
        // Closed sources are skipped, so slots shift: with outPipe_ closed, errPipe_ lands in slot
        // 1, and owners leads back to the right member.
        owners[count++] = fd;
    }
    if (count == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    // One call sleeps 100 ms at most, even with 30 s left, so callers must loop and check their
    // own deadline.
    int ready = poll(fds, count, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < count; ++i) {
        // A hangup can arrive without POLLIN; the read below then returns 0 or an error, which
        // closes the source.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
            // The terminal's master reads EIO once the child and everything it started closed it.
            close(*owners[i]);
            *owners[i] = -1;
            continue;
        }
        std::string& to = owners[i] == &master_ ? screen_ : owners[i] == &outPipe_ ? out_ : err_;
        to.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool Terminal::WaitFor(const std::string& text, std::size_t from, std::size_t* end) {
    return WaitIn(Stream::Screen, text, from, end);
}

bool Terminal::WaitIn(Stream stream, const std::string& text, std::size_t from, std::size_t* end) {
    const std::string& seen = stream == Stream::Screen ? screen_ : stream == Stream::Out ? out_ : err_;
    const int& source = stream == Stream::Screen ? master_ : stream == Stream::Out ? outPipe_ : errPipe_;
    Clock::time_point until = Clock::now() + kDeadline;
    for (;;) {
        // The size check makes an empty text match only after at least one byte beyond `from` has
        // arrived.
        std::size_t at = seen.size() > from ? seen.find(text, from) : std::string::npos;
        if (at != std::string::npos) {
            if (end) *end = at + text.size();
            return true;
        }
        // Nothing more can come once the source is closed (or nothing is left to read at all).
        if (Clock::now() >= until || source < 0 || !Pump(until)) return false;
    }
}

int Terminal::Wait() {
    Clock::time_point until = Clock::now() + kDeadline;
    while (pid_ > 0) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child ended by SIGINT, signal 2, gives 130.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        // Reading while waiting keeps a child with much output from blocking on a full pipe; the
        // short slice lets its exit be noticed soon.
        Pump(std::min(until, Clock::now() + std::chrono::milliseconds(50)));
    }
    // What is still in the pipes and the terminal after the exit.
    Clock::time_point drain = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < drain && (outPipe_ >= 0 || errPipe_ >= 0)) Pump(drain);
    for (int* fd : {&master_}) {
        // The zero timeout takes only what the terminal already holds and never waits for more.
        pollfd p{*fd, POLLIN, 0};
        while (*fd >= 0 && poll(&p, 1, 0) > 0) {
            char buffer[4096];
            ssize_t n = read(*fd, buffer, sizeof buffer);
            if (n <= 0) break;
            screen_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return status_;
}

std::string WithoutCr(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

}  // namespace kv::test
