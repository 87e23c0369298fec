// The driver's queues: a fixed-size ring of bytes, filled at the back and emptied from the front in at
// most two copies, allocated once when the port opens. The terminal ports and the loopback lines keep
// their receive and transmit queues in it. Not thread-safe: its owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::comm {

class Ring {
public:
    explicit Ring(std::size_t capacity) : bytes_(capacity) {}

    std::size_t Capacity() const { return bytes_.size(); }
    std::size_t Size() const { return size_; }
    std::size_t Free() const { return bytes_.size() - size_; }
    bool Empty() const { return size_ == 0; }
    void Clear() { head_ = size_ = 0; }

    // `count` bytes (at most Free()) at the back.
    void Append(const uint8_t* from, std::size_t count) {
        std::size_t at = Index(size_);
        std::size_t first = std::min(count, bytes_.size() - at);
        std::copy(from, from + first, bytes_.data() + at);
        std::copy(from + first, from + count, bytes_.data());
        size_ += count;
    }

    // One byte before all others (Free() must not be 0).
    void PushFront(uint8_t byte) {
        head_ = head_ == 0 ? bytes_.size() - 1 : head_ - 1;
        bytes_[head_] = byte;
        ++size_;
    }

    // The longest run of queued bytes that lies in one piece, from the oldest.
    const uint8_t* Front(std::size_t& length) const {
        length = std::min(size_, bytes_.size() - head_);
        return bytes_.data() + head_;
    }

    void Drop(std::size_t count) {
        count = std::min(count, size_);
        head_ = Index(count);
        size_ -= count;
    }

    // Up to `count` of the oldest bytes into `out`; how many.
    std::size_t Take(uint8_t* out, std::size_t count) {
        std::size_t taken = 0;
        while (taken < count && size_ > 0) {
            std::size_t run = 0;
            const uint8_t* from = Front(run);
            run = std::min(run, count - taken);
            std::copy(from, from + run, out + taken);
            Drop(run);
            taken += run;
        }
        return taken;
    }

    // Up to `count` of the oldest bytes moved to the back of `to` (as far as it has room); how many.
    std::size_t MoveTo(Ring& to, std::size_t count) {
        count = std::min({count, size_, to.Free()});
        std::size_t moved = 0;
        while (moved < count) {
            std::size_t run = 0;
            const uint8_t* from = Front(run);
            run = std::min(run, count - moved);
            to.Append(from, run);
            Drop(run);
            moved += run;
        }
        return moved;
    }

private:
    std::size_t Index(std::size_t offset) const {
        std::size_t at = head_ + offset;
        return at >= bytes_.size() ? at - bytes_.size() : at;
    }

    std::vector<uint8_t> bytes_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace kv::comm
