// An asking capture (--capture --ask TEXT --every MS): the capture sends its one port a query at a
// steady pace and records the line that follows each query as its answer, with its time, paired as
// host/asking.h pairs them (the Calc recorder's asking mode pairs with the same record).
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
#include "host/asking.h"
#include "host/capture.h"
#include "host/host.h"

namespace kv::cli {

struct AskPlan {
    std::string query;  // as a sheet writes it for SendCom, escapes and all
    uint32_t everyMs = 1000;
};

using kv::host::CaptureRow;

// Why --ask does not go with the other options, or empty when it does (or is not given).
std::string AskOptionsProblem(const Options& options);

class Asker {
public:
    // `ref`: the OpenMode cell whose port is asked. `count`: the queries whose rows end the capture
    // (0: none does).
    Asker(kv::host::Host& host, std::string ref, AskPlan plan, uint64_t count);

    // The lines that a poll brought from the asked port, each made a row (AskPairing::Sort).
    void Sort(std::vector<kv::host::Capture::Line>* lines, const std::string& note, std::vector<CaptureRow>* rows) {
        pairing_.Sort(lines, note, rows);
    }
    // At `now` (the capture's milliseconds): a query whose pace ran out gets its "no answer" row, and
    // the next query goes when it is due. While the port is not open (its device has not come yet)
    // a query that is due is not sent, and gives no row.
    void Tick(uint64_t now, bool portOpen, std::vector<CaptureRow>* rows);
    // How long a caller with nothing to read may wait at `now` before Tick has work: at most `bound`.
    uint32_t WaitAtMost(uint64_t now, uint32_t bound) const { return pairing_.WaitAtMost(now, bound); }
    // The count of queries has its rows.
    bool Done() const { return pairing_.Done(); }

private:
    kv::host::Host& host_;
    std::string ref_;
    std::string query_;
    kv::host::AskPairing pairing_;
};

}  // namespace kv::cli
