// xlsheet on a pseudo-terminal, as a person at a terminal runs it: the terminal is the child's
// controlling terminal and its standard input, and (as chosen) its standard output and error, so
// Ctrl-C typed into it raises SIGINT and the line discipline echoes what is typed. Every wait has a
// deadline: a child that hangs fails the test instead of stalling the suite.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kv::test {

struct TerminalSetup {
    bool stdoutOnTerminal = true;
    bool stderrOnTerminal = true;
    unsigned short columns = 80;
    std::map<std::string, std::string> env;  // set in the child (HOME for the history file)
    std::string program;                     // run instead of xlsheet when given, found on PATH (make)
};

class Terminal {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kDeadline{30};  // generous: the machine is shared

    Terminal(const std::vector<std::string>& args, const TerminalSetup& setup = {});
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Bytes typed into the terminal.
    void Type(const std::string& keys);
    // Waits until what the terminal shows (from `from` on) holds `text`; false at the deadline or
    // when the child ended without showing it. Returns where the text ends through *end.
    bool WaitFor(const std::string& text, std::size_t from = 0, std::size_t* end = nullptr);
    // The same for what came through the standard output or error pipe.
    enum class Stream { Screen, Out, Err };
    bool WaitIn(Stream stream, const std::string& text, std::size_t from = 0, std::size_t* end = nullptr);
    // Waits for the exit; the exit status (128 + signal when killed), or -1 at the deadline (the
    // child is then killed).
    int Wait();

    // What the terminal showed (carriage returns left in), and the pipes' contents.
    const std::string& Screen() const { return screen_; }
    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

private:
    bool Pump(Clock::time_point until);  // false once nothing is left to read

    pid_t pid_ = -1;
    int master_ = -1;
    int outPipe_ = -1;
    int errPipe_ = -1;
    int status_ = -1;
    std::string screen_;
    std::string out_;
    std::string err_;
};

// The screen without carriage returns (the terminal turns each LF into CR LF).
std::string WithoutCr(const std::string& text);

}  // namespace kv::test
