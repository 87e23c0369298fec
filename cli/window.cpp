#include "cli/window.h"

#include "host/format.h"

namespace kv::cli {

std::string Window::Shown(const std::string& line) const {
    // A device's bytes never drive the terminal: each one that is not printable is shown as \xHH.
    std::string shown = kv::host::Visible(line);
    // The last column is left free: a line that fills it wraps on some terminals.
    std::size_t room = columns_ > 1 ? columns_ - 1 : 1;
    if (shown.size() > room) shown.resize(room);
    return shown;
}

void Window::Header(const std::string& line) {
    header_ = Shown(line);
    Draw();
}

void Window::Row(const std::string& line) {
    last_.push_back(Shown(line));
    if (last_.size() > rows_) last_.pop_front();
    Draw();
}

void Window::Draw() {
    std::string out;
    // Back to the window's first line, and everything below it cleared.
    if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A";
    out += "\x1b[J";
    drawn_ = 0;
    if (!header_.empty()) {
        out += header_ + "\n";
        ++drawn_;
    }
    for (const std::string& row : last_) {
        out += row + "\n";
        ++drawn_;
    }
    std::fwrite(out.data(), 1, out.size(), out_);
    std::fflush(out_);
}

}  // namespace kv::cli
