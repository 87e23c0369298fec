// Names of ports on the network: rfc2217://HOST:PORT (a serial device server speaking RFC 2217) and
// socket://HOST:PORT (raw TCP). HOST is a name, an IPv4 address, or an IPv6 address in brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::comm {

// Whether `text` starts with `prefix` (lower case), whatever the case of `text`: device schemes
// ("rfc2217://", "replay://") are case-insensitive.
inline bool StartsWithFolded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

struct NetName {
    enum class Kind { Rfc2217, Raw };
    Kind kind = Kind::Raw;
    std::string host;  // without the brackets of an IPv6 address
    uint16_t port = 0;
};

// Whether the name starts with one of the two schemes (in any case): then it is for the network
// backend, well-formed or not.
bool IsNetName(const std::string& name);
// The parts of a well-formed name; nullopt with *why saying what is wrong otherwise.
std::optional<NetName> ParseNetName(const std::string& name, std::string* why);

}  // namespace kv::comm
