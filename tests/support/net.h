// Minimal socket shim for the test harnesses (Winsock or POSIX).
#pragma once

#include <cstdint>

namespace hvx::test::net {

#if defined(_WIN32)
using Sock = std::uintptr_t;
#else
using Sock = int;
#endif
extern const Sock bad_sock;

void init();
// Listening socket on 127.0.0.1 with an ephemeral port; the port in *port.
Sock listen_loopback(std::uint16_t *port);
// Socket bound to 127.0.0.1 with an ephemeral port and not listening: the
// port is held, and connects to it are refused.
Sock bind_loopback(std::uint16_t *port);
Sock accept_one(Sock listener);
// Connected client socket to 127.0.0.1:port, or bad_sock.
Sock connect_loopback(std::uint16_t port);
int send_all(Sock s, const void *data, int len);
int recv_some(Sock s, void *data, int len);
void close_sock(Sock s);
// Close with an RST instead of an orderly FIN.
void reset_sock(Sock s);
// Unblocks a thread waiting in recv on s (not under Wine: poll with wait_readable).
void shutdown_sock(Sock s);
// Unblocks a thread in accept on a listener; close_listener releases it afterwards.
void stop_listener(Sock s);
void close_listener(Sock s);
void sleep_ms(int ms);
// True when a Windows build runs under Wine, whose sockets at times report a
// connection reset as an orderly close when the machine is busy.
bool running_under_wine();
// Bytes received on s and not yet read (FIONREAD), or -1 on error.
int unread_bytes(Sock s);
// Sends every piece at once, without waiting for earlier ones to be acknowledged.
void set_nodelay(Sock s);
// 1 when s is readable (or closed), 0 when timeout_ms passed, -1 on error.
int wait_readable(Sock s, int timeout_ms);

}  // namespace hvx::test::net
