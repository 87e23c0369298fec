// The mode-text parser: any text is either refused, or gives settings within their ranges in every
// field of the record, whatever the record held before (the parser fills every field, from the text
// or the defaults, so two records that started out different end up alike).
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/comm.h"

namespace {

// Field by field: the record has padding and unused bit-field bits that no parser writes.
bool SameSettings(const DCB& a, const DCB& b) {
    return a.Id == b.Id && a.BaudRate == b.BaudRate && a.ByteSize == b.ByteSize && a.Parity == b.Parity &&
           a.StopBits == b.StopBits && a.RlsTimeout == b.RlsTimeout && a.CtsTimeout == b.CtsTimeout &&
           a.DsrTimeout == b.DsrTimeout && a.fBinary == b.fBinary && a.fRtsDisable == b.fRtsDisable &&
           a.fParity == b.fParity && a.fOutxCtsFlow == b.fOutxCtsFlow && a.fOutxDsrFlow == b.fOutxDsrFlow &&
           a.fXonChosen == b.fXonChosen && a.fDummy == b.fDummy && a.fDtrDisable == b.fDtrDisable && a.fOutX == b.fOutX && a.fInX == b.fInX &&
           a.fPeChar == b.fPeChar && a.fNull == b.fNull && a.fChEvt == b.fChEvt && a.fDtrflow == b.fDtrflow &&
           a.fRtsflow == b.fRtsflow && a.fDsrSensitivity == b.fDsrSensitivity && a.XonChar == b.XonChar &&
           a.XoffChar == b.XoffChar && a.XonLim == b.XonLim && a.XoffLim == b.XoffLim && a.PeChar == b.PeChar &&
           a.EofChar == b.EofChar && a.EvtChar == b.EvtChar && a.TxDelay == b.TxDelay;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    DCB first;
    std::memset(&first, 0xA5, sizeof first);
    int16_t result = BuildCommDCB(text.c_str(), &first);
    DCB second;
    std::memset(&second, 0x5A, sizeof second);
    int16_t again = BuildCommDCB(text.c_str(), &second);
    if ((result < 0) != (again < 0)) __builtin_trap();  // the same text, another answer
    if (result < 0) return 0;
    if (!SameSettings(first, second)) __builtin_trap();  // a field left as it was, or a guess
    if (first.ByteSize < 5 || first.ByteSize > 8) __builtin_trap();
    if (first.Parity > SPACEPARITY || first.StopBits > TWOSTOPBITS || first.BaudRate == 0) __builtin_trap();
    return 0;
}
