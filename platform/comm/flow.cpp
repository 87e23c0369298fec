// Software flow control: the two characters in, the two characters owed out.
#include "platform/comm/flow.h"

namespace kv::comm {

void SoftwareFlow::Configure(const DCB& dcb) {
    outX_ = dcb.fOutX;
    inX_ = dcb.fInX;
    xon_ = static_cast<uint8_t>(dcb.XonChar);
    xoff_ = static_cast<uint8_t>(dcb.XoffChar);
    xonLim_ = dcb.XonLim;
    xoffLim_ = dcb.XoffLim;
    if (!outX_) held_ = false;
}

void SoftwareFlow::Discard(const uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; outX_ && i < count; ++i) {
        if (bytes[i] == xoff_) held_ = true;
        if (bytes[i] == xon_) held_ = false;
    }
}

int SoftwareFlow::Owed(std::size_t queued, std::size_t capacity) const {
    if (!inX_) return peerStopped_ ? xon_ : -1;
    long size = static_cast<long>(queued);
    long high = static_cast<long>(capacity) - xoffLim_;
    if (!peerStopped_) return size > high ? xoff_ : -1;
    // Limits that overlap: stopping wins, so the two characters never flap.
    return size <= xonLim_ && size <= high ? xon_ : -1;
}

}  // namespace kv::comm
