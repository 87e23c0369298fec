/*
 * Cuts a byte stream into timed lines and offers the same splitter through C functions. Feed
 * gathers bytes in a partial line and moves each finished one to a queue, which Next empties from
 * the front; Flush ends what is left. Two flags carry state from byte to byte, so a chunk may stop
 * anywhere, even inside a CR LF pair. The C functions wrap these calls around a handle that the
 * caller must free.
 */
#include "host/lines.h"

#include <cstring>
#include <new>
#include <utility>

namespace kv::host {

void LineSplitter::Feed(const char* bytes, std::size_t count, uint32_t tick) {
    for (std::size_t i = 0; i < count; ++i) {
        char c = bytes[i];
        if (c == '\n' && afterCr_) {
            afterCr_ = false;
            continue;
        }
        afterCr_ = c == '\r';
        if (c == '\r' || c == '\n') {
            // The end of a line that the limit cut just before it ends that line, not an empty one.
            if (!std::exchange(justCut_, false)) done_.push_back({std::move(partial_), tick, false});
            partial_.clear();
            continue;
        }
        justCut_ = false;
        partial_.push_back(c);
        // With a limit of 4, "ABCDEF\n" gives "ABCD" marked cut and then "EF", while "ABCD\n"
        // gives just "ABCD".
        if (partial_.size() == limit_) {
            done_.push_back({std::move(partial_), tick, true});
            partial_.clear();
            justCut_ = true;
        }
    }
}

bool LineSplitter::Next(TimedLine* line) {
    if (done_.empty()) return false;
    *line = std::move(done_.front());
    done_.pop_front();
    return true;
}

bool LineSplitter::Flush(uint32_t tick) {
    afterCr_ = false;
    justCut_ = false;
    if (partial_.empty()) return false;
    done_.push_back({std::move(partial_), tick, true});
    partial_.clear();
    return true;
}

}  // namespace kv::host

struct KvLineSplitter {
    kv::host::LineSplitter splitter;
};

extern "C" {

KvLineSplitter* kv_lines_new(std::size_t limit) {
    // The class would turn 0 into a limit of 1, so the default is put in before it sees the value.
    return new (std::nothrow)
        KvLineSplitter{kv::host::LineSplitter(limit == 0 ? kv::host::LineSplitter::kDefaultLimit : limit)};
}

void kv_lines_free(KvLineSplitter* splitter) { delete splitter; }

std::size_t kv_lines_feed(KvLineSplitter* splitter, const char* bytes, std::size_t count, uint32_t tick) {
    splitter->splitter.Feed(bytes, count, tick);
    return splitter->splitter.Waiting();
}

std::size_t kv_lines_flush(KvLineSplitter* splitter, uint32_t tick) {
    splitter->splitter.Flush(tick);
    return splitter->splitter.Waiting();
}

long kv_lines_next(KvLineSplitter* splitter, char* buffer, std::size_t size, uint32_t* tick, int* cut) {
    kv::host::TimedLine line;
    // -1 keeps "none waits" apart from an empty line, whose length is 0.
    if (!splitter->splitter.Next(&line)) return -1;
    if (size > 0) std::memcpy(buffer, line.text.data(), line.text.size() < size ? line.text.size() : size);
    if (tick != nullptr) *tick = line.tick;
    if (cut != nullptr) *cut = line.cut ? 1 : 0;
    return static_cast<long>(line.text.size());
}

}  // extern "C"
