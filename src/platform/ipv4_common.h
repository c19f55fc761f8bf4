// The IPv4 text conversions and the reading of a resolver result, written
// once for both OS files. Include it after the OS's socket headers (POSIX
// <arpa/inet.h> and <netdb.h>, or Winsock's <ws2tcpip.h>), inside
// namespace hvx::platform.
#pragma once

#include <cstring>

int ipv4_from_text(const char *text, std::uint8_t addr[4]) {
    if (text == nullptr || addr == nullptr) return 0;
    in_addr a{};
    if (::inet_pton(AF_INET, text, &a) != 1) return 0;
    std::memcpy(addr, &a.s_addr, 4);
    return 1;
}

void ipv4_to_text(const std::uint8_t addr[4], char *out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) return;
    in_addr a{};
    std::memcpy(&a.s_addr, addr, 4);
    if (::inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(capacity)) == nullptr) out[0] = '\0';
}

namespace {

// The first result of an IPv4-only resolution into r, then the results
// released. A missing result reads as host not found.
Resolved read_first_result(addrinfo *res) {
    Resolved r;
    if (res == nullptr) {
        r.error = resolve_host_not_found;
        return r;
    }
    if (res->ai_family == AF_INET6) {
        r.ipv6 = true;
    } else if (res->ai_family == AF_INET && res->ai_addr != nullptr) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
        std::memcpy(r.addr, &sin->sin_addr.s_addr, 4);
    }
    ::freeaddrinfo(res);
    return r;
}

}  // namespace
