// The registrations the add-in made and the function names that sheets can call.
// Inside the host library; both front ends reach it through host.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/module.h"

namespace kv::host {

// A registered function as a call reaches it: its export and the number of argument records.
struct Callable {
    void* procedure = nullptr;
    int arity = 0;
};

class Registry {
public:
    // The most arguments the host passes to a worksheet function.
    static constexpr int kMaxArity = 4;

    // Records the registration and, when its library is the loaded `module` (the path xlGetName
    // gives), that module exports its procedure as a function, and its type
    // text is one the host can call (a result and up to four arguments, all "R"), makes its function
    // text callable. Returns the register id, or 0 when the registration is refused (then the entry
    // keeps id 0).
    double Register(Registration registration, const Module& module);
    // Records a registration refused before any check (its records were not all texts). Returns 0.
    double Refuse(Registration registration);
    // Removes a callable name. false when no function of that text is registered.
    bool RemoveName(std::string_view functionText);
    // Forgets every callable name, as when the module goes away; the history stays.
    void ForgetNames() { names_.clear(); }

    const Callable* Find(std::string_view functionText) const;
    const std::vector<Registration>& All() const { return all_; }

private:
    static std::string Key(std::string_view functionText);

    std::vector<Registration> all_;
    std::map<std::string, Callable> names_;  // by function text, ASCII letters folded
    double lastId_ = 0;
};

}  // namespace kv::host
