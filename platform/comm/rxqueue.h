// A buffered port's receive side, as the tty layer's receive buffer is: the queue a reader takes from,
// the bytes put back before it (UngetCommChar, putback.h), and what was read past a full queue (to
// find a flow character or an answer behind the data), with the thresholds a reader and the I/O go
// by. Pure state: no device, no lock (its owner's lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/comm/putback.h"
#include "platform/comm/ring.h"

namespace kv::comm {

// A count for COMSTAT's 16 bits: a queue of 65,535 bytes with bytes put back before it holds more than
// they can say, and "65535" is nearer the truth than a count that wrapped past it.
inline uint16_t Count16(std::size_t count) { return count > 0xFFFFu ? uint16_t{0xFFFFu} : static_cast<uint16_t>(count); }

class ReceiveQueue {
public:
    // A queue of `size` bytes, and `beyond` more that may be read past it (not counted as waiting).
    ReceiveQueue(std::size_t size, std::size_t beyond) : queue_(size), beyond_(beyond) {}

    // Data in arrival order: into the queue while it has room and nothing waits beyond it, the rest
    // beyond it. How many were kept: fewer only when more was read than Room allows (an open that
    // reads on behind a flood, see Core::Overflowing).
    std::size_t Store(const uint8_t* bytes, std::size_t count);
    // What was read past the queue moves into it as it makes room, oldest first.
    void Refill() { beyond_.MoveTo(queue_, beyond_.Size()); }
    // A reader's take: the bytes put back first, then the queue. How many.
    std::size_t Take(uint8_t* out, std::size_t count);
    // `byte` before every byte waiting; false when the put-back reserve is full.
    bool Unget(uint8_t byte) { return putBack_.Push(byte); }
    // Everything goes: the queue, the bytes put back, what was read past the queue.
    void Clear();
    // Only what came from the device (the queue and beyond it): bytes a reader put back stay.
    void ClearReceived();

    // What a reader will get: the bytes put back, then the queue (cbInQue: Count16 of it).
    std::size_t Waiting() const { return putBack_.Size() + queue_.Size(); }
    std::size_t Capacity() const { return queue_.Capacity(); }
    // The queue and the room beyond it are both full: nothing more can be kept.
    bool Full() const { return queue_.Free() == 0 && beyond_.Free() == 0; }
    // The queue is down to half its size: a reader's take may read the device itself.
    bool HalfEmpty() const { return queue_.Size() * 2 <= queue_.Capacity(); }
    // How much one look at the device may read: the queue's room (none while bytes wait beyond it),
    // or with `readPast` the room beyond it too.
    std::size_t Room(bool readPast) const;

private:
    Ring queue_;
    PutBack putBack_;
    Ring beyond_;
};

}  // namespace kv::comm
