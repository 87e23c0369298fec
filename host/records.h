// Host value records read into values, and argument records made from values for one call.
// Inside the host library; both front ends reach it through host.h.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "host/values.h"

namespace kv::host {

// What a record holds: a value, or a reference to a cell. `valid` is false for a type word the host
// does not know or a text record without a text.
struct Decoded {
    bool valid = false;
    Value value;
    std::optional<CellRef> ref;
};
// Reads a record; the type word's xlbitDLLFree flag is ignored. A text is copied.
Decoded Decode(const XLOPER& record);
// A record as the call log shows it: its value, a reference as "ref:A1", an unknown type as
// "type:0x1234", a text record without a text as "text:null".
Value Describe(const XLOPER& record);

// Argument records of one call and the counted-string buffers of their texts, all owned here and
// alive as long as this object. A record's address never changes once made.
class ArgRecords {
public:
    // false, with nothing added, for a text longer than 255 bytes.
    bool Add(const Value& value);
    void AddRef(CellRef ref);
    XLOPER* Record(std::size_t i) { return &records_[i]; }
    std::size_t Size() const { return records_.size(); }

private:
    std::deque<XLOPER> records_;
    std::vector<std::unique_ptr<unsigned char[]>> texts_;
};

}  // namespace kv::host
