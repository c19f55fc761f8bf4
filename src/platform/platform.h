// The operating-system layer: the only code of the library that includes OS
// headers. One implementation per OS (posix.cpp, win32.cpp), chosen in CMake.
// On POSIX the calls give Winsock's semantics: a send to a vanished peer fails
// instead of raising SIGPIPE, and interrupted calls are retried.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvx::platform {

// A socket handle as Winsock has it: pointer-sized, all bits set when invalid.
using Socket = std::uintptr_t;
inline constexpr Socket invalid_socket = ~Socket(0);

// Winsock start-up asking for version 2.0 / clean-up. 0 on success.
// The POSIX versions only keep the count. A clean-up is made only for a
// start-up this layer still holds, so an extra clean-up can never take the
// network layer away from other code of the process.
int net_startup();
void net_cleanup();
// Start-ups not yet balanced by a clean-up.
int net_startups_held();

// IPv4 stream socket with the default protocol; invalid_socket on failure.
Socket socket_create();
// Connects to an IPv4 address (4 bytes, network order) and port (host order).
// timeout_ms 0 blocks with the system's own bound. 0 on success.
int socket_connect(Socket s, const std::uint8_t addr[4], std::uint16_t port, int timeout_ms);
// Every call checks its arguments the same way on each OS: the invalid
// socket, a negative length or a null pointer gives -1 without an OS call.
// One send call, no flags; bytes sent, or -1 on error (0 never means success).
int socket_send(Socket s, const void *data, int len);
// One receive call, no flags; bytes received, 0 when the peer closed, -1 on error.
int socket_recv(Socket s, void *data, int len);
// Sets (ms > 0) or clears (ms == 0) the send and receive bounds of a socket.
// 0 on success, -1 when either option was refused.
int socket_set_timeouts(Socket s, int ms);
int socket_close(Socket s);
// Turns TCP_NODELAY on or off. 0 on success, -1 when the option was refused.
int socket_set_nodelay(Socket s, bool on);
// The TCP_NODELAY option as set on s: 1 on, 0 off, -1 on error.
int socket_get_nodelay(Socket s);
// Waits up to timeout_ms (0: only looks) until s is readable: bytes waiting,
// the peer closed, or an error pending. 1 readable, 0 not yet, -1 on error.
// A wait of timeout_ms > 0 that runs out leaves the system's time-out code
// (ETIMEDOUT, WSAETIMEDOUT) as the last error, as a timed-out receive does.
int socket_readable(Socket s, int timeout_ms);
// Bytes received on s and not yet read; -1 on error.
int socket_pending(Socket s);

// inet_pton for IPv4: 1 when text is a dotted IPv4 address (addr filled).
int ipv4_from_text(const char *text, std::uint8_t addr[4]);
// inet_ntop for IPv4 into out (capacity bytes).
void ipv4_to_text(const std::uint8_t addr[4], char *out, std::size_t capacity);

// Result of a name resolution asking for IPv4 only (first result).
struct Resolved {
    int error = 0;        // 0, or the resolver's error (11001 when the host is not found)
    bool ipv6 = false;    // the first result is of the IPv6 family
    std::uint8_t addr[4] = {0, 0, 0, 0};
};
inline constexpr int resolve_host_not_found = 11001;
Resolved resolve_ipv4(const char *host);

// The high-resolution performance counter and its frequency (counts per second).
long long perf_counter();
long long perf_frequency();

void sleep_ms(int ms);

}  // namespace hvx::platform
