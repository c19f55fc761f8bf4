// The connect step: "host[:port]" to a connected IPv4 stream socket stored
// as the connection socket. It prints exactly one message on every failure.
#include <cctype>
#include <cstdint>
#include <string>

#include "core/console.h"
#include "core/state.h"
#include "remote/transport.h"

namespace hvx::remote {

namespace {

constexpr std::uint16_t default_port = 1069;

// Decimal text as the C library's atoi reads it: leading blanks, an optional
// sign, digits up to the first non-digit; no digits give 0. Wraps modulo 2^32.
std::uint32_t read_decimal(const char *p) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<std::uint32_t>(*p++ - '0');
    return negative ? 0u - v : v;
}

int connect_to(const std::uint8_t addr[4], std::uint16_t port) {
    core::State &s = core::state();
    if (platform::socket_connect(s.socket, addr, port, s.timeout_ms) != 0) {
        core::console_printf("Connect error : Server is not running.\n");
        return 0;
    }
    if (s.timeout_ms > 0) platform::socket_set_timeouts(s.socket, s.timeout_ms);
    if (s.nodelay) platform::socket_set_nodelay(s.socket, true);
    return 1;
}

}  // namespace

bool parse_target(const char *target, Target *out) {
    out->host = target;
    out->port = default_port;
    std::string::size_type colon = out->host.find(':');
    if (colon != std::string::npos) {
        out->port = static_cast<std::uint16_t>(read_decimal(out->host.c_str() + colon + 1));
        out->host.resize(colon);
    }
    return out->port != 0;
}

int connect_step(const char *target) {
    if (target == nullptr) {
        core::console_printf("Invalid target.\n");
        return 0;
    }
    // A private copy cut at the first colon: the host before it, the port after.
    Target t;
    if (!parse_target(target, &t)) {
        core::console_printf("Invalid port number.\n");
        return 0;
    }
    const std::string &host = t.host;
    const std::uint16_t port = t.port;

    if (platform::net_startup() != 0) {
        core::console_printf("WSAStartup error\n");
        return 0;
    }
    core::State &s = core::state();
    s.socket = platform::socket_create();
    s.peer_closed = false;
    if (s.socket == platform::invalid_socket) {
        core::console_printf("Socket error\n");
        return 0;
    }

    std::uint8_t addr[4] = {0, 0, 0, 0};
    if (platform::ipv4_from_text(host.c_str(), addr) == 1) return connect_to(addr, port);

    platform::Resolved r = platform::resolve_ipv4(host.c_str());
    if (r.error == platform::resolve_host_not_found) {
        core::console_printf("Host '%s' not found.\n", host.c_str());
        return 0;
    }
    if (r.error != 0) {
        core::console_printf("error %d\n", r.error);
        return 0;
    }
    if (r.ipv6) {
        core::console_printf(
            "Remote host is IPv6 only. Halvex remote server does not support IPv6 yet.\n");
        return 0;
    }
    if (r.addr[0] == 0 && r.addr[1] == 0 && r.addr[2] == 0 && r.addr[3] == 0) {
        core::console_printf("Host '%s' can not be resolved.\n", host.c_str());
        return 0;
    }
    char text[64];
    platform::ipv4_to_text(r.addr, text, sizeof text);
    core::console_printf("Connect to %s\n", text);
    return connect_to(r.addr, port);
}

}  // namespace hvx::remote
