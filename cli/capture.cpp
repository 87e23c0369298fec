#include "cli/capture.h"

#include "cli/callnotes.h"
#include "cli/capture_ask.h"
#include "cli/capture_directives.h"
#include "cli/capture_fields.h"
#include "cli/replug.h"
#include "cli/session.h"
#include "host/capture.h"
#include "host/format.h"
#include "platform/user.h"

namespace kv::cli {

namespace {

// The longest a poll that brought nothing waits for the ports before the next: the wait ends as soon
// as a port has bytes (so a line's time is its arrival), and this bound only keeps a signal, a count
// and the look for an awaited device (kTryEveryMs) answered within a tenth of a second.
constexpr uint32_t kPollWaitMs = 50;
// How often a port whose device has not come yet is looked for (a network port: connected to).
constexpr uint64_t kTryEveryMs = 500;

}  // namespace

LogResult RunCapture(const kv::cli::Sheet& sheet, kv::host::Host& host, Reporter& reporter, const CapturePlan& plan) {
    kv::cli::Calculation calculation(sheet, host);
    CallNotes callNotes;
    ReportedSteps steps(host, reporter, callNotes);
    // A device that is not there yet is waited for, as a log waits for it (replug.h).
    Replug replug(sheet, host, reporter);
    if (!replug.FirstPass(calculation, steps.report, steps.stop)) return {LogEnd::PassInterrupted};

    // The ports to read: the ComID each cell holds now. A cell that waits for its device joins when
    // it comes; one that opened none is told, and its column stays empty.
    std::vector<int16_t> comIds;
    std::vector<std::size_t> columnOf;
    std::vector<std::size_t> awaited;  // columns whose device has not come yet
    for (std::size_t c = 0; c < plan.cells.size(); ++c) {
        const std::string& ref = sheet.Cells()[plan.cells[c]].ref;
        kv::host::Value value = host.GetCell(ref);
        int16_t comId = Replug::OpenComId(value);
        if (comId >= 0) {
            comIds.push_back(comId);
            columnOf.push_back(c);
        } else if (replug.Awaits(ref)) {
            awaited.push_back(c);
        } else {
            reporter.Advise(ref + " opened no port (" + kv::host::Human(value) + "): its column stays empty");
        }
    }

    LogResult result;
    LogFile log(plan.out, plan.clock, plan.window, plan.store);
    // An asking capture counts its queries, not its rows (capture_ask.h).
    std::optional<Asker> asker;
    if (plan.ask) asker.emplace(host, sheet.Cells()[plan.cells[0]].ref, *plan.ask, plan.count);
    uint64_t rowLimit = asker ? 0 : plan.count;
    auto enough = [&](uint64_t written) {
        return asker ? asker->Done() : plan.count != 0 && written >= plan.count;
    };
    std::optional<FieldRows> fieldRows;
    if (plan.fields)
        fieldRows.emplace(*plan.fields, log, reporter, sheet.Cells()[plan.cells[0]].ref, plan.columns[0], plan.header,
                          rowLimit);
    else if (plan.header && !log.Header(plan.columns))
        return {LogEnd::WriteFailed, log.Error()};
    std::optional<DirectiveRows> directiveRows;
    if (plan.directives)
        directiveRows.emplace(log, reporter, sheet.Cells()[plan.cells[0]].ref,
                              kv::host::DirectiveClock{plan.clock.startUnixMs, true}, plan.count);
    if (comIds.empty() && awaited.empty()) {
        if (fieldRows && !fieldRows->Finish()) return {LogEnd::WriteFailed, log.Error()};
        result.lastRowAllErrors = true;
        return result;
    }
    kv::host::Capture capture(comIds);
    uint64_t nextTry = kTryEveryMs;
    // Looks for the devices still awaited; a port that opened is read from then on.
    auto tryAgain = [&]() {
        std::vector<std::string> back;
        if (!replug.TryAgain(calculation, steps.report, steps.stop, &back)) return false;
        for (const std::string& ref : back) {
            for (auto it = awaited.begin(); it != awaited.end(); ++it) {
                if (sheet.Cells()[plan.cells[*it]].ref != ref) continue;
                comIds.push_back(Replug::OpenComId(host.GetCell(ref)));
                capture.Add(comIds.back());
                columnOf.push_back(*it);
                awaited.erase(it);
                break;
            }
        }
        return true;
    };
    std::vector<kv::host::Capture::Line> lines;
    std::vector<CaptureRow> rows;
    uint64_t written = 0;
    std::vector<bool> told;
    // The lines in hand become rows, each with its note.
    auto sort = [&](const std::string& note) {
        if (asker) return asker->Sort(&lines, note, &rows);
        for (kv::host::Capture::Line& line : lines) rows.push_back({std::move(line), note, false});
        lines.clear();
    };
    auto write = [&]() {
        for (CaptureRow& row : rows) {
            if (rowLimit != 0 && written == rowLimit) break;
            const kv::host::Capture::Line& line = row.line;
            if (fieldRows) {
                if (!(row.lineless ? fieldRows->TakeLineless(line.ms, row.note) : fieldRows->Take(line, row.note)))
                    return false;
                written = fieldRows->Written();
                continue;
            }
            if (directiveRows) {
                if (!directiveRows->Take(line, comIds[line.port], row.note)) return false;
                written = directiveRows->Written();
                continue;
            }
            std::vector<kv::host::Value> values(plan.cells.size() + 1);
            std::size_t column = columnOf[line.port];
            if (!row.lineless) values[column] = kv::host::Value::Text(line.text);
            values.back() = kv::host::Value::Text(row.note);
            if (!log.Row(line.ms, values)) return false;
            reporter.Captured(sheet.Cells()[plan.cells[column]].ref, line.text, line.ms, row.note);
            ++written;
        }
        rows.clear();
        return true;
    };
    // The first poll, at once, reads what the ports held before the capture began: those lines waited.
    bool first = true;
    while (!Interrupted() && !enough(written)) {
        bool progress = capture.Poll(&lines);
        sort(first ? kWaitedNote : "");
        if (asker)
            asker->Tick(capture.Now(), !columnOf.empty() && capture.End(0) == kv::host::Capture::PortEnd::Open, &rows);
        if (!write()) return {LogEnd::WriteFailed, log.Error()};
        if (plan.store != nullptr && !plan.store->Tick(capture.Now())) return {LogEnd::WriteFailed, 0};
        first = false;
        reporter.DriverNotes();  // a port that hung up, as the driver says it
        told.resize(columnOf.size(), false);
        for (std::size_t p = 0; p < columnOf.size(); ++p) {
            if (capture.End(p) == kv::host::Capture::PortEnd::Open || told[p]) continue;
            told[p] = true;
            reporter.Advise(sheet.Cells()[plan.cells[columnOf[p]]].ref + "'s port " +
                            (capture.End(p) == kv::host::Capture::PortEnd::HungUp ? "hung up" : "was closed") +
                            ": its capture ends");
        }
        if (!awaited.empty() && capture.Now() >= nextTry) {
            if (!tryAgain()) return {LogEnd::PassInterrupted};
            nextTry = capture.Now() + kTryEveryMs;
        }
        if (!capture.AnyOpen() && awaited.empty()) break;
        if (!progress) {
            uint32_t wait = asker ? asker->WaitAtMost(capture.Now(), kPollWaitMs) : kPollWaitMs;
            if (plan.store != nullptr) wait = plan.store->WaitAtMost(capture.Now(), wait);
            capture.Wait(wait);
        }
    }
    // A line in hand when the capture ends is written, cut as it is; at a count, nothing more.
    if (!enough(written)) {
        capture.Finish(&lines);
        sort("");
        if (!write()) return {LogEnd::WriteFailed, log.Error()};
    }
    // Lines still waiting for the fields' header get it now.
    if (fieldRows) {
        if (!fieldRows->Finish()) return {LogEnd::WriteFailed, log.Error()};
        written = fieldRows->Written();
    }
    if (!capture.AnyOpen() && !enough(written)) {
        reporter.Advise("every port of the capture went away: the capture ends");
        result.lastRowAllErrors = true;
    }
    result.end = Interrupted() ? LogEnd::Interrupted : LogEnd::Done;
    return result;
}

}  // namespace kv::cli
