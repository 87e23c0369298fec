// The bridge's value records as the bridge tests build them: a number and a text of bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "calc/bridge.h"

namespace kv::test {

inline KvValue Num(double n) {
    KvValue v{};
    v.kind = KV_NUM;
    v.num = n;
    return v;
}

inline KvValue Str(const std::string& s) {
    KvValue v{};
    v.kind = KV_STR;
    v.len = static_cast<uint32_t>(s.size());
    std::memcpy(v.text, s.data(), std::min(s.size(), sizeof v.text));
    return v;
}

}  // namespace kv::test
