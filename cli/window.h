// --window N: a log or capture whose CSV goes to a file shows, on the terminal of its standard output,
// the header and the last N rows in place, redrawn at each row (the newest at the bottom), for a person
// watching a stream without the screen scrolling away. The file gets every row as usual.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>

namespace kv::cli {

class Window {
public:
    // `columns`: the terminal's width; a longer row is cut, so that no row wraps onto two lines and
    // the redraw moves up over exactly what it drew.
    Window(std::FILE* out, std::size_t rows, std::size_t columns) : out_(out), rows_(rows), columns_(columns) {}
    void Header(const std::string& line);
    void Row(const std::string& line);
    // Something else was written below the window: it stays above as it is, and the next draw
    // starts afresh below.
    void Below() { drawn_ = 0; }

private:
    void Draw();
    std::string Shown(const std::string& line) const;

    std::FILE* out_;
    std::size_t rows_;
    std::size_t columns_;
    std::string header_;
    std::deque<std::string> last_;
    std::size_t drawn_ = 0;  // lines drawn by the last Draw, the cursor on the line below them
};

}  // namespace kv::cli
