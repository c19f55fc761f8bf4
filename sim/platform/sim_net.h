// The simulator server's platform layer: sockets, the accept loop's
// wake-up, stop requests and small process helpers. One implementation per
// system (sim_net_posix.cpp, sim_net_win32.cpp); the server and the program
// see only this header. The board model's memory has sim_memory.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hvx::sim::net {

// A socket: a descriptor on POSIX, a SOCKET on Windows (both fit).
using Socket = std::intptr_t;
constexpr Socket invalid_socket = -1;

// Starts the socket library (Winsock); false with a reason on failure.
bool startup(std::string &error);

// The error of the last failed socket call, its text, and what it means.
int last_error();
std::string error_text(int err);
bool is_interrupted(int err);
bool is_would_block(int err);
// A send that the peer took nothing of for the send time-out.
bool is_send_timeout(int err);

// Binds `host` (a dotted IPv4 address or a name resolving to one) on
// `port` and listens. On success fills the bound address and port.
Socket listen_tcp(const std::string &host, std::uint16_t port, std::string &bound_host,
                  std::uint16_t &bound_port, std::string &error);
// Accepts one connection; invalid_socket on failure (last_error() says why).
Socket accept_conn(Socket listener);
// True for accept errors that need no log line (interrupted, aborted, none pending).
bool is_quiet_accept_error(int err);

void close_socket(Socket s);
// Closes with a reset (linger 0) instead of an orderly close.
void reset_socket(Socket s);
// Ends both directions: a thread blocked on the socket returns.
void shutdown_socket(Socket s);

// Per-connection settings: no Nagle delay, send buffer, send time-out.
void tune_connection(Socket s, int sndbuf, double send_timeout_s);

// One blocking send or receive; the count, 0 for an orderly close by the
// peer (receive), or -1 with last_error() set.
long send_some(Socket s, const void *p, std::size_t len);
long recv_some(Socket s, void *p, std::size_t len);
// A receive that does not block: -1 with a would-block error when nothing
// is there.
long recv_nowait(Socket s, void *p, std::size_t len);

// One gathered send over `count` buffers (at most max_buffers()).
struct Buffer {
    const void *data;
    std::size_t len;
};
std::size_t max_buffers();
long send_buffers(Socket s, const Buffer *bufs, std::size_t count);

// Waits until `s` is readable or `timeout_ms` passed: 1 readable, 0 timed
// out or interrupted, -1 failed.
int wait_readable(Socket s, int timeout_ms);

// Wakes the accept loop from another thread or a stop handler.
class Waker {
public:
    Waker() = default;
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    bool open(std::string &error);
    // Safe in a POSIX signal handler.
    void wake();

private:
    friend int wait_accept(Socket listener, const Waker &waker);
    Socket read_end_ = invalid_socket;
    Socket write_end_ = invalid_socket;
};

// Waits for a connection or a wake-up: 1 a connection is pending, 2 woken,
// 0 interrupted (try again), -1 failed (last_error() says why).
int wait_accept(Socket listener, const Waker &waker);

// Calls `fn` once on a stop request: SIGTERM or SIGINT on POSIX; Ctrl+C,
// Ctrl+Break or closing the console on Windows. Also makes a write to a
// closed connection an error instead of a signal.
void on_stop_request(void (*fn)());
// Tells a stop handler that is waiting (a closing console) that the
// program has finished its work.
void stopped();

// Fewer heap arenas for many connection threads, where the C library
// has them.
void tune_heap();

// The command line in UTF-8 (Windows: from the wide command line, so that
// any file name comes through whatever the code page; POSIX: as given).
std::vector<std::string> command_line(int argc, char **argv);

unsigned long process_id();
// File operations on paths in the encoding of command_line().
// Renames `from` over `to`, replacing it.
bool replace_file(const std::string &from, const std::string &to);
// Opens a file for writing, with "\n" line ends.
std::FILE *open_for_write(const std::string &path);
void remove_file(const std::string &path);

}  // namespace hvx::sim::net
