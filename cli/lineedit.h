// The console's line editing: libedit through its readline interface, driven by its callback entry
// so that the console waits in poll() on the terminal and on a descriptor that says Ctrl-C came.
// Up and Down recall earlier lines, the usual editing keys work, and the history is kept in a file
// between runs.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::cli {

class LineEditor {
public:
    // `onLine` gets each line the person ends with Enter (the terminal is back in its ordinary mode
    // meanwhile, so a message box can wait for Enter), or nullopt at end of input. `historyFile`
    // empty: no history is kept.
    LineEditor(std::string prompt, std::string historyFile,
               std::function<void(std::optional<std::string>)> onLine);
    ~LineEditor();  // leaves the terminal as it found it
    LineEditor(const LineEditor&) = delete;
    LineEditor& operator=(const LineEditor&) = delete;

    // Waits for keys on standard input and for `wakeFd` (-1: none). true after a key was handled,
    // false when `wakeFd` became readable first (the caller takes what it says).
    bool Wait(int wakeFd);
    // Throws away the line being typed and shows the prompt afresh on a new line (Ctrl-C).
    void DiscardLine();
    // Adds a line to the history (and the file); an empty line or the one just before is not added.
    void Remember(const std::string& line);
    // Tab completes the word before the cursor to one of these (the worksheet functions' names), case
    // aside, and puts the '(' of the call after a name it completed whole.
    void SetCompletions(std::vector<std::string> words);
    // Why the history file cannot be read or written; empty when all is well.
    const std::string& HistoryProblem() const { return historyProblem_; }

private:
    static void Deliver(char* line);
    static char* Complete(const char* text, int state);
    std::vector<std::string> completions_;

    std::string prompt_;
    std::string historyFile_;
    std::function<void(std::optional<std::string>)> onLine_;
    std::string last_;
    bool delivered_ = false;  // the latest key ended a line
    std::FILE* terminal_ = nullptr;  // the terminal opened for the editor's output, when it is neither stderr nor stdout
    std::string historyProblem_;
};

// XLSHEET_HISTORY when it is set (empty: no history), else ~/.xlsheet_history: HOME, or the user's
// home from the password database; empty when neither is known.
std::string DefaultHistoryFile();

}  // namespace kv::cli
