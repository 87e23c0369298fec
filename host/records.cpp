// Host value records read into values, and argument records made from values for one call.
#include "host/records.h"

#include <cstdio>
#include <cstring>

namespace kv::host {

// The bytes of a text are copied, so the value outlives the record. For a reference only `ref` is
// filled in and `value` stays as it was made, so a caller must look at `ref` before `value`.
Decoded Decode(const XLOPER& record) {
    Decoded d;
    d.valid = true;
    // The free bit is masked off because it concerns the release of the record, not what it holds;
    // left in, it would keep such a record from matching its case.
    switch (record.xltype & ~xlbitDLLFree) {
        case xltypeNum: d.value = Value::Number(record.val.num); break;
        case xltypeStr: {
            const unsigned char* counted = record.val.str;
            if (counted == nullptr) {
                d.valid = false;
                break;
            }
            d.value = Value::Text(std::string(reinterpret_cast<const char*>(counted + 1), counted[0]));
            break;
        }
        case xltypeBool: d.value = Value::Boolean(record.val.xbool != 0); break;
        case xltypeErr: d.value = Value::Error(record.val.w); break;
        case xltypeMissing: d.value = Value::Missing(); break;
        case xltypeNil: d.value = Value::Nil(); break;
        case xltypeInt: d.value = Value::Integer(record.val.w); break;
        case xltypeSRef: d.ref = CellRef{record.val.sref.row, record.val.sref.col}; break;
        default: d.valid = false; break;
    }
    return d;
}

Value Describe(const XLOPER& record) {
    Decoded d = Decode(record);
    if (d.ref) return Value::Text("ref:" + CellName(*d.ref));
    if (d.valid) return d.value;
    // Decode also refuses a text record whose pointer is null; this tells it apart from an unknown
    // type.
    if ((record.xltype & ~xlbitDLLFree) == xltypeStr) return Value::Text("text:null");
    // Seven characters, up to eight hex digits and the NUL fit 16 exactly.
    char type[16];
    std::snprintf(type, sizeof type, "type:0x%04X", static_cast<unsigned>(record.xltype));
    return Value::Text(type);
}

bool ArgRecords::Add(const Value& value) {
    XLOPER r;
    // Zeroed whole, so that the kinds that set no payload, Nil and Missing, carry no stray bytes.
    std::memset(&r, 0, sizeof r);
    switch (value.kind) {
        case Value::Kind::Num:
            r.xltype = xltypeNum;
            r.val.num = value.num;
            break;
        case Value::Kind::Int:
            r.xltype = xltypeInt;
            r.val.w = value.integer;
            break;
        case Value::Kind::Bool:
            r.xltype = xltypeBool;
            r.val.xbool = value.boolean ? 1 : 0;
            break;
        case Value::Kind::Err:
            r.xltype = xltypeErr;
            r.val.w = value.err;
            break;
        case Value::Kind::Nil: r.xltype = xltypeNil; break;
        case Value::Kind::Missing: r.xltype = xltypeMissing; break;
        case Value::Kind::Str: {
            // Refused before anything is stored, so a false return leaves the earlier records as
            // they were.
            if (value.str.size() > 255) return false;
            // Exactly length + 1 bytes, so an add-in that reads past the count is caught.
            auto text = std::make_unique<unsigned char[]>(value.str.size() + 1);
            text[0] = static_cast<unsigned char>(value.str.size());
            std::memcpy(text.get() + 1, value.str.data(), value.str.size());
            r.xltype = xltypeStr;
            r.val.str = text.get();
            // The record holds a bare pointer; moving the owner into `texts_` leaves the bytes at
            // that address and keeps them alive after this block ends.
            texts_.push_back(std::move(text));
            break;
        }
    }
    records_.push_back(r);
    return true;
}

void ArgRecords::AddRef(CellRef ref) {
    XLOPER r;
    std::memset(&r, 0, sizeof r);
    r.xltype = xltypeSRef;
    r.val.sref.row = ref.row;
    r.val.sref.col = ref.col;
    records_.push_back(r);
}

}  // namespace kv::host
