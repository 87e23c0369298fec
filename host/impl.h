// The host's state, shared by its parts: the facade, the call-back handler and the call sequence.
// Inside the host library; both front ends reach it through host.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/ledger.h"
#include "host/module.h"
#include "host/records.h"
#include "host/registry.h"
#include "host/values.h"

namespace kv::host {

constexpr uint16_t kMainWindow = 0x2A17;

struct Host::Impl {
    Ledger ledger;
    Module module;
    Registry registry;
    std::map<std::pair<uint16_t, uint16_t>, Value> cells;  // by (row, column)
    std::vector<HostCall> calls;  // only while recordCalls
    bool recordCalls = false;
    uint64_t callCount = 0;  // call-backs since the host was made, for naming one in a report
    std::vector<Alert> alerts;
    std::vector<std::string> problems;  // what the ledger does not cover, for Report()
    std::function<void(uint16_t, const std::string&, const std::string&, uint16_t)> boxPresenter;
    std::function<void(const Alert&)> alertPresenter;

    // Answers one call-back of the add-in (callbacks.cpp).
    int16_t Answer(int16_t function, XLOPER* result, int16_t count, XLOPER** args);
    // Adds one call-back to `calls` (callbacks.cpp).
    void Record(int16_t function, const XLOPER* result, int16_t count, XLOPER** args);
    // The value of a cell; an empty one is Nil.
    Value Cell(CellRef ref) const;
    // Calls a registered function with its argument records, one pointer per record (call.cpp).
    Value Invoke(void* procedure, ArgRecords& args);
    // Takes the value of a record that a function or call-in returned: copied, a reference read from
    // its cell, then XLAUTOFREE with the record when its type word asks for it (call.cpp).
    Value TakeResult(XLOPER* returned);
};

}  // namespace kv::host
