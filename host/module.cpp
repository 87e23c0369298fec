// The loaded add-in module: dlopen and dlclose, its exports, and the call-ins it offers.
#include "host/module.h"

#include <dlfcn.h>

#include <cstring>

namespace kv::host {

namespace {

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LastDlError() {
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

bool Module::Load(const std::string& path, std::string* error) {
    auto fail = [&](std::string message) {
        if (error != nullptr) *error = std::move(message);
        return false;
    };
    if (handle_ != nullptr) return fail("an add-in is loaded already: " + path_);
    auto exports = ReadExports(path);
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail("cannot load " + path + ": " + LastDlError());
    if (!exports) {
        dlclose(handle);
        return fail("cannot read the dynamic symbol table of " + path);
    }
    handle_ = handle;
    path_ = path;
    exports_ = std::move(*exports);
    open = AsFunction<IntCallIn>(Symbol("XLAUTOOPEN"));
    if (open == nullptr) {
        Unload();
        return fail(path + " is not an add-in: it exports no XLAUTOOPEN");
    }
    close = AsFunction<IntCallIn>(Symbol("XLAUTOCLOSE"));
    add = AsFunction<IntCallIn>(Symbol("XLAUTOADD"));
    remove = AsFunction<IntCallIn>(Symbol("XLAUTOREMOVE"));
    registerOne = AsFunction<RecordCallIn>(Symbol("XLAUTOREGISTER"));
    managerInfo = AsFunction<RecordCallIn>(Symbol("XLADDINMANAGERINFO"));
    autoFree = AsFunction<FreeCallIn>(Symbol("XLAUTOFREE"));
    return true;
}

bool Module::Unload() {
    if (handle_ == nullptr) return true;
    dlclose(handle_);
    handle_ = nullptr;
    open = close = add = remove = nullptr;
    registerOne = managerInfo = nullptr;
    autoFree = nullptr;
    exports_.clear();
    // A module that cannot be unloaded (marked for no deletion, or holding objects the run-time
    // still needs) stays mapped; asking for it without loading it tells.
    void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    dlclose(still);
    return false;
}

void* Module::Symbol(const char* name) const {
    // Only what the module itself exports: a call-in must not be found in a library it links.
    for (const auto& e : exports_) {
        if (e.function && e.name == name) return dlsym(handle_, name);
    }
    return nullptr;
}

void* Module::FindProcedure(std::string_view procedure) const {
    const ExportedSymbol* found = nullptr;
    for (const auto& e : exports_) {
        if (!e.function) continue;
        if (e.name == procedure) {
            found = &e;
            break;
        }
        if (found == nullptr && EqualNoCase(e.name, procedure)) found = &e;
    }
    return found != nullptr ? dlsym(handle_, found->name.c_str()) : nullptr;
}

}  // namespace kv::host
