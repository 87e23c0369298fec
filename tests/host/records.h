// Host value records built by hand for the host's tests, and call-back shorthands.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host.h"
#include "shell/xlcall.h"

namespace kv::test {

// One record with room for its own counted string, as an add-in keeps them.
class Record {
public:
    Record() { std::memset(&x, 0, sizeof x); }
    explicit Record(const kv::host::Value& v) : Record() {
        using K = kv::host::Value::Kind;
        switch (v.kind) {
            case K::Num:
                x.xltype = xltypeNum;
                x.val.num = v.num;
                break;
            case K::Int:
                x.xltype = xltypeInt;
                x.val.w = v.integer;
                break;
            case K::Bool:
                x.xltype = xltypeBool;
                x.val.xbool = v.boolean;
                break;
            case K::Err:
                x.xltype = xltypeErr;
                x.val.w = v.err;
                break;
            case K::Missing: x.xltype = xltypeMissing; break;
            case K::Nil: x.xltype = xltypeNil; break;
            case K::Str:
                text[0] = static_cast<unsigned char>(v.str.size());
                std::memcpy(text + 1, v.str.data(), v.str.size());
                x.xltype = xltypeStr;
                x.val.str = text;
                break;
        }
    }
    static Record Ref(uint16_t row, uint16_t col) {
        Record r;
        r.x.xltype = xltypeSRef;
        r.x.val.sref.row = row;
        r.x.val.sref.col = col;
        return r;
    }
    static Record Type(uint16_t wanted) {
        return Record(kv::host::Value::Integer(static_cast<int16_t>(wanted)));
    }
    Record(const Record& other) : Record() { *this = other; }
    Record& operator=(const Record& other) {
        std::memcpy(&x, &other.x, sizeof x);
        std::memcpy(text, other.text, sizeof text);
        if ((x.xltype & ~xlbitDLLFree) == xltypeStr && other.x.val.str == other.text) x.val.str = text;
        return *this;
    }

    XLOPER* ptr() { return &x; }
    XLOPER x;
    unsigned char text[256] = {};
};

// A result record, filled with a pattern so that a call that writes nothing is seen.
inline XLOPER Untouched() {
    XLOPER r;
    std::memset(&r, 0x5A, sizeof r);
    return r;
}
inline bool SameBytes(const XLOPER& a, const XLOPER& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The value of a record as the host wrote it (the host's own decoder is what is under test).
inline kv::host::Value ValueOf(const XLOPER& r) {
    using kv::host::Value;
    switch (r.xltype) {
        case xltypeNum: return Value::Number(r.val.num);
        case xltypeInt: return Value::Integer(r.val.w);
        case xltypeBool: return Value::Boolean(r.val.xbool != 0);
        case xltypeErr: return Value::Error(r.val.w);
        case xltypeNil: return Value::Nil();
        case xltypeMissing: return Value::Missing();
        case xltypeStr: {
            const unsigned char* s = r.val.str;
            return Value::Text(std::string(reinterpret_cast<const char*>(s + 1), s[0]));
        }
    }
    return Value::Text("unexpected type " + std::to_string(r.xltype));
}

// xlCoerce of `source` to `wanted`, as a worksheet function asks for it.
inline int16_t CoerceInto(XLOPER* result, Record source, uint16_t wanted) {
    Record type = Record::Type(wanted);
    return XlCallList(xlCoerce, result, 2, source.ptr(), type.ptr());
}

inline int16_t FreeText(XLOPER* record) { return XlCallList(xlFree, nullptr, 1, record); }

}  // namespace kv::test
