// An asking capture (--capture --ask TEXT --every MS): the capture sends its one port a query at a
// steady pace (pace.h) and records the line that follows each query as its answer, with its time.
// Each query gives one row: its answer, or a row noted "no answer" when no line came before the next
// query was due; a line that no query asked for is a row of its own, noted "unasked".
//
// The query goes out through the add-in's SendCom, called by the host as a sheet's cell would call
// it: the add-in's escapes ("\r", "\x1B") mean what they mean in a sheet, decoded by the add-in
// itself, and the send waits for room in the transmit queue within the port's timeout as SendCom
// does, with its box when it cannot. The capture goes on reading the receive queue itself
// (host/capture.h), so no line is read twice or lost between the queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/pace.h"
#include "host/capture.h"
#include "host/host.h"

namespace kv::cli {

struct AskPlan {
    std::string query;  // as a sheet writes it for SendCom, escapes and all
    uint32_t everyMs = 1000;
};

// The notes of an asking capture's rows that are not a query's answer.
inline constexpr const char* kNoAnswerNote = "no answer";
inline constexpr const char* kUnaskedNote = "unasked";
inline constexpr const char* kNotSentNote = "not sent";  // SendCom failed: its box said why

// A row of a capture: a line that a port sent, or a query's row with no line at all.
struct CaptureRow {
    kv::host::Capture::Line line;  // lineless: an empty text, and the time the query went
    std::string note;
    bool lineless = false;
};

// Why --ask does not go with the other options, or empty when it does (or is not given).
std::string AskOptionsProblem(const Options& options);

class Asker {
public:
    // `ref`: the OpenMode cell whose port is asked. `count`: the queries whose rows end the capture
    // (0: none does).
    Asker(kv::host::Host& host, std::string ref, AskPlan plan, uint64_t count);

    // The lines that a poll brought from the asked port, in their order, each made a row: the first
    // line after a query and within its pace is its answer (no note); any other is `note` (a line that
    // waited before the capture began), else "unasked". A query whose pace ran out before the line
    // came gets its "no answer" row first. Once the count is in hand, lines are left out.
    void Sort(std::vector<kv::host::Capture::Line>* lines, const std::string& note, std::vector<CaptureRow>* rows);
    // At `now` (the capture's milliseconds): a query whose pace ran out gets its "no answer" row, and
    // the next query goes when it is due. While the port is not open (its device has not come yet)
    // a query that is due is not sent, and gives no row.
    void Tick(uint64_t now, bool portOpen, std::vector<CaptureRow>* rows);
    // How long a caller with nothing to read may wait at `now` before Tick has work: at most `bound`.
    uint32_t WaitAtMost(uint64_t now, uint32_t bound) const;
    // The count of queries has its rows.
    bool Done() const { return count_ != 0 && decided_ >= count_; }

private:
    // A query still waiting for its answer at `now` whose pace ran out gets its row.
    void Close(uint64_t now, std::vector<CaptureRow>* rows);
    void Decided(std::vector<CaptureRow>* rows, CaptureRow row);

    kv::host::Host& host_;
    std::string ref_;
    std::string query_;
    Pace pace_;
    uint64_t count_;
    uint64_t decided_ = 0;  // queries that have their row
    uint64_t due_ = 0;      // when the next query goes: the first at the start
    bool waiting_ = false;  // the query sent last has no row yet
    uint64_t sentMs_ = 0;   // when it went
};

}  // namespace kv::cli
