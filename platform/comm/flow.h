// Software flow control (XON/XOFF) of a terminal port, done by the driver rather than the kernel: the
// kernel's IXOFF goes by the fill of its own buffer, not by our receive queue and the DCB's XonLim and
// XoffLim, and its IXON takes the two characters where our status cannot see them. Done here, the
// limits mean what the DCB says and a pty behaves like a real line. Pure state: no device, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/comm.h"

namespace kv::comm {

class SoftwareFlow {
public:
    // Takes fOutX, fInX, the two characters and the limits. Switching fOutX off releases held output.
    void Configure(const DCB& dcb);

    // Received bytes: with fOutX the two characters steer our output and are no data; `store` gets
    // each run of data, in order.
    template <class Store>
    void Receive(const uint8_t* bytes, std::size_t count, Store&& store) {
        std::size_t begin = 0;
        for (std::size_t i = 0; outX_ && i < count; ++i) {
            if (bytes[i] != xoff_ && bytes[i] != xon_) continue;
            if (i > begin) store(bytes + begin, i - begin);
            held_ = bytes[i] == xoff_;
            begin = i + 1;
        }
        if (count > begin) store(bytes + begin, count - begin);
    }

    // Received bytes that are thrown away (a flushed receive queue): only their flow characters count.
    void Discard(const uint8_t* bytes, std::size_t count);

    // The character the peer must be sent now for a receive queue of `queued` bytes out of `capacity`,
    // or -1: XOFF once the queue holds more than its size less XoffLim (and the peer was not told
    // yet), XON once it is down to XonLim (or fInX went off) after an XOFF.
    int Owed(std::size_t queued, std::size_t capacity) const;
    // The owed character went out.
    void Sent(uint8_t character) { peerStopped_ = character == xoff_; }

    bool Held() const { return held_; }                // an XOFF received holds our output
    bool PeerStopped() const { return peerStopped_; }  // our XOFF is the last the peer got
    bool OutX() const { return outX_; }
    uint8_t XonChar() const { return xon_; }

private:
    bool outX_ = false;
    bool inX_ = false;
    uint8_t xon_ = 0x11;
    uint8_t xoff_ = 0x13;
    uint16_t xonLim_ = 0;
    uint16_t xoffLim_ = 0;
    bool held_ = false;
    bool peerStopped_ = false;
};

}  // namespace kv::comm
