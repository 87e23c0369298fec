// Bytes a reader handed back to a port (UngetCommChar). They come before every byte of the receive
// queue, the one handed back last first, and they have a reserve of their own beyond the queue's size
// that bytes from the line never fill: a reader can always give back what it has just read, however
// full the queue has become meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::comm {

class PutBack {
public:
    static constexpr std::size_t kReserve = 256;

    std::size_t Size() const { return size_; }
    void Clear() { size_ = 0; }
    // False when the reserve is full (the byte is then not kept).
    bool Push(uint8_t byte) {
        if (size_ == kReserve) return false;
        bytes_[size_++] = byte;
        return true;
    }
    // Up to `count` bytes into `out`, the front first; returns how many.
    std::size_t Take(uint8_t* out, std::size_t count) {
        std::size_t taken = 0;
        while (taken < count && size_ > 0) out[taken++] = bytes_[--size_];
        return taken;
    }
    // The byte `i` places from the front (i < Size()).
    uint8_t At(std::size_t i) const { return bytes_[size_ - 1 - i]; }

private:
    uint8_t bytes_[kReserve];  // bytes_[size_ - 1] is the front
    std::size_t size_ = 0;
};

}  // namespace kv::comm
