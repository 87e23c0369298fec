// Cell names: "A1" and "$B$2" to the 0-based row and column of a reference record, and back.
#include "host/values.h"

namespace kv::host {

namespace {
constexpr unsigned kColumns = 16384;  // A to XFD
constexpr unsigned kRows = 65536;
}  // namespace

// Reads the letters as a base-26 number whose digits run from 1 to 26, since there is no letter
// for zero: "XFD" gives 24*676 + 6*26 + 4 = 16384, the last column.
std::optional<CellRef> ParseCellRef(std::string_view name) {
    std::size_t i = 0;
    if (i < name.size() && name[i] == '$') ++i;
    unsigned col = 0;
    std::size_t letters = 0;
    for (; i < name.size(); ++i, ++letters) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        // A fourth letter is refused before it is added, so col stays at 18278 or below and cannot
        // overflow.
        if (letters == 3) return std::nullopt;
        col = col * 26 + static_cast<unsigned>(c - 'A' + 1);
    }
    if (letters == 0 || col > kColumns) return std::nullopt;
    if (i < name.size() && name[i] == '$') ++i;
    if (i == name.size() || name[i] < '1' || name[i] > '9') return std::nullopt;  // no leading zero
    unsigned row = 0;
    for (; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        row = row * 10 + static_cast<unsigned>(name[i] - '0');
        // Tested after each digit, so a long run of digits is refused before row could wrap round
        // into the valid range.
        if (row > kRows) return std::nullopt;
    }
    return CellRef{static_cast<uint16_t>(row - 1), static_cast<uint16_t>(col - 1)};
}

std::string CellName(CellRef ref) {
    std::string letters;
    // Takes letters from the right; the n - 1 makes up for the missing zero digit. Column 27
    // starts with n = 28: 27 % 26 gives 'B', then n = 1 gives 'A', so "AB".
    for (unsigned n = ref.col + 1u; n > 0; n = (n - 1) / 26) {
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    }
    return letters + std::to_string(ref.row + 1u);
}

}  // namespace kv::host
