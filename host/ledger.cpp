// The ledger of texts the host hands out and gets back.
#include "host/ledger.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

namespace kv::host {

namespace {
// A text as one report line can carry it: control bytes, quote and backslash written as \xNN.
std::string Printable(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            // c is unsigned, so the shift gives 0 to 15: a line feed, 0x0A, comes out as \x0A.
            // Bytes from 0x80 up pass unchanged.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
}  // namespace

// Text past 255 bytes is dropped, since the count is one byte: 300 bytes give a count of 255 and a
// buffer of 256. `origin` is kept as a pointer, not copied, so it must outlive the entry, as a
// literal does.
unsigned char* Ledger::HandOut(const std::string& text, const char* origin) {
    if (kv::memory::AllocationFails()) return nullptr;
    std::size_t length = std::min<std::size_t>(text.size(), 255);
    auto buffer = std::make_unique<unsigned char[]>(length + 1);
    buffer[0] = static_cast<unsigned char>(length);
    std::memcpy(buffer.get() + 1, text.data(), length);
    // Moving the unique_ptr into the entry leaves the bytes where they are, so this address stays
    // good as key and result.
    unsigned char* counted = buffer.get();
    texts_[counted] = Entry{std::move(buffer), text.substr(0, length), origin, ++serial_};
    return counted;
}

const std::string* Ledger::Find(const unsigned char* counted) const {
    auto it = texts_.find(counted);
    return it == texts_.end() ? nullptr : &it->second.text;
}

bool Ledger::TakeBack(const unsigned char* counted, const std::string& where) {
    auto it = texts_.find(counted);
    if (it == texts_.end()) {
        badFrees_.push_back(where +
                            " handed back a text that the host does not hold out "
                            "(never handed out, or handed back already)");
        return false;
    }
    // Erasing the entry frees the buffer, so `counted` dangles from here on, as does a pointer
    // that Find gave for it.
    texts_.erase(it);
    return true;
}

std::vector<std::string> Ledger::Report() const {
    std::vector<const Entry*> entries;
    for (const auto& [counted, entry] : texts_) entries.push_back(&entry);
    // The map runs in address order; the serial restores the order of handing out.
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->serial < b->serial; });
    std::vector<std::string> lines;
    for (const Entry* e : entries) {
        lines.push_back("text \"" + Printable(e->text) + "\" handed out by " + e->origin +
                        " was never handed back");
    }
    lines.insert(lines.end(), badFrees_.begin(), badFrees_.end());
    return lines;
}

}  // namespace kv::host
