// The driver of a database log: it numbers the rows, commits them in batches at most 100 ms apart,
// and while the database cannot take them keeps them in the spool, in order, trying the database
// again less and less often, until it is back and the spool is sent. Time is the log's own (ms
// since its start), given with every call: the driver never reads a clock, so tests run it on
// times of their choosing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/store/backend.h"
#include "cli/store/spool.h"

namespace kv::cli::store {

// The longest a row waits before its batch is committed: a killed xlsheet loses at most this much.
inline constexpr uint64_t kBatchMs = 100;
// The first wait before the database is tried again after it went away, doubled at each failed
// try up to the longest.
inline constexpr uint64_t kFirstRetryMs = 1000;
inline constexpr uint64_t kLongestRetryMs = 30000;
// Rows sent from the spool in one transaction, and how soon the next such batch follows.
inline constexpr std::size_t kSpoolBatch = 1000;
inline constexpr uint64_t kSpoolEveryMs = 10;

struct DriverSetup {
    std::string table;
    std::vector<Column> columns;
    Key key;  // this run's station and run
};

class Driver {
public:
    using Notes = std::function<void(const std::string&)>;
    Driver(std::unique_ptr<Backend> backend, std::unique_ptr<Spool> spool, DriverSetup setup, Notes notes);

    // Before the first row: the table made or checked. Refused: the log must not start (why()
    // says why). Unreachable: the log starts, its rows go to the spool until the database is back
    // (and the table is checked then).
    Result Start(uint64_t now);
    // A row of the log, numbered from 1 as it comes. False once the log cannot go on (Why()).
    bool Add(uint64_t now, std::vector<Value> values);
    // Between rows: commits a batch that is due, tries the database again, sends the spool.
    bool Tick(uint64_t now);
    // How long the log may wait before the next Tick is due (at most `bound`).
    uint64_t WaitAtMost(uint64_t now, uint64_t bound) const;
    // The end of the log: the rows in hand committed, the database tried once more, the spool sent
    // while it takes rows. False when the log could not be finished (Why()).
    bool Finish(uint64_t now);

    // The rows of this log (and of earlier runs of it) still in the spool.
    uint64_t Spooled() const { return spool_->Count(); }
    const std::string& Why() const { return why_; }
    std::string Describe() const { return backend_->Describe(); }

private:
    bool Flush(uint64_t now);
    bool ToSpool();
    bool TryBack(uint64_t now);
    bool SendSpool(uint64_t now);
    void Away(uint64_t now, const std::string& why);
    bool Stop(const std::string& why);

    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Spool> spool_;
    DriverSetup setup_;
    Notes notes_;
    int64_t seq_ = 0;
    std::vector<Row> pending_;
    uint64_t firstPending_ = 0;  // when the oldest pending row came
    bool connected_ = false;     // the last Prepare gave Ok, and nothing was Unreachable since
    bool awayTold_ = false;      // the note that it went away was given, the one that it is back not yet
    uint64_t caughtUp_ = 0;      // rows sent from the spool since it went away
    uint64_t nextTry_ = 0;
    uint64_t retryMs_ = kFirstRetryMs;
    uint64_t nextSpool_ = 0;
    bool stopped_ = false;
    std::string why_;
};

}  // namespace kv::cli::store
