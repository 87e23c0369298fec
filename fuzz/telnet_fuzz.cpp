// The telnet/RFC 2217 decoder with a network peer's bytes: any input, cut into reads of any size, is
// consumed without a bad access; what it reports stays within bounds (no more data than bytes came,
// no subnegotiation longer than kept); the same bytes cut otherwise give the same items; option
// negotiation answers each request with at most one command; and data encoded for the wire comes back
// as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/comm/telnet.h"

namespace t = kv::comm::telnet;

namespace {

class Record : public t::Listener {
public:
    std::string items;
    std::size_t data = 0;
    t::Options options{true};
    std::vector<uint8_t> answers;

    void OnData(const uint8_t* bytes, std::size_t count) override {
        if (count == 0) __builtin_trap();  // an empty run is never reported
        data += count;
        items.append(reinterpret_cast<const char*>(bytes), count);
    }
    void OnNegotiation(uint8_t verb, uint8_t option) override {
        if (verb < t::WILL) __builtin_trap();
        items += "\n<neg " + std::to_string(verb) + " " + std::to_string(option) + ">";
        std::size_t before = answers.size();
        options.Receive(verb, option, answers);
        if (answers.size() - before > 3) __builtin_trap();  // one command at most per request
    }
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, std::size_t length, bool complete) override {
        if (length > t::kMaxSubnegotiation) __builtin_trap();
        items += "\n<sb " + std::to_string(option) + (complete ? " " : " cut ");
        items.append(reinterpret_cast<const char*>(payload), length);
        items += ">";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    std::size_t cut = bytes[0] % 16 + 1;
    const uint8_t* wire = bytes + 1;
    std::size_t length = size - 1;

    Record whole;
    t::Decoder one;
    one.Feed(wire, length, whole);
    if (whole.data > length) __builtin_trap();

    Record pieces;
    t::Decoder many;
    for (std::size_t at = 0; at < length; at += cut) many.Feed(wire + at, std::min(cut, length - at), pieces);
    // Data runs may be cut differently, but their bytes join up the same: the records are equal.
    if (whole.items != pieces.items) __builtin_trap();

    // The input as data: encoded, it decodes to itself and nothing else.
    std::vector<uint8_t> encoded;
    t::AppendData(encoded, wire, length);
    Record back;
    t::Decoder again;
    again.Feed(encoded.data(), encoded.size(), back);
    if (back.items != std::string(reinterpret_cast<const char*>(wire), length)) __builtin_trap();
    return 0;
}
