// Reaching a serial device server: its name looked up, and a TCP connection to one of its addresses,
// both within one limit. No port state here: the network link (net_link.cpp) starts from the socket.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace kv::comm {

struct Address {
    sockaddr_storage bytes{};
    socklen_t size = 0;
    int family = 0;
};

// The addresses of `host` (port `port`), looked up within `limit`, IPv6 and IPv4 taken in turn as
// RFC 8305 orders them. A name server that does not answer would hold getaddrinfo for its own
// timeouts, so the lookup runs on a thread of its own (every signal blocked) that is left to finish
// alone when the limit passes. 0 with the addresses; a getaddrinfo code; or EAI_AGAIN with *late set
// when the limit passed.
int LookUp(const std::string& host, uint16_t port, std::chrono::milliseconds limit, std::vector<Address>& addresses,
           bool* late);

// A connected, non-blocking, close-on-exec socket to one of `addresses`, or -1 with *error the errno
// of the last failure (ETIMEDOUT when `deadline` passed). The attempts overlap (RFC 8305): each next
// address is tried when the one before has failed or after kAttemptDelay, whichever comes first, so an
// address that does not answer hides no later one; the first to connect wins.
constexpr std::chrono::milliseconds kAttemptDelay{250};
int ConnectAny(const std::vector<Address>& addresses, std::chrono::steady_clock::time_point deadline, int* error);

}  // namespace kv::comm
