#include "cli/logging.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include "cli/callnotes.h"
#include "cli/elapsed.h"
#include "cli/pace.h"
#include "cli/replug.h"
#include "cli/session.h"
#include "cli/store/sql.h"
#include "host/format.h"
#include "platform/user.h"

namespace kv::cli {

namespace {

// Waits a little at a time, so that a Ctrl-C during a long interval ends the wait soon.
constexpr uint64_t kIdleSliceMs = 50;

// The zone of local time as the header says it: "UTC+01:00".
std::string LocalZone(int64_t unixMs) {
    std::time_t t = static_cast<std::time_t>(unixMs / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    long offset = tm.tm_gmtoff / 60;
    char text[48];
    std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return text;
}

}  // namespace

bool LogFile::Write(std::string line) {
    if (out_ == nullptr) return true;
    line += "\r\n";  // RFC 4180 ends records with CR LF
    std::size_t written = std::fwrite(line.data(), 1, line.size(), out_);
    if (written == line.size() && std::fflush(out_) == 0) return true;
    error_ = errno;
    return false;
}

bool LogFile::Header(const std::vector<std::string>& columns) {
    std::string line = LogHeader(columns, clock_);
    if (window_ != nullptr) window_->Header(line);
    return Write(std::move(line));
}

std::string LogFile::Time(uint64_t ms) const {
    return IsoTime(clock_.startUnixMs + static_cast<int64_t>(ms), clock_.local);
}

bool LogFile::Row(uint64_t ms, const std::vector<std::string>& fields) {
    std::string line = Time(ms) + "," + std::to_string(ms);
    for (const std::string& field : fields) line += "," + field;
    if (window_ != nullptr) window_->Row(line);
    return Write(std::move(line));
}

bool LogFile::Row(uint64_t ms, const std::vector<kv::host::Value>& values) {
    std::vector<std::string> fields;
    for (const kv::host::Value& value : values) fields.push_back(kv::host::CsvValue(value));
    return Row(ms, fields, values);
}

bool LogFile::Row(uint64_t ms, const std::vector<std::string>& fields, const std::vector<kv::host::Value>& values) {
    if (!Row(ms, fields)) return false;
    if (store_ != nullptr && !store_->Row(ms, values)) {
        error_ = 0;
        return false;
    }
    return true;
}

bool LogFile::Columns(uint64_t now, const std::vector<std::string>& columns, const std::vector<bool>& numbers) {
    if (store_ == nullptr || store_->Columns(now, columns, numbers)) return true;
    error_ = 0;
    return false;
}

std::vector<std::string> LogColumns(const kv::cli::Sheet& sheet, const std::vector<std::size_t>& cells,
                                    const std::map<std::string, std::string>& names) {
    std::vector<std::string> columns;
    for (std::size_t i : cells) {
        const std::string& ref = sheet.Cells()[i].ref;
        auto named = names.find(ref);
        std::string column = ref;
        int row = 0, col = 0;
        if (named != names.end()) {
            column = named->second;
        } else if (kv::cli::RefPosition(ref, &row, &col) && col > 0) {
            // The reference of the cell to the left: the column letters of col - 1 (0-based).
            std::string letters;
            for (int c = col; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
            const kv::cli::SheetCell* left = sheet.Find(letters + std::to_string(row + 1));
            if (left != nullptr && !left->formula && left->constant.kind == kv::host::Value::Kind::Str &&
                !left->constant.str.empty())
                column = left->constant.str;
        }
        columns.push_back(column);
    }
    return columns;
}

std::vector<std::size_t> LogSources(const kv::cli::Sheet& sheet, const std::vector<std::string>& named) {
    return sheet.Precedents(named, IsOpenModeCell);
}

std::string LogHeader(const std::vector<std::string>& columns, const LogClock& clock) {
    std::string line = clock.local ? "time (local " + LocalZone(clock.startUnixMs) + "),ms" : "time (UTC),ms";
    for (const std::string& column : columns) line += "," + kv::host::CsvField(column);
    return line;
}

int64_t UnixNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string IsoTime(int64_t unixMs, bool local) {
    // No zone letter or offset: spreadsheets read "2026-12-22T04:19:15.508" as a date and time, but
    // take the same with a trailing "Z" for a text. The header says which time it is.
    return store::DateTimeText(unixMs, local, 'T');
}

LogResult RunLog(const kv::cli::Sheet& sheet, kv::host::Host& host, Reporter& reporter, const LogPlan& plan) {
    Elapsed elapsed;
    kv::cli::Calculation calculation(sheet, host);
    CallNotes callNotes;
    // Each cell is a step that a signal interrupts at once; between passes a signal ends the log.
    ReportedSteps steps(host, reporter, callNotes);
    const auto& report = steps.report;
    const auto& stop = steps.stop;
    Replug replug(sheet, host, reporter);
    if (!replug.FirstPass(calculation, report, stop)) return {LogEnd::PassInterrupted};

    LogResult result;
    LogFile log(plan.out, plan.clock, plan.window, plan.store);
    auto row = [&](uint64_t ms) {
        std::vector<kv::host::Value> values;
        bool allErrors = !plan.cells.empty();
        for (std::size_t i : plan.cells) {
            values.push_back(host.GetCell(sheet.Cells()[i].ref));
            allErrors = allErrors && values.back().kind == kv::host::Value::Kind::Err;
        }
        result.lastRowAllErrors = allErrors;
        return log.Row(ms, values);
    };
    if ((plan.header && !log.Header(plan.columns)) || !row(0)) return {LogEnd::WriteFailed, log.Error()};
    replug.AfterPass();
    std::vector<std::string> planRefs;
    for (std::size_t i : plan.sources) planRefs.push_back(sheet.Cells()[i].ref);
    for (std::size_t i : plan.cells) planRefs.push_back(sheet.Cells()[i].ref);

    Pace pace(plan.everyMs);  // row 0 was the first calculation's
    for (uint64_t rows = 1; plan.count == 0 || rows < plan.count; ++rows) {
        uint64_t now = elapsed.Now();
        uint64_t due = pace.Next(now);
        while (!Interrupted() && (now = elapsed.Now()) < due) {
            uint32_t slice = static_cast<uint32_t>(std::min(due - now, kIdleSliceMs));
            if (plan.store != nullptr) {
                if (!plan.store->Tick(now)) return {LogEnd::WriteFailed, 0};
                slice = std::max<uint32_t>(1, plan.store->WaitAtMost(now, slice));
            }
            kv::CurrentClock().Idle(slice * 1000);
        }
        if (Interrupted()) return {LogEnd::Interrupted, 0, result.lastRowAllErrors};
        // The row's time is the reading that ended the wait: the pass begins there.
        uint64_t passStart = now;
        // A device that came back: its OpenMode cell and everything that depends on it join the pass.
        // Cells that depend on a port still away wait for it: they are not called with a ComID that
        // names no port.
        std::vector<std::string> back;
        if (!replug.TryAgain(calculation, report, stop, &back)) return {LogEnd::PassInterrupted};
        std::vector<std::string> refs = planRefs;
        refs.insert(refs.end(), back.begin(), back.end());
        std::vector<std::size_t> cells = sheet.Dependents(refs);
        std::set<std::size_t> skip = replug.Waiting();
        for (const std::string& ref : back) skip.insert(static_cast<std::size_t>(sheet.Find(ref) - sheet.Cells().data()));
        std::erase_if(cells, [&skip](std::size_t i) { return skip.count(i) != 0; });
        if (!calculation.Run(cells, report, stop)) return {LogEnd::PassInterrupted};
        if (!row(passStart)) return {LogEnd::WriteFailed, log.Error()};
        replug.AfterPass();
        if (Interrupted()) return {LogEnd::Interrupted, 0, result.lastRowAllErrors};
    }
    result.end = LogEnd::Done;
    return result;
}

}  // namespace kv::cli
