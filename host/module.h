// The loaded add-in module: dlopen and dlclose, its exports, and the call-ins it offers.
// Inside the host library; both front ends reach it through host.h.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/exports.h"
#include "shell/xlcall.h"

namespace kv::host {

class Module {
public:
    using IntCallIn = int16_t (*)();
    using RecordCallIn = XLOPER* (*)(XLOPER*);
    using FreeCallIn = void (*)(XLOPER*);

    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() { Unload(); }

    // dlopen with RTLD_NOW | RTLD_LOCAL (the module's start-up runs now), then its exports and
    // call-ins. A module without XLAUTOOPEN is no add-in and is refused.
    bool Load(const std::string& path, std::string* error);
    // dlclose. false when the module is still mapped afterwards, so that a later load would see
    // its old static state.
    bool Unload();
    bool Loaded() const { return handle_ != nullptr; }
    const std::string& Path() const { return path_; }
    const std::vector<ExportedSymbol>& Exports() const { return exports_; }

    // The exported function whose name equals `procedure` ignoring ASCII case (an exact match wins),
    // as the spreadsheet looks procedures up; nullptr when there is none.
    void* FindProcedure(std::string_view procedure) const;

    IntCallIn open = nullptr, close = nullptr, add = nullptr, remove = nullptr;
    RecordCallIn registerOne = nullptr, managerInfo = nullptr;
    FreeCallIn autoFree = nullptr;

private:
    void* Symbol(const char* name) const;

    void* handle_ = nullptr;
    std::string path_;
    std::vector<ExportedSymbol> exports_;
};

// A symbol that dlsym found, as the function it is: copied bit for bit, since the language has no
// conversion from an object pointer to a function pointer.
template <class F>
F AsFunction(void* symbol) {
    static_assert(sizeof(F) == sizeof symbol);
    F f = nullptr;
    std::memcpy(&f, &symbol, sizeof f);
    return f;
}

// Whether two names are equal when ASCII letters are folded; other bytes compare as they are.
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace kv::host
