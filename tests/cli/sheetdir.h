// What the xlsheet tests share: a directory of their own for sheets, logs and histories, made fresh
// for each test and removed after it, and the lines of a program's output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::test {

// The lines of `text`, LF-separated; the last may lack its LF.
std::vector<std::string> Lines(const std::string& text);
// A capture's row or line event without the mark of a line that waited before the capture began (a
// line sent just as the capture begins may come before its first poll on a slow machine): for tests
// of what a row holds beside that mark, which a test of its own covers.
std::string Unwaited(std::string text);

class SheetDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes a sheet file (bytes as given) and returns its path.
    std::string Sheet(const std::string& text, const std::string& name = "test.sheet");

    std::string dir_;
};

}  // namespace kv::test
