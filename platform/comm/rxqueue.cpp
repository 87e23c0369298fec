// The receive side of a buffered port: queue, put-back reserve, and what was read past the queue.
#include "platform/comm/rxqueue.h"

#include <algorithm>

namespace kv::comm {

std::size_t ReceiveQueue::Store(const uint8_t* bytes, std::size_t count) {
    std::size_t queued = beyond_.Empty() ? std::min(count, queue_.Free()) : 0;
    queue_.Append(bytes, queued);
    std::size_t past = std::min(count - queued, beyond_.Free());
    beyond_.Append(bytes + queued, past);
    return queued + past;
}

std::size_t ReceiveQueue::Take(uint8_t* out, std::size_t count) {
    std::size_t back = putBack_.Take(out, count);
    return back + queue_.Take(out + back, count - back);
}

void ReceiveQueue::Clear() {
    ClearReceived();
    putBack_.Clear();
}

void ReceiveQueue::ClearReceived() {
    queue_.Clear();
    beyond_.Clear();
}

std::size_t ReceiveQueue::Room(bool readPast) const {
    if (readPast) return queue_.Free() + beyond_.Free();
    return beyond_.Empty() ? queue_.Free() : 0;
}

}  // namespace kv::comm
