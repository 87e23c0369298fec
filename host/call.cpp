// Calling into the add-in: a registered function with its argument records, and taking the record
// it returns (the value copied first, then XLAUTOFREE once when the record asks for it).
#include <cstring>

#include "host/impl.h"

namespace kv::host {

Value Host::Impl::Invoke(void* procedure, ArgRecords& args) {
    // Every argument is an "R": a pointer to a record. The export is called through a pointer of
    // exactly its own type, one per arity.
    using R = XLOPER*;
    XLOPER* returned = nullptr;
    switch (args.Size()) {
        case 0: returned = AsFunction<R (*)()>(procedure)(); break;
        case 1: returned = AsFunction<R (*)(R)>(procedure)(args.Record(0)); break;
        case 2: returned = AsFunction<R (*)(R, R)>(procedure)(args.Record(0), args.Record(1)); break;
        case 3:
            returned = AsFunction<R (*)(R, R, R)>(procedure)(args.Record(0), args.Record(1), args.Record(2));
            break;
        case 4:
            returned = AsFunction<R (*)(R, R, R, R)>(procedure)(args.Record(0), args.Record(1),
                                                                args.Record(2), args.Record(3));
            break;
        default: return Value::Error(xlerrValue);
    }
    return TakeResult(returned);
}

Value Host::Impl::TakeResult(XLOPER* returned) {
    // A function that returns no record at all has no value to show.
    if (returned == nullptr) return Value::Error(xlerrNum);
    XLOPER record;
    std::memcpy(&record, returned, sizeof record);
    Decoded d = Decode(record);
    Value value;
    if (d.ref) {
        value = Cell(*d.ref);
    } else if (!d.valid) {
        value = Value::Error(xlerrValue);  // a type word no cell can show
    } else if (d.value.kind == Value::Kind::Missing) {
        value = Value::Nil();
    } else {
        value = d.value;
    }
    if ((record.xltype & xlbitDLLFree) != 0) {
        if (module.autoFree != nullptr) {
            module.autoFree(returned);
        } else {
            problems.push_back("a result asked for XLAUTOFREE, which the add-in does not export");
        }
    }
    return value;
}

}  // namespace kv::host
