// Line splitting for captures: the bytes of a port as they come, in chunks of any size, cut into the
// lines a device sends, each with the tick at which its end arrived. xlsheet's capture and the Calc
// recorder cut lines with this one splitter, so that a device's lines are the same lines in both.
//
// CR, LF and CR LF each end one line: an LF right after a CR belongs to that line end, even when it
// arrives in a later chunk. So a device that ends its lines with CR LF gives one line per line, with
// no empty line between (ReadComLine, which ends at the CR and leaves the LF, keeps its own rule).
// Two line ends in a row are an empty line, which is a line the device sent. A line longer than the
// splitter's limit is cut there, so that a device that never ends its line cannot grow it without
// bound: the part becomes a line of its own, marked cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace kv::host {

struct TimedLine {
    std::string text;   // the line's bytes, without its end
    uint32_t tick = 0;  // GetTickCount when its end (or its cut) arrived
    bool cut = false;   // ended by the length limit, not by a line end
};

class LineSplitter {
public:
    static constexpr std::size_t kDefaultLimit = 4096;
    explicit LineSplitter(std::size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

    // Takes bytes that arrived at `tick`; each line they complete waits for Next.
    void Feed(const char* bytes, std::size_t count, uint32_t tick);
    // The oldest completed line; false when none waits.
    bool Next(TimedLine* line);
    std::size_t Waiting() const { return done_.size(); }
    // The bytes of a line not ended yet.
    const std::string& Partial() const { return partial_; }
    // At the end of a capture: what came after the last line end, as a line of its own (at `tick`);
    // false when nothing did.
    bool Flush(uint32_t tick);

private:
    std::size_t limit_;
    std::string partial_;
    bool afterCr_ = false;  // the last byte taken was a CR: an LF now is part of that line end
    bool justCut_ = false;  // the last byte taken filled a line to the limit
    std::deque<TimedLine> done_;
};

}  // namespace kv::host

// The same splitter for a front end that is not C++ (the Calc component reaches its bridge through a
// C interface). A handle is used by one thread at a time.
extern "C" {
struct KvLineSplitter;
// A splitter with a line limit of `limit` bytes (0: the default, 4096). Null when out of memory.
__attribute__((visibility("default"))) KvLineSplitter* kv_lines_new(std::size_t limit);
__attribute__((visibility("default"))) void kv_lines_free(KvLineSplitter* splitter);
// Takes bytes that arrived at `tick`; returns how many completed lines wait now.
__attribute__((visibility("default"))) std::size_t kv_lines_feed(KvLineSplitter* splitter, const char* bytes,
                                                                 std::size_t count, uint32_t tick);
// Ends the partial line (the end of a capture); returns how many completed lines wait now.
__attribute__((visibility("default"))) std::size_t kv_lines_flush(KvLineSplitter* splitter, uint32_t tick);
// Takes the oldest completed line: its bytes into `buffer` (at most `size`, no NUL added), its tick
// into *tick and whether it was cut into *cut (either may be null). Returns the line's length, which
// may be more than `size` (the rest is lost: give a buffer of the limit's size), or -1 when none waits.
__attribute__((visibility("default"))) long kv_lines_next(KvLineSplitter* splitter, char* buffer, std::size_t size,
                                                          uint32_t* tick, int* cut);
}
