#include "cli/capture_ask.h"

#include <algorithm>
#include <utility>

#include "cli/signals.h"

namespace kv::cli {

namespace {

// The longest text SendCom takes, as every text of a cell.
constexpr std::size_t kLongestQuery = 255;

}  // namespace

std::string AskOptionsProblem(const Options& options) {
    if (!options.ask) return "";
    if (!options.capture) return "--ask needs --capture: the answers are lines the capture reads";
    if (!options.everyMs) return "--ask needs --every MS: the pace at which the query is sent";
    if (options.logCells.size() != 1) return "--ask queries one port: give --capture one OpenMode cell";
    if (options.ask->empty()) return "--ask needs a text to send";
    if (options.ask->size() > kLongestQuery)
        return "--ask: the query is " + std::to_string(options.ask->size()) +
               " characters long; SendCom sends a text of at most 255";
    return "";
}

Asker::Asker(kv::host::Host& host, std::string ref, AskPlan plan, uint64_t count)
    : host_(host), ref_(std::move(ref)), query_(std::move(plan.query)), pace_(plan.everyMs), count_(count) {}

void Asker::Decided(std::vector<CaptureRow>* rows, CaptureRow row) {
    rows->push_back(std::move(row));
    waiting_ = false;
    ++decided_;
}

void Asker::Close(uint64_t now, std::vector<CaptureRow>* rows) {
    // The pace of a query ends when the next one is due.
    if (!waiting_ || now < due_) return;
    CaptureRow row;
    row.line.ms = sentMs_;
    row.note = kNoAnswerNote;
    row.lineless = true;
    Decided(rows, std::move(row));
}

void Asker::Sort(std::vector<kv::host::Capture::Line>* lines, const std::string& note,
                 std::vector<CaptureRow>* rows) {
    for (kv::host::Capture::Line& line : *lines) {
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

void Asker::Tick(uint64_t now, bool portOpen, std::vector<CaptureRow>* rows) {
    Close(now, rows);
    if (Done() || now < due_) return;
    // The query just sent takes the moment it went: its pace runs to the next slot after it.
    due_ = pace_.Next(now + 1);
    if (!portOpen) return;
    // A signal during the send ends the process as during a cell's call; one that came before it
    // sends nothing, and the capture ends at its next look.
    if (!signals::Begin(ref_ + "'s query (SendCom)")) return;
    kv::host::Value sent =
        host_.Call("SendCom", {kv::host::Arg::Ref(ref_), kv::host::Value::Text(query_)});
    signals::End();
    if (sent.kind == kv::host::Value::Kind::Err) {
        CaptureRow row;
        row.line.ms = now;
        row.note = kNotSentNote;
        row.lineless = true;
        Decided(rows, std::move(row));
        return;
    }
    waiting_ = true;
    sentMs_ = now;
}

uint32_t Asker::WaitAtMost(uint64_t now, uint32_t bound) const {
    if (Done()) return bound;
    return static_cast<uint32_t>(std::min<uint64_t>(bound, due_ > now ? due_ - now : 0));
}

}  // namespace kv::cli
