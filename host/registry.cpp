// The registrations the add-in made and the function names that sheets can call.
#include "host/registry.h"

#include <algorithm>

namespace kv::host {

std::string Registry::Key(std::string_view functionText) {
    std::string key(functionText);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

double Registry::Register(Registration registration, const Module& module) {
    const std::string& type = registration.typeText;
    bool callableType = !type.empty() && type.size() <= 1 + kMaxArity &&
                        std::all_of(type.begin(), type.end(), [](char c) { return c == 'R'; });
    // Only the loaded module can be named: the host loads no other library on an add-in's behalf.
    bool ourModule = module.Loaded() && registration.dll == module.Path();
    void* procedure = ourModule ? module.FindProcedure(registration.procedure) : nullptr;
    registration.id = 0;
    if (callableType && procedure != nullptr && !registration.functionText.empty()) {
        registration.id = ++lastId_;
        names_[Key(registration.functionText)] = Callable{procedure, static_cast<int>(type.size()) - 1};
    }
    all_.push_back(registration);
    return all_.back().id;
}

double Registry::Refuse(Registration registration) {
    registration.id = 0;
    all_.push_back(std::move(registration));
    return 0;
}

bool Registry::RemoveName(std::string_view functionText) { return names_.erase(Key(functionText)) > 0; }

const Callable* Registry::Find(std::string_view functionText) const {
    auto it = names_.find(Key(functionText));
    return it == names_.end() ? nullptr : &it->second;
}

}  // namespace kv::host
