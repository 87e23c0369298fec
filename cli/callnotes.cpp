#include "cli/callnotes.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "cli/lint.h"
#include "cli/signals.h"
#include "platform/comm.h"

namespace kv::cli {

namespace {

using kv::cli::Expr;
using kv::host::Value;

bool Named(const Expr& expr, const char* name) {
    return expr.kind == Expr::Kind::Call && strcasecmp(expr.name.c_str(), name) == 0;
}

// The ComID the call's first argument gives, as the add-in reads it (a whole number); -1 for none.
int16_t FirstComId(const Expr& expr, const kv::host::Host& host) {
    if (expr.args.empty()) return -1;
    Value value = kv::cli::ValueWithoutCalls(expr.args[0], host).value_or(Value());
    if (value.kind == Value::Kind::Int) return value.integer;
    if (value.kind == Value::Kind::Num && value.num >= 0 && value.num < 32768 && std::floor(value.num) == value.num)
        return static_cast<int16_t>(value.num);
    return -1;
}

// The text of the call's file argument (the second), as the add-in reads it.
std::string FileName(const Expr& expr, const kv::host::Host& host) {
    if (expr.args.size() < 2) return "";
    Value value = kv::cli::ValueWithoutCalls(expr.args[1], host).value_or(Value());
    return value.kind == Value::Kind::Str ? value.str : "";
}

}  // namespace

void CallNotes::Before(const std::string& ref, const Expr& expr, const Value& value, const kv::host::Host& host,
                       Reporter& reporter) {
    if (!ref.empty() && !linted_.insert(ref).second) return;
    for (const std::string& warning : CalculatedWarnings(expr, value, ref.empty() ? "the formula" : ref, host))
        reporter.Advise((ref.empty() ? std::string() : ref + ": ") + warning);
}

void CallNotes::After(const std::string& ref, const Expr& expr, const Value& value, const kv::host::Host& host,
                    Reporter& reporter) {
    if (expr.kind != Expr::Kind::Call) return;
    if (Named(expr, "OpenMode")) {
        if (value.kind == Value::Kind::Int) closedBy_.erase(value.integer);
        return;
    }
    if (Named(expr, "ComTimeOut") || Named(expr, "SetEOLChar")) return;
    // The driver tells the system's reason for a file it refused; a relative name also needs the
    // folder it starts from, which is the host's to know.
    if ((Named(expr, "SendFromFile") || Named(expr, "ReadToFile")) && value.kind == Value::Kind::Err) {
        for (const std::string& box : reporter.CallBoxes()) {
            if (box.rfind("Cannot open file: ", 0) != 0) continue;
            std::string name = FileName(expr, host);
            std::error_code ec;
            std::filesystem::path here = std::filesystem::current_path(ec);
            if (!name.empty() && name[0] != '/' && !ec)
                reporter.Advise((ref.empty() ? std::string() : ref + ": ") + name + " is a relative name: it starts from " +
                                here.string() + ", the folder xlsheet runs in");
            break;
        }
    }
    int16_t comId = FirstComId(expr, host);
    if (comId < 0) return;
    if (Named(expr, "CloseCom")) {
        if (value.kind == Value::Kind::Int && value.integer == 0) closedBy_[comId] = ref.empty() ? "a console formula" : ref;
        return;
    }
    auto closed = closedBy_.find(comId);
    if (closed == closedBy_.end()) return;
    // Asked of the table, not of the port: the driver notes every call on a ComID that is not open.
    std::vector<int16_t> open = kv::comm::OpenPorts();
    if (std::find(open.begin(), open.end(), comId) != open.end()) return;
    reporter.Advise((ref.empty() ? std::string() : ref + ": ") + "port " + std::to_string(comId) + " was closed by " +
                    closed->second + " before this call; it is no port until an OpenMode opens it again");
}

ReportedSteps::ReportedSteps(const kv::host::Host& host, Reporter& reporter, CallNotes& notes)
    : report([&reporter, &host, &notes](const kv::cli::SheetCell& cell, const kv::host::Value& value) {
          signals::End();
          notes.Before(cell.ref, cell.expr, value, host, reporter);
          reporter.Cell(cell.ref, value, cell.content);
          notes.After(cell.ref, cell.expr, value, host, reporter);
      }),
      stop([](const kv::cli::SheetCell& next) { return !signals::Begin(next.ref); }) {}

}  // namespace kv::cli
