#include "host/cli/replug.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/comm.h"
#include "platform/comm/backend.h"

namespace kv::cli {

namespace {

using kv::host::Expr;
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

// The path a mode text opens: its device part, through the host's mappings; empty for a built-in
// device, which cannot go away.
std::string DevicePath(const std::string& mode) {
    std::string device = kv::comm::ResolveDevice(mode.substr(0, mode.find(':')));
    return device.find('/') != std::string::npos ? device : "";
}

int16_t OpenComId(const Value& value) {
    if (value.kind == Value::Kind::Int && value.integer >= 0) return value.integer;
    return -1;
}

}  // namespace

Replug::Replug(const kv::host::Sheet& sheet, kv::host::Host& host, Reporter& reporter)
    : host_(host), reporter_(reporter) {
    for (const kv::host::SheetCell& cell : sheet.Cells()) {
        if (!cell.formula || cell.expr.kind != Expr::Kind::Call || strcasecmp(cell.expr.name.c_str(), "OpenMode") != 0)
            continue;
        std::string mode = ModeText(cell.expr, host);
        std::string path = DevicePath(mode);
        int16_t comId = OpenComId(host.GetCell(cell.ref));
        if (!path.empty() && comId >= 0) watched_.push_back({cell.ref, mode.substr(0, mode.find(':')), path, comId, false});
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
        int16_t errors = GetCommError(w.comId, nullptr);
        if (errors == -1) {
            w.comId = -1;
            continue;
        }
        if ((static_cast<uint16_t>(errors) & CE_IOE) == 0) continue;
        host_.Call("CloseCom", {Value::Integer(w.comId)});
        host_.SetCell(w.ref, Value::Error(xlerrNA));
        reporter_.Advise(kv::comm::Note{w.device, w.comId,
                                        "hung up: closed it; " + w.ref + " opens it again when " + w.path + " is back"});
        w.comId = -1;
        w.away = true;
    }
}

std::vector<std::string> Replug::Returned() {
    std::vector<std::string> back;
    for (const Watched& w : watched_) {
        struct stat node {};
        if (w.away && stat(w.path.c_str(), &node) == 0) back.push_back(w.ref);
    }
    return back;
}

void Replug::Reopened(const std::vector<std::string>& refs) {
    for (Watched& w : watched_) {
        if (!w.away || std::find(refs.begin(), refs.end(), w.ref) == refs.end()) continue;
        int16_t comId = OpenComId(host_.GetCell(w.ref));
        if (comId < 0) continue;  // not yet: the next pass tries again
        w.comId = comId;
        w.away = false;
        reporter_.Advise(kv::comm::Note{w.device, comId, w.path + " is back: " + w.ref + " opened it again"});
    }
}

}  // namespace kv::cli
