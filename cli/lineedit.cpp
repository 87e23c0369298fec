#include "cli/lineedit.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// libedit's readline interface; its header wants stdio before it.
#include <editline/readline.h>

namespace kv::cli {

namespace {

constexpr int kHistoryLines = 1000;

// The readline interface is one editor per process; the callback reaches the object through this.
LineEditor* current = nullptr;

}  // namespace

std::string DefaultHistoryFile() {
    // XLSHEET_HISTORY names another file, as HISTFILE does for a shell; set and empty, no history.
    if (const char* chosen = std::getenv("XLSHEET_HISTORY"); chosen != nullptr) return chosen;
    const char* home = std::getenv("HOME");
    std::string dir = home != nullptr ? home : "";
    if (dir.empty()) {
        if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) dir = user->pw_dir;
    }
    if (dir.empty()) return "";
    return dir + "/.xlsheet_history";
}

LineEditor::LineEditor(std::string prompt, std::string historyFile,
                       std::function<void(std::optional<std::string>)> onLine)
    : prompt_(std::move(prompt)), historyFile_(std::move(historyFile)), onLine_(std::move(onLine)) {
    current = this;
    // The prompt and the line being edited go where the person types: standard error, as the
    // console's notes do, so that standard output carries the answers alone; when standard error is
    // not the terminal (2>file), the terminal itself. Editing is off where none can be written to.
    rl_instream = stdin;
    rl_outstream = stderr;
    if (isatty(STDERR_FILENO) != 1) {
        if (isatty(STDOUT_FILENO) == 1) {
            rl_outstream = stdout;
        } else if (const char* name = ttyname(STDIN_FILENO); name != nullptr) {
            int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) terminal_ = fdopen(fd, "w");
            if (terminal_ == nullptr && fd >= 0) close(fd);
            if (terminal_ != nullptr) rl_outstream = terminal_;
        }
    }
    // Signals are the host's: the editor installs no handlers of its own.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    using_history();
    stifle_history(kHistoryLines);
    if (!historyFile_.empty()) {
        // The history may hold what was sent to a device: it is the user's alone.
        int fd = open(historyFile_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            historyProblem_ = "cannot keep the console's history in " + historyFile_ + ": " + std::strerror(errno);
            historyFile_.clear();
        } else {
            close(fd);
            read_history(historyFile_.c_str());
        }
    }
    rl_callback_handler_install(prompt_.c_str(), &LineEditor::Deliver);
}

LineEditor::~LineEditor() {
    rl_callback_handler_remove();
    current = nullptr;
    if (terminal_ != nullptr) std::fclose(terminal_);
}

void LineEditor::Deliver(char* line) {
    if (current == nullptr) {
        std::free(line);
        return;
    }
    std::optional<std::string> got;
    if (line != nullptr) got = std::string(line);
    std::free(line);
    current->delivered_ = got.has_value();
    current->onLine_(std::move(got));
}

void LineEditor::SetCompletions(std::vector<std::string> words) {
    completions_ = std::move(words);
    rl_completion_entry_function = &LineEditor::Complete;
    rl_completion_append_character = '(';
    // A formula's words end at its punctuation: "A1: =Open" completes "Open", "SendCom(A1" nothing.
    rl_basic_word_break_characters = " \t\n\"\\'`@$><=;|&{(,:+-*/^";
}

// libedit asks for the matches of `text` one by one (state 0 for the first) and frees each.
char* LineEditor::Complete(const char* text, int state) {
    static std::size_t next = 0;
    if (state == 0) next = 0;
    if (current == nullptr) return nullptr;
    std::size_t length = std::strlen(text);
    while (next < current->completions_.size()) {
        const std::string& word = current->completions_[next++];
        if (word.size() >= length && strncasecmp(word.c_str(), text, length) == 0) return strdup(word.c_str());
    }
    return nullptr;
}

void LineEditor::DiscardLine() {
    // The editor starts its line anew, and shows the prompt, when its handler is installed again.
    rl_callback_handler_remove();
    std::fputs("^C\n", rl_outstream);
    std::fflush(rl_outstream);
    rl_callback_handler_install(prompt_.c_str(), &LineEditor::Deliver);
}

bool LineEditor::Wait(int wakeFd) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    nfds_t count = wakeFd >= 0 ? 2 : 1;
    for (;;) {
        int ready = poll(fds, count, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (count == 2 && (fds[1].revents & POLLIN) != 0) return false;
        // A terminal that hung up (or a poll that fails) is the end of input: the editor would not
        // say so itself, and the loop would spin. Readable with nothing to read is the same.
        int waiting = 0;
        bool readable = ready > 0 && (fds[0].revents & POLLIN) != 0 &&
                        ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0;
        if (!readable) {
            if (ready < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                onLine_(std::nullopt);
                return true;
            }
            continue;
        }
        delivered_ = false;
        rl_callback_read_char();
        if (delivered_) {
            // libedit leaves the terminal in its ordinary mode after a line and shows the next
            // prompt only when the next key comes; the answer is out by now, so the prompt (and
            // the editing mode) come back at once.
            rl_callback_handler_remove();
            rl_callback_handler_install(prompt_.c_str(), &LineEditor::Deliver);
        }
        return true;
    }
}

void LineEditor::Remember(const std::string& line) {
    if (line.empty() || line == last_) return;
    last_ = line;
    add_history(line.c_str());
    if (historyFile_.empty()) return;
    // Written at each line, so that what was typed survives a console that is killed.
    if (write_history(historyFile_.c_str()) != 0 && historyProblem_.empty())
        historyProblem_ = "cannot write the console's history to " + historyFile_;
}

}  // namespace kv::cli
