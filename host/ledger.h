// The ledger of texts the host hands out (coercions to text, xlGetName) and gets back with xlFree.
// Inside the host library; both front ends reach it through host.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::host {

class Ledger {
public:
    // A counted string of the text (at most 255 bytes), allocated by the host and recorded as handed
    // out by `origin`, such as "xlCoerce". The buffer is exactly length + 1 bytes. nullptr when the
    // platform's fail-the-Nth hook picks this allocation.
    unsigned char* HandOut(const std::string& text, const char* origin);
    // The text behind `counted` when the host handed it out and has not got it back; nullptr otherwise.
    const std::string* Find(const unsigned char* counted) const;
    // Takes a text back and releases it. false, and recorded as a bad free, for a text that is not
    // outstanding (never handed out, or already back); `where` says which call-back it was.
    bool TakeBack(const unsigned char* counted, const std::string& where);

    std::size_t Outstanding() const { return texts_.size(); }
    std::size_t BadFrees() const { return badFrees_.size(); }
    // One line per text never handed back (oldest first) and per bad free.
    std::vector<std::string> Report() const;

private:
    struct Entry {
        std::unique_ptr<unsigned char[]> buffer;
        std::string text;
        const char* origin;
        uint64_t serial;
    };
    std::map<const unsigned char*, Entry> texts_;
    std::vector<std::string> badFrees_;
    uint64_t serial_ = 0;
};

}  // namespace kv::host
