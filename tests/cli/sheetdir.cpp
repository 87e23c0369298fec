/*
 * SetUp stores a new directory's path in dir_, Sheet writes beneath it, and TearDown deletes the
 * tree.
 */
#include "tests/cli/sheetdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::test {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Unwaited(std::string text) {
    // Longest first: the bare mark matches inside the other two and would leave an empty note or a
    // stray "; " behind.
    for (const std::string mark : {R"(,"note":"waiting at the start: it came before")",
                                   "waiting at the start: it came before; ", "waiting at the start: it came before"}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.erase(at, mark.size());
    }
    return text;
}

void SheetDir::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xlsheet-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
}

void SheetDir::TearDown() {
    // Empty when SetUp failed before setting it.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string SheetDir::Sheet(const std::string& text, const std::string& name) {
    // The temporary stream closes here, flushing the bytes before the path is returned.
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
}

}  // namespace kv::test
