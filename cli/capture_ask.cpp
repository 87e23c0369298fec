#include "cli/capture_ask.h"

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
    : host_(host), ref_(std::move(ref)), query_(std::move(plan.query)), pairing_(plan.everyMs, count) {}

void Asker::Tick(uint64_t now, bool portOpen, std::vector<CaptureRow>* rows) {
    if (!pairing_.Due(now, rows) || !portOpen) return;
    // A signal during the send ends the process as during a cell's call; one that came before it
    // sends nothing, and the capture ends at its next look.
    if (!signals::Begin(ref_ + "'s query (SendCom)")) return;
    kv::host::Value sent =
        host_.Call("SendCom", {kv::host::Arg::Ref(ref_), kv::host::Value::Text(query_)});
    signals::End();
    if (sent.kind == kv::host::Value::Kind::Err) pairing_.NotSent(now, rows);
    else pairing_.Sent(now);
}

}  // namespace kv::cli
