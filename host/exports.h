// The names a module file exports: the defined symbols of its ELF dynamic symbol table.
// Inside the host library (the module loader); both front ends reach it through host.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv::host {

struct ExportedSymbol {
    std::string name;
    bool function = false;  // code, as opposed to data
};

// The defined functions and data objects of the file's dynamic symbol table, in table order; the
// version nodes (such as the module name of its export list) are not exports. nullopt when the file
// cannot be read or is no ELF object with a dynamic symbol table.
std::optional<std::vector<ExportedSymbol>> ReadExports(const std::string& path);

}  // namespace kv::host
