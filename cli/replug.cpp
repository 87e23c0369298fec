#include "cli/replug.h"

#include <strings.h>

#include <algorithm>

#include "host/plugging.h"
#include "platform/comm.h"

namespace kv::cli {

namespace {

using kv::cli::Expr;
using kv::host::PortState;
using kv::host::Value;

// The mode text of an OpenMode cell when it is written in the formula, held by the cell it refers
// to or joined from those; empty when it is made by a nested call (which is not calculated again just
// to look).
std::string ModeText(const Expr& expr, const kv::host::Host& host) {
    if (expr.args.size() != 1) return "";
    Value value = kv::cli::ValueWithoutCalls(expr.args[0], host).value_or(Value());
    return value.kind == Value::Kind::Str ? value.str : "";
}

// "A2 waits" or "A2, A3 wait": the cells that wait for a port.
std::string WaitText(const std::vector<std::string>& refs) {
    std::string list;
    for (const std::string& ref : refs) list += (list.empty() ? "" : ", ") + ref;
    return list + (refs.size() == 1 ? " waits" : " wait");
}

}  // namespace

bool IsOpenModeCell(const kv::cli::SheetCell& cell) {
    return cell.formula && cell.expr.kind == Expr::Kind::Call && strcasecmp(cell.expr.name.c_str(), "OpenMode") == 0;
}

int16_t Replug::OpenComId(const Value& value) {
    if (value.kind == Value::Kind::Int && value.integer >= 0) return value.integer;
    return -1;
}

Replug::Replug(const kv::cli::Sheet& sheet, kv::host::Host& host, Reporter& reporter)
    : sheet_(sheet), host_(host), reporter_(reporter) {}

bool Replug::FirstPass(kv::cli::Calculation& calculation, const kv::cli::Calculation::CellReport& report,
                       const kv::cli::Calculation::Stop& stop) {
    calculation.LoadConstants();
    std::set<std::size_t> waiting;
    for (std::size_t i : sheet_.Order()) {
        // A cell that waits for a port is not called with a ComID that names none: no box per pass.
        if (waiting.count(i) != 0) continue;
        if (!calculation.Run({i}, report, stop)) return false;
        if (!IsOpenModeCell(sheet_.Cells()[i])) continue;
        Follow(i);
        if (!watched_.empty() && watched_.back().index == i && watched_.back().away) waiting = Waiting();
    }
    return true;
}

void Replug::Follow(std::size_t index) {
    const kv::cli::SheetCell& cell = sheet_.Cells()[index];
    std::string mode = ModeText(cell.expr, host_);
    std::string device = kv::host::ModeDevice(mode);
    std::string target = kv::host::UnpluggableDevice(mode);
    int16_t comId = OpenComId(host_.GetCell(cell.ref));
    bool network = !target.empty() && !kv::comm::NetworkKind(target).empty();
    if (comId >= 0) {
        if (!target.empty()) watched_.push_back({cell.ref, index, device, target, network, comId, false, true});
        return;
    }
    if (!kv::host::DeviceIsAway(mode)) return;  // refused for good: the driver's reason said why
    watched_.push_back({cell.ref, index, device, target, network, -1, true, false});
    std::vector<std::string> waiting = SetWaiting(cell.ref);
    // A path that is there already is held by another program (or a server busy): it must be free.
    std::string when = network                            ? " to take a connection (it tries at each pass)"
                       : kv::host::DeviceIsBack(target) ? " to be free"
                                                          : " to appear";
    reporter_.Advise(cell.ref + " waits for " + target + when +
                     (waiting.empty() ? "" : "; until then " + WaitText(waiting)));
}

std::vector<std::string> Replug::SetWaiting(const std::string& ref) {
    std::vector<std::string> waiting;
    for (std::size_t i : sheet_.Dependents({ref})) {
        const std::string& dependent = sheet_.Cells()[i].ref;
        host_.SetCell(dependent, Value::Error(xlerrNA));
        if (dependent != ref) waiting.push_back(dependent);
    }
    return waiting;
}

void Replug::AfterPass() {
    std::vector<int16_t> open = kv::comm::OpenPorts();
    for (Watched& w : watched_) {
        if (w.away || w.comId < 0) continue;
        // The sheet closed the port itself: it is no longer the host's to watch. Asked of the table,
        // not of the port, as the driver notes every call on a ComID that is not open.
        if (std::find(open.begin(), open.end(), w.comId) == open.end()) {
            w.comId = -1;
            continue;
        }
        PortState state = kv::host::CheckPort(w.comId);
        if (state == PortState::Closed) {
            w.comId = -1;
            continue;
        }
        if (state != PortState::HungUp) continue;
        host_.Call("CloseCom", {Value::Integer(w.comId)});
        std::vector<std::string> waiting = SetWaiting(w.ref);
        std::string when = w.network ? " tries to connect to " + w.target + " again at each pass"
                                     : " opens it again when " + w.target + " is back";
        reporter_.Advise(kv::comm::Note{w.device, w.comId,
                                        "hung up: closed it; " + w.ref + when +
                                            (waiting.empty() ? "" : "; until then " + WaitText(waiting) + " for it")});
        w.comId = -1;
        w.away = true;
    }
}

bool Replug::TryAgain(kv::cli::Calculation& calculation, const kv::cli::Calculation::CellReport& report,
                      const kv::cli::Calculation::Stop& stop, std::vector<std::string>* back) {
    for (Watched& w : watched_) {
        // A path is worth a try once it leads to something again. A network port is tried by the
        // OpenMode cell itself: a trial connection first would make two in a row, and a server that
        // serves one client at a time (ser2net) may still be busy with the first when the second comes.
        if (!w.away || (!w.network && !kv::host::DeviceIsBack(w.target))) continue;
        // A try that fails says nothing: the note said that the cells wait, and a box per pass would
        // only repeat it (and stop a log that someone must watch).
        reporter_.Hold(true);
        bool done = calculation.Run({w.index}, report, stop);
        reporter_.Hold(false);
        if (!done) return false;
        int16_t comId = OpenComId(host_.GetCell(w.ref));
        if (comId < 0) {
            host_.SetCell(w.ref, Value::Error(xlerrNA));
            // Not yet: the next pass tries again. Even a refusal that would stand at a first open (a
            // device just plugged in may be refused to the user until udev has set its group).
            continue;
        }
        w.comId = comId;
        w.away = false;
        back->push_back(w.ref);
        reporter_.Advise(kv::comm::Note{w.device, comId,
                                        w.opened ? w.target + " is back: " + w.ref + " opened it again"
                                                 : w.target + " is there: " + w.ref + " opened it"});
        w.opened = true;
    }
    return true;
}

bool Replug::Awaits(const std::string& ref) const {
    for (const Watched& w : watched_)
        if (w.ref == ref) return w.away;
    return false;
}

std::set<std::size_t> Replug::Waiting() const {
    std::set<std::size_t> waiting;
    for (const Watched& w : watched_)
        if (w.away)
            for (std::size_t i : sheet_.Dependents({w.ref})) waiting.insert(i);
    return waiting;
}

}  // namespace kv::cli
