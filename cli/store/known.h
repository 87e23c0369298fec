// What a backend may tell before a log's columns are all known (a capture's fields come with its
// first lines): whether an existing table already differs in those that are, so that the log is
// refused before it starts rather than after its first lines.
#pragma once

#include <string>
#include <vector>

#include "cli/store/backend.h"

namespace kv::cli::store {

class KnownColumnsCheck {
public:
    virtual ~KnownColumnsCheck() = default;
    // Ok when `table` is missing, or has the key columns and each of `known` with its type (what more
    // it has is judged once the rest are known, by Prepare); Refused naming the difference;
    // Unreachable when the database cannot be asked now. Makes nothing.
    virtual Result CheckKnown(const std::string& table, const std::vector<Column>& known) = 0;
};

}  // namespace kv::cli::store
