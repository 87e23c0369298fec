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

// The mode text of an OpenMode cell when it is written in the formula or held by the cell it refers
// to; empty when it is made by a nested call (which is not calculated again just to look).
std::string ModeText(const Expr& expr, const kv::host::Host& host) {
    if (expr.args.size() != 1) return "";
    const Expr& arg = expr.args[0];
    Value value;
    if (arg.kind == Expr::Kind::Constant) value = arg.value;
    else if (arg.kind == Expr::Kind::Ref) value = host.GetCell(arg.ref);
    return value.kind == Value::Kind::Str ? value.str : "";
}

int16_t OpenComId(const Value& value) {
    if (value.kind == Value::Kind::Int && value.integer >= 0) return value.integer;
    return -1;
}

}  // namespace

bool IsOpenModeCell(const kv::cli::SheetCell& cell) {
    return cell.formula && cell.expr.kind == Expr::Kind::Call && strcasecmp(cell.expr.name.c_str(), "OpenMode") == 0;
}

Replug::Replug(const kv::cli::Sheet& sheet, kv::host::Host& host, Reporter& reporter)
    : sheet_(sheet), host_(host), reporter_(reporter) {
    for (std::size_t i = 0; i < sheet.Cells().size(); ++i) {
        const kv::cli::SheetCell& cell = sheet.Cells()[i];
        if (!IsOpenModeCell(cell)) continue;
        std::string mode = ModeText(cell.expr, host);
        std::string target = kv::host::UnpluggableDevice(mode);
        int16_t comId = OpenComId(host.GetCell(cell.ref));
        if (!target.empty() && comId >= 0)
            watched_.push_back({cell.ref, i, mode.substr(0, mode.find(':')), target,
                                !kv::comm::NetworkKind(target).empty(), comId, false});
    }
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
        std::string waiting;
        std::size_t count = 0;
        for (std::size_t i : sheet_.Dependents({w.ref})) {
            const std::string& ref = sheet_.Cells()[i].ref;
            host_.SetCell(ref, Value::Error(xlerrNA));
            if (ref == w.ref) continue;
            waiting += (waiting.empty() ? "" : ", ") + ref;
            ++count;
        }
        std::string when = w.network ? " tries to connect to " + w.target + " again at each pass"
                                     : " opens it again when " + w.target + " is back";
        reporter_.Advise(kv::comm::Note{w.device, w.comId,
                                        "hung up: closed it; " + w.ref + when +
                                            (count == 0 ? "" : "; until then " + waiting + (count == 1 ? " waits" : " wait") + " for it")});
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
            continue;  // not yet: the next pass tries again
        }
        w.comId = comId;
        w.away = false;
        back->push_back(w.ref);
        reporter_.Advise(kv::comm::Note{w.device, comId, w.target + " is back: " + w.ref + " opened it again"});
    }
    return true;
}

std::set<std::size_t> Replug::Waiting() const {
    std::set<std::size_t> waiting;
    for (const Watched& w : watched_)
        if (w.away)
            for (std::size_t i : sheet_.Dependents({w.ref})) waiting.insert(i);
    return waiting;
}

}  // namespace kv::cli
