// Asking a port and recording its answers: a query goes at a steady pace (pace.h), and the line that
// follows each query is its answer, with its time. Each query gives one row: its answer, or a row
// noted "no answer" when no line came before the next query was due; a line that no query asked for
// is a row of its own, noted "unasked". Both front ends pair with this one record: xlsheet's --capture
// --ask (cli/capture_ask) and, through its bridge, the Calc recorder. Sending is theirs: each sends
// through the add-in's SendCom as a sheet's cell would, and tells the pairing how it went.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/capture.h"
#include "host/pace.h"

namespace kv::host {

// The notes of an asking capture's rows that are not a query's answer.
inline constexpr const char* kNoAnswerNote = "no answer";
inline constexpr const char* kUnaskedNote = "unasked";
inline constexpr const char* kNotSentNote = "not sent";  // SendCom failed: its box said why

// A row of a capture: a line that a port sent, or a query's row with no line at all.
struct CaptureRow {
    Capture::Line line;  // lineless: an empty text, and the time the query went
    std::string note;
    bool lineless = false;
};

class AskPairing {
public:
    // `count`: the queries whose rows end the capture (0: none does).
    AskPairing(uint32_t everyMs, uint64_t count) : pace_(everyMs), count_(count) {}

    // The lines that came from the asked port, in their order, each made a row: the first line after
    // a query and within its pace is its answer (no note); any other is `note` (a line that waited
    // before the capture began), else "unasked". A query whose pace ran out before the line came gets
    // its "no answer" row first. Once the count is in hand, lines are left out.
    void Sort(std::vector<Capture::Line>* lines, const std::string& note, std::vector<CaptureRow>* rows);
    // At `now` (the capture's milliseconds): a query whose pace ran out gets its "no answer" row;
    // true when the next query is due, which the caller then sends (or, while its port is not open,
    // does not: such a query gives no row) and tells Sent or NotSent.
    bool Due(uint64_t now, std::vector<CaptureRow>* rows);
    void Sent(uint64_t now);
    // The send failed: the query's row, noted "not sent".
    void NotSent(uint64_t now, std::vector<CaptureRow>* rows);
    // How long a caller with nothing to read may wait at `now` before Due has work: at most `bound`.
    uint32_t WaitAtMost(uint64_t now, uint32_t bound) const;
    // The count of queries has its rows.
    bool Done() const { return count_ != 0 && decided_ >= count_; }

private:
    // A query still waiting for its answer at `now` whose pace ran out gets its row.
    void Close(uint64_t now, std::vector<CaptureRow>* rows);
    void Decided(std::vector<CaptureRow>* rows, CaptureRow row);

    Pace pace_;
    uint64_t count_;
    uint64_t decided_ = 0;  // queries that have their row
    uint64_t due_ = 0;      // when the next query goes: the first at the start
    bool waiting_ = false;  // the query sent last has no row yet
    uint64_t sentMs_ = 0;   // when it went
};

}  // namespace kv::host
