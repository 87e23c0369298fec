#include "host/asking.h"

#include <algorithm>
#include <utility>

namespace kv::host {

void AskPairing::Decided(std::vector<CaptureRow>* rows, CaptureRow row) {
    rows->push_back(std::move(row));
    waiting_ = false;
    ++decided_;
}

void AskPairing::Close(uint64_t now, std::vector<CaptureRow>* rows) {
    // The pace of a query ends when the next one is due.
    if (!waiting_ || now < due_) return;
    CaptureRow row;
    row.line.ms = sentMs_;
    row.note = kNoAnswerNote;
    row.lineless = true;
    Decided(rows, std::move(row));
}

void AskPairing::Sort(std::vector<Capture::Line>* lines, const std::string& note, std::vector<CaptureRow>* rows) {
    for (Capture::Line& line : *lines) {
        Close(line.ms, rows);
        if (Done()) break;
        if (waiting_) {
            Decided(rows, {std::move(line), "", false});
        } else {
            rows->push_back({std::move(line), note.empty() ? kUnaskedNote : note, false});
        }
    }
    lines->clear();
}

bool AskPairing::Due(uint64_t now, std::vector<CaptureRow>* rows) {
    Close(now, rows);
    if (Done() || now < due_) return false;
    // The query due now takes the moment it goes: its pace runs to the next slot after it.
    due_ = pace_.Next(now + 1);
    return true;
}

void AskPairing::Sent(uint64_t now) {
    waiting_ = true;
    sentMs_ = now;
}

void AskPairing::NotSent(uint64_t now, std::vector<CaptureRow>* rows) {
    CaptureRow row;
    row.line.ms = now;
    row.note = kNotSentNote;
    row.lineless = true;
    Decided(rows, std::move(row));
}

uint32_t AskPairing::WaitAtMost(uint64_t now, uint32_t bound) const {
    if (Done()) return bound;
    return static_cast<uint32_t>(std::min<uint64_t>(bound, due_ > now ? due_ - now : 0));
}

}  // namespace kv::host
