/*
 * Moves log rows from memory to the database, with a spool as the detour while the database is
 * away. Add collects rows, and Flush commits them straight to the backend or, when it is away or
 * older rows still wait, puts them behind those in the spool. TryBack reconnects and SendSpool
 * drains the spool; Tick and Finish drive both. Calls share the due times nextTry_ and nextSpool_,
 * so `now` must not run backwards. A refusal or a spool failure sets stopped_, after which Add,
 * Tick and Finish return false.
 */
#include "cli/store/driver.h"

#include <algorithm>

namespace kv::cli::store {

Driver::Driver(std::unique_ptr<Backend> backend, std::unique_ptr<Spool> spool, DriverSetup setup, Notes notes)
    : backend_(std::move(backend)), spool_(std::move(spool)), setup_(std::move(setup)), notes_(std::move(notes)) {}

Result Driver::Start(uint64_t now) {
    if (spool_->Others() != 0)
        notes_("the spool " + spool_->Path() + " also holds " + std::to_string(spool_->Others()) +
               " rows of another database, table or columns: they stay there for their own log");
    Result result = backend_->Prepare(setup_.table, setup_.columns);
    if (result.outcome == Outcome::Refused) {
        Stop(result.why);
        return result;
    }
    if (result.outcome == Outcome::Unreachable) {
        Away(now, result.why);
        return result;
    }
    connected_ = true;
    if (spool_->Count() != 0) {
        // Rows an earlier run of this log left: they go out first, and the note says when they are in.
        notes_("the spool " + spool_->Path() + " holds " + std::to_string(spool_->Count()) + " rows for " +
               Describe() + " that an earlier run left: they are sent first");
        // Set without a call to Away, so that SendSpool gives its closing note once these rows are
        // stored.
        awayTold_ = true;
        // The first batch of them before the log's first row; the rest at the log's ticks.
        if (!SendSpool(now)) return {Outcome::Refused, why_};
    }
    return result;
}

// The result is false in each case, so that a caller can record the reason and give up in one
// return.
bool Driver::Stop(const std::string& why) {
    stopped_ = true;
    why_ = why;
    return false;
}

// Each failure sets the next try by the current wait, then doubles it: failing at 5000 gives a try
// at 6000, failing there one at 8000, up to 30 s apart. Further failures before the spool is sent
// give no new note and keep caughtUp_ counting.
void Driver::Away(uint64_t now, const std::string& why) {
    connected_ = false;
    nextTry_ = now + retryMs_;
    retryMs_ = std::min(retryMs_ * 2, kLongestRetryMs);
    if (awayTold_) return;
    awayTold_ = true;
    caughtUp_ = 0;
    notes_(why + ": the rows go to the spool " + spool_->Path() + " until " + Describe() + " is back");
}

bool Driver::Add(uint64_t now, std::vector<Value> values) {
    if (stopped_) return false;
    if (pending_.empty()) firstPending_ = now;
    pending_.push_back({++seq_, std::move(values)});
    if (now - firstPending_ >= kBatchMs) return Flush(now);
    return true;
}

bool Driver::Tick(uint64_t now) {
    if (stopped_) return false;
    if (!pending_.empty() && now - firstPending_ >= kBatchMs) return Flush(now);
    // TryBack is also true when the database is still away; SendSpool then does nothing, as
    // connected_ is false.
    if (!connected_ && now >= nextTry_ && spool_->Count() != 0) return TryBack(now) && SendSpool(now);
    if (connected_ && spool_->Count() != 0 && now >= nextSpool_) return SendSpool(now);
    return true;
}

// With a row pending since 100 and now at 130, the wait is at most 70 ms; a due time already past
// gives 0 rather than wrapping below zero.
uint64_t Driver::WaitAtMost(uint64_t now, uint64_t bound) const {
    auto until = [now](uint64_t due) { return due > now ? due - now : 0; };
    if (!pending_.empty()) bound = std::min(bound, until(firstPending_ + kBatchMs));
    if (spool_->Count() != 0) bound = std::min(bound, until(connected_ ? nextSpool_ : nextTry_));
    return bound;
}

bool Driver::ToSpool() {
    std::string why;
    if (!spool_->Add(setup_.key, pending_, &why))
        return Stop(why + "; the " + std::to_string(pending_.size()) + " rows in hand are lost, the " +
                    std::to_string(spool_->Count()) + " rows it holds stay");
    pending_.clear();
    return true;
}

bool Driver::Flush(uint64_t now) {
    if (pending_.empty()) return true;
    // Straight to the database only while nothing waits in the spool: rows go out in their order.
    if (connected_ && spool_->Count() == 0) {
        Result result = backend_->Insert(setup_.key, pending_);
        if (result.outcome == Outcome::Ok) {
            pending_.clear();
            return true;
        }
        if (result.outcome == Outcome::Refused) {
            // The refused batch goes to the spool before the log stops; Why() then gives the
            // backend's reason.
            ToSpool();
            return Stop(result.why);
        }
        // Away moves nextTry_ past now, so the rows fall through to the spool below without a
        // second try in this call.
        Away(now, result.why);
    }
    if (!ToSpool()) return false;
    if (!connected_ && now >= nextTry_ && !TryBack(now)) return false;
    return !connected_ || SendSpool(now);
}

// True means that the log may go on, not that the database is back: connected_ tells that.
bool Driver::TryBack(uint64_t now) {
    Result result = backend_->Prepare(setup_.table, setup_.columns);
    if (result.outcome == Outcome::Refused) return Stop(result.why);
    if (result.outcome == Outcome::Unreachable) {
        Away(now, result.why);
        return true;
    }
    connected_ = true;
    retryMs_ = kFirstRetryMs;
    // Lets SendSpool run in the same call.
    nextSpool_ = now;
    return true;
}

bool Driver::SendSpool(uint64_t now) {
    if (!connected_ || spool_->Count() == 0 || now < nextSpool_) return true;
    std::vector<SpooledRow> rows;
    std::string why;
    if (!spool_->Oldest(kSpoolBatch, &rows, &why)) return Stop(why);
    // One transaction per run's rows: a spool may hold rows of earlier runs before this one's.
    std::size_t start = 0;
    // Three rows of one run followed by two of another make two Inserts, [0, 3) and [3, 5). Each
    // group leaves the spool before the next is sent, so a failure midway keeps just the unsent
    // ones.
    while (start < rows.size()) {
        std::size_t end = start;
        std::vector<Row> batch;
        for (; end < rows.size() && rows[end].key.station == rows[start].key.station &&
               rows[end].key.run == rows[start].key.run;
             ++end)
            batch.push_back(rows[end].row);
        Result result = backend_->Insert(rows[start].key, batch);
        if (result.outcome == Outcome::Refused) return Stop(result.why);
        if (result.outcome == Outcome::Unreachable) {
            Away(now, result.why);
            return true;
        }
        // Stored: a kill before the spool forgets them sends them again, and they land once.
        if (!spool_->Remove(rows[end - 1].id, &why)) return Stop(why);
        caughtUp_ += batch.size();
        start = end;
    }
    // Spaces the batches, so that new rows can be added between them: 2500 spooled rows take three
    // calls.
    nextSpool_ = now + kSpoolEveryMs;
    if (spool_->Count() == 0 && awayTold_) {
        awayTold_ = false;
        notes_(Describe() + " is back: the " + std::to_string(caughtUp_) + " rows of the spool are stored");
        caughtUp_ = 0;
    }
    return true;
}

bool Driver::Finish(uint64_t now) {
    if (stopped_) return false;
    // One last try, whatever the wait between tries says.
    nextTry_ = std::min(nextTry_, now);
    if (!pending_.empty()) {
        if (!Flush(now)) return false;
    } else if (!connected_ && spool_->Count() != 0 && !TryBack(now)) {
        return false;
    }
    while (connected_ && spool_->Count() != 0) {
        // Lifts the pause between batches. The loop ends when the spool is empty or Away clears
        // connected_; in the second case Finish is still true, and Spooled() tells what stays
        // behind.
        nextSpool_ = now;
        if (!SendSpool(now)) return false;
    }
    return true;
}

}  // namespace kv::cli::store
