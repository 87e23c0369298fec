// Parsing rfc2217:// and socket:// names. Strict on purpose: a name that is only nearly right (a port
// out of range, an IPv6 address without brackets, anything after the port) is refused with a reason
// rather than guessed at, since a guess would connect somewhere the user did not mean.
#include "platform/comm/netname.h"

#include <arpa/inet.h>

#include <cstddef>
#include <string_view>

namespace kv::comm {
namespace {

// Recognises and splits the two network schemes. The cheap prefix test and the full parser share
// the same prefixes, so a malformed name can pass the first and still be refused by the second.
// The parser consumes one view from the front: scheme, host, colon, port. Each stage leaves the
// remainder for the next, and the result is filled in only as checks pass.
constexpr std::string_view kRfc2217 = "rfc2217://";
constexpr std::string_view kSocket = "socket://";
// The longest host name DNS allows.
constexpr std::size_t kMaxHost = 253;

bool HostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

bool IsNetName(const std::string& name) {
    return StartsWithFolded(name, kRfc2217) || StartsWithFolded(name, kSocket);
}

std::optional<NetName> ParseNetName(const std::string& name, std::string* why) {
    // Every refusal leaves through here; a caller that passes a null `why` still gets nullopt,
    // just no reason.
    auto fail = [why](std::string reason) -> std::optional<NetName> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    NetName parsed;
    std::string_view rest(name);
    if (StartsWithFolded(rest, kRfc2217)) {
        parsed.kind = NetName::Kind::Rfc2217;
        rest.remove_prefix(kRfc2217.size());
    } else if (StartsWithFolded(rest, kSocket)) {
        parsed.kind = NetName::Kind::Raw;
        rest.remove_prefix(kSocket.size());
    } else {
        return fail("a network port is rfc2217://HOST:PORT or socket://HOST:PORT");
    }

    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return fail("the IPv6 address has no closing ']'");
        host = rest.substr(1, close - 1);
        in6_addr address{};
        // A zone suffix, as in fe80::1%eth0, is refused here whatever inet_pton makes of it.
        if (std::string(host).find('%') != std::string::npos ||
            inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1)
            return fail("'" + std::string(host) + "' is not an IPv6 address");
        // Drops the address and its bracket: "[::1]:4000" leaves ":4000", while "[::1]x" leaves
        // "x", which the colon check below refuses.
        rest.remove_prefix(close + 1);
    } else {
        std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            return fail("an IPv6 address goes in brackets: [ADDRESS]:PORT");
        // Without a colon this takes everything, so `rest` ends up empty and the missing port is
        // reported below.
        host = rest.substr(0, colon);
        if (host.empty()) return fail("the host is missing");
        if (host.size() > kMaxHost) return fail("the host name is too long");
        for (char c : host) {
            if (!HostCharacter(c)) return fail("the host '" + std::string(host) + "' holds a character no host name has");
        }
        rest.remove_prefix(host.size());
    }
    if (host.empty()) return fail("the host is missing");
    if (rest.empty() || rest.front() != ':') return fail("the port is missing (HOST:PORT)");
    rest.remove_prefix(1);
    if (rest.empty()) return fail("the port is missing (HOST:PORT)");
    uint32_t port = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return fail("the port '" + std::string(rest) + "' is not a number from 1 to 65535");
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so `port` is at most 65535 before the next multiplication and
        // a long run of digits cannot wrap. For 65536, 6553 * 10 + 6 is refused; leading zeros
        // pass, so 0080 is 80.
        if (port > 65535) return fail("the port '" + std::string(rest) + "' is not a number from 1 to 65535");
    }
    // "0" and "000" get through the loop and are caught here.
    if (port == 0) return fail("the port '" + std::string(rest) + "' is not a number from 1 to 65535");
    parsed.host = std::string(host);
    parsed.port = static_cast<uint16_t>(port);
    return parsed;
}

}  // namespace kv::comm
