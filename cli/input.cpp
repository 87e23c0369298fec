/*
 * Gathers standard input in one buffer that outlives the calls and cuts lines from it, polling
 * only when no whole line is left, so "a\nb\n" read at once serves two calls.
 */
#include "cli/input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kv::cli {
namespace {

std::string buffered;  // read from standard input, not yet handed out
bool ended = false;

}  // namespace

LineRead ReadStdinLine(std::string* line, int wakeFd) {
    for (;;) {
        std::size_t end = buffered.find('\n');
        if (end != std::string::npos) {
            *line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return LineRead::Line;
        }
        if (ended) {
            if (buffered.empty()) return LineRead::End;
            *line = std::move(buffered);
            // A moved-from string has no certain content; emptied, it makes the next call return
            // End.
            buffered.clear();
            return LineRead::Line;
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(fds, wakeFd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ended = true;
            continue;
        }
        // Checked before the input, whose bytes stay unread for the next call.
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return LineRead::Woken;
        // A hang-up without POLLIN still goes on to read(), whose 0 ends the input.
        if (fds[0].revents == 0) continue;
        char chunk[4096];
        ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            ended = true;  // end of input (Ctrl-D on a terminal), or input that cannot be read
            continue;
        }
        buffered.append(chunk, static_cast<std::size_t>(got));
    }
}

// After Woken the buffer holds no LF, so just the unfinished line goes; at other times whole lines
// would go too.
void DiscardPartialLine() { buffered.clear(); }

std::string TakeBufferedInput() { return std::exchange(buffered, std::string()); }

}  // namespace kv::cli
