// Runs the built xlsheet as a child process: arguments, bytes on its standard input (a pipe, so never a
// terminal), and its standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kv::test {

struct Outcome {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
    long maxRssKb = 0;  // the largest resident set it had, in KiB
};

// The xlsheet binary in the build tree.
std::string XlsheetPath();

// A child xlsheet whose output can be read while it runs.
class Child {
public:
    // `terminal`: standard input is a pseudo-terminal (as a person at a console), the input typed
    // into it; otherwise a pipe holding the input.
    Child(const std::vector<std::string>& args, const std::string& input, bool terminal = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of its standard output (without the LF); false at end of output.
    bool ReadLine(std::string* line);
    // Waits until its standard error has shown `text` `times` times in all; false when it ended first.
    bool WaitForError(const std::string& text, int times = 1);
    // Types into its terminal (standard input made with `terminal`).
    void Type(const std::string& keys);
    // Waits until the terminal has echoed `text` since the last wait: the line discipline has taken
    // what was typed so far.
    bool WaitForEcho(const std::string& text);
    void Signal(int signal);
    // Reads everything that is left and waits for the exit. A child still running after `patience`
    // is killed (SIGKILL, status 137): a generous bound that only a hang reaches.
    Outcome Finish(std::chrono::milliseconds patience = std::chrono::minutes(2));

private:
    bool Pump(bool wait, int timeoutMs = -1);  // moves what is readable into the buffers; false when both pipes closed

    pid_t pid_ = -1;
    int out_ = -1;
    int master_ = -1;  // the terminal's other end, when standard input is one
    int err_ = -1;
    std::string outBuffer_;
    std::string errBuffer_;
    std::string echo_;
    std::string allOut_;
};

// Runs xlsheet to its end.
Outcome RunXlsheet(const std::vector<std::string>& args, const std::string& input = "", bool terminal = false);

}  // namespace kv::test
