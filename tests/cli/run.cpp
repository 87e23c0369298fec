/*
 * Starts xlsheet with pipes on its output and error and either a pipe or a pseudo-terminal on its
 * input, and gathers what it writes. The waiting methods work alike: each looks in a buffer, and
 * while the text is missing calls Pump to read more, until the descriptor it depends on has
 * closed. Finish must come last, since it drains the pipes, reaps the child and clears pid_; a
 * Child dropped without it is killed by the destructor.
 */
#include "tests/cli/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kv::test {

std::string XlsheetPath() { return std::string(KORVANE_BUILD_DIR) + "/xlsheet"; }

Child::Child(const std::vector<std::string>& args, const std::string& input, bool terminal) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    int slave = -1;
    if (terminal) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    }
    std::string path = XlsheetPath();
    std::vector<char*> argv;
    argv.push_back(path.data());
    // argv points into path and copies, so both must stay alive and unchanged until execv; it
    // wants char*, which the const args cannot give.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(terminal ? slave : in[0], STDIN_FILENO);
        if (slave >= 0) close(slave);
        if (master_ >= 0) close(master_);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // A child that kept in[1] would hold its own input open and never see the end of it.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // A console keeps no history of the tests' lines in the user's home.
        setenv("XLSHEET_HISTORY", "", 1);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; _exit leaves without running the exit handlers or
        // flushing the stdio buffers copied from the test process.
        _exit(127);
    }
    close(in[0]);
    // While the parent held a write end, reading out_ or err_ would never report the end of
    // output.
    close(out[1]);
    close(err[1]);
    if (slave >= 0) close(slave);
    // The sheets are small: the whole input fits the pipe before xlsheet reads any of it.
    signal(SIGPIPE, SIG_IGN);
    int to = terminal ? master_ : in[1];
    std::size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(to, input.data() + written, input.size() - written);
        // With SIGPIPE ignored, a child that ended early makes write fail here instead of killing
        // the tests.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (master_ >= 0) close(master_);
}

bool Child::Pump(bool wait, int timeoutMs) {
    pollfd fds[3];
    nfds_t count = 0;
    if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
    if (count == 0) return false;
    // The terminal echoes what was typed; it is read (for WaitForEcho) so that the echo never fills up.
    if (master_ >= 0) fds[count++] = {master_, POLLIN, 0};
    // Blocks until the child writes or ends; a test that hangs is ended by the test runner's timeout.
    if (poll(fds, count, wait ? timeoutMs : 0) < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        // On Linux reading the master fails once the last slave descriptor is closed, so an error
        // counts as the terminal's end, not as a failure.
        if (fds[i].fd == master_) {
            if (n <= 0) {
                close(master_);
                master_ = -1;
            } else {
                echo_.append(buffer, static_cast<std::size_t>(n));
            }
            continue;
        }
        bool isOut = fds[i].fd == out_;
        if (n <= 0) {
            close(fds[i].fd);
            (isOut ? out_ : err_) = -1;
            continue;
        }
        (isOut ? outBuffer_ : errBuffer_).append(buffer, static_cast<std::size_t>(n));
        // ReadLine eats outBuffer_, so the whole output is kept a second time for Finish.
        if (isOut) allOut_.append(buffer, static_cast<std::size_t>(n));
    }
    return out_ >= 0 || err_ >= 0;
}

bool Child::ReadLine(std::string* line) {
    for (;;) {
        std::size_t end = outBuffer_.find('\n');
        if (end != std::string::npos) {
            *line = outBuffer_.substr(0, end);
            outBuffer_.erase(0, end + 1);
            return true;
        }
        if (out_ < 0) return false;
        Pump(true);
    }
}

bool Child::WaitForError(const std::string& text, int times) {
    for (;;) {
        int seen = 0;
        // Counts from the start each time, as errBuffer_ is never shortened: matches do not
        // overlap, and earlier ones count towards `times`.
        for (std::size_t at = errBuffer_.find(text); at != std::string::npos; at = errBuffer_.find(text, at + text.size()))
            ++seen;
        if (seen >= times) return true;
        if (err_ < 0) return false;
        Pump(true);
    }
}

bool Child::WaitForEcho(const std::string& text) {
    for (;;) {
        std::size_t at = echo_.find(text);
        if (at != std::string::npos) {
            // Dropping the match makes a second wait for the same prompt need a new one.
            echo_.erase(0, at + text.size());
            return true;
        }
        if (master_ < 0 || (out_ < 0 && err_ < 0)) return false;
        Pump(true);
    }
}

void Child::Type(const std::string& keys) {
    if (master_ >= 0) (void)!write(master_, keys.data(), keys.size());
}

void Child::Signal(int signal) { kill(pid_, signal); }

Outcome Child::Finish(std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Recomputed on each turn, so a child that keeps writing cannot stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid_, SIGKILL);
            break;
        }
        if (!Pump(true, static_cast<int>(left.count()))) break;
    }
    while (Pump(true)) {
    }
    Outcome run;
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    run.maxRssKb = usage.ru_maxrss;
    // Keeps the destructor from signalling a pid that the system may have given to another
    // process.
    pid_ = -1;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = allOut_;
    run.err = errBuffer_;
    return run;
}

Outcome RunXlsheet(const std::vector<std::string>& args, const std::string& input, bool terminal) {
    Child child(args, input, terminal);
    return child.Finish();
}

}  // namespace kv::test
