#include "host/cli/logging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "host/cli/elapsed.h"
#include "host/cli/format.h"
#include "host/cli/replug.h"
#include "host/cli/session.h"
#include "platform/user.h"

namespace kv::cli {

namespace {

// Waits a little at a time, so that a Ctrl-C during a long interval ends the wait soon.
constexpr uint64_t kIdleSliceMs = 50;

class CsvLog {
public:
    CsvLog(const kv::host::Sheet& sheet, kv::host::Host& host, const LogPlan& plan, int64_t startUnixMs)
        : sheet_(sheet), host_(host), plan_(plan), startUnixMs_(startUnixMs) {}

    bool Header() { return !plan_.header || Write(LogHeader(sheet_, plan_.cells)); }
    bool Row(uint64_t ms) {
        std::string line = IsoTime(startUnixMs_ + static_cast<int64_t>(ms)) + "," + std::to_string(ms);
        for (std::size_t i : plan_.cells) line += "," + CsvValue(host_.GetCell(sheet_.Cells()[i].ref));
        return Write(line);
    }

private:
    bool Write(std::string line) {
        line += "\r\n";  // RFC 4180 ends records with CR LF
        std::size_t written = std::fwrite(line.data(), 1, line.size(), plan_.out);
        // Each row reaches the file at once: a log read while it grows, or cut short, loses nothing.
        if (written == line.size() && std::fflush(plan_.out) == 0) return true;
        error_ = errno;
        return false;
    }

public:
    int Error() const { return error_; }

private:
    int error_ = 0;

    const kv::host::Sheet& sheet_;
    kv::host::Host& host_;
    const LogPlan& plan_;
    int64_t startUnixMs_;
};

}  // namespace

std::string LogHeader(const kv::host::Sheet& sheet, const std::vector<std::size_t>& cells) {
    std::string line = "time,ms";
    for (std::size_t i : cells) line += "," + sheet.Cells()[i].ref;
    return line;
}

std::string IsoTime(int64_t unixMs) {
    int64_t seconds = unixMs / 1000;
    int64_t millis = unixMs % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    char tail[8];
    // No zone letter: spreadsheets read "2026-12-22T04:19:15.508" as a date and time, but take the
    // same with a trailing "Z" for a text. The column is UTC all the same.
    std::snprintf(tail, sizeof tail, ".%03d", static_cast<int>(millis));
    return std::string(buffer, n) + tail;
}

LogResult RunLog(const kv::host::Sheet& sheet, kv::host::Host& host, Reporter& reporter, const LogPlan& plan) {
    int64_t startUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    Elapsed elapsed;
    kv::host::Calculation calculation(sheet, host);
    auto report = [&reporter](const kv::host::SheetCell& cell, const kv::host::Value& value) {
        signals::End();
        reporter.Cell(cell.ref, value, cell.content);
    };
    // Each cell is a step that a signal interrupts at once; between passes a signal ends the log.
    auto stop = [](const kv::host::SheetCell& next) { return !signals::Begin(next.ref); };
    if (!calculation.RunAll(report, stop)) return {LogEnd::PassInterrupted};

    CsvLog log(sheet, host, plan, startUnixMs);
    if (!log.Header() || !log.Row(0)) return {LogEnd::WriteFailed, log.Error()};
    Replug replug(sheet, host, reporter);
    replug.AfterPass();
    std::vector<std::string> planRefs;
    for (std::size_t i : plan.cells) planRefs.push_back(sheet.Cells()[i].ref);

    uint64_t slot = 0;  // the slot of the latest row; row k is due at k * everyMs
    for (uint64_t rows = 1; plan.count == 0 || rows < plan.count; ++rows) {
        // A pass that overran its interval gives up the slots it missed rather than running late
        // passes back to back.
        uint64_t now = elapsed.Now();
        slot = std::max(slot + 1, (now + plan.everyMs - 1) / plan.everyMs);
        uint64_t due = slot * plan.everyMs;
        while (!Interrupted() && (now = elapsed.Now()) < due)
            kv::CurrentClock().Idle(static_cast<uint32_t>(std::min(due - now, kIdleSliceMs) * 1000));
        if (Interrupted()) return {LogEnd::Interrupted};
        // The row's time is the reading that ended the wait: the pass begins there.
        uint64_t passStart = now;
        // A device that came back: its OpenMode cell and everything that depends on it join the pass.
        std::vector<std::string> back = replug.Returned();
        if (back.empty()) {
            if (!calculation.Run(plan.cells, report, stop)) return {LogEnd::PassInterrupted};
        } else {
            std::vector<std::string> refs = planRefs;
            refs.insert(refs.end(), back.begin(), back.end());
            if (!calculation.Run(sheet.Dependents(refs), report, stop)) return {LogEnd::PassInterrupted};
            replug.Reopened(back);
        }
        if (!log.Row(passStart)) return {LogEnd::WriteFailed, log.Error()};
        replug.AfterPass();
        if (Interrupted()) return {LogEnd::Interrupted};
    }
    return {LogEnd::Done};
}

}  // namespace kv::cli
