// The platform layer of the fuzz build (in place of posix.cpp): see
// fuzz_peer.h. Name and address helpers work on text only; no resolver
// call, no socket of the OS.
#include "fuzz_peer.h"

#include <cstdio>
#include <cstring>

#include "core/state.h"
#include "hvx.h"

namespace hvx::fuzz {

namespace {
Peer *current_peer = nullptr;
long long clock_ns = 0;
// Default step of 1 microsecond per counter read; reset_platform restores it.
long long clock_step_ns = 1000;
int startups = 0;
bool connected = false;  // the fake socket has been connected since it was created
int created = 0;
}  // namespace

void set_peer(Peer *peer) { current_peer = peer; }

void set_clock_step(long long step_ns) { clock_step_ns = step_ns; }

// Also drops the peer and the chosen clock step, so a harness must call this before set_peer and
// set_clock_step. Calling it at the end of a run keeps no pointer to a peer that lives on the
// harness's stack.
void reset_platform() {
    current_peer = nullptr;
    clock_ns = 0;
    clock_step_ns = 1000;
    startups = 0;
    connected = false;
    created = 0;
}

int sockets_created() { return created; }

// The connect step on the fake socket (a numeric loopback target connects,
// prints nothing) and the interface type as after an open.
void connect_fake() {
    core::connection().connect_step("127.0.0.1");
    core::select_interface(IF_REMOTE);
}

}  // namespace hvx::fuzz

namespace hvx::platform {

using hvx::fuzz::current_peer;
using hvx::fuzz::fake_socket;

int net_startup() {
    ++hvx::fuzz::startups;
    return 0;
}

void net_cleanup() {
    if (hvx::fuzz::startups > 0) --hvx::fuzz::startups;
}

int net_startups_held() { return hvx::fuzz::startups; }

// Every socket shares one handle value, so creating a new one also disconnects the one before it.
Socket socket_create() {
    hvx::fuzz::connected = false;
    ++hvx::fuzz::created;
    return fake_socket;
}

int socket_connect(Socket s, const std::uint8_t addr[4], std::uint16_t, int) {
    if (s != fake_socket) return -1;
    // A refused address clears the flag too, so a failed connect leaves later sends and receives
    // failing.
    hvx::fuzz::connected = addr[0] == 127 && addr[1] == 0 && addr[2] == 0 && addr[3] == 1;
    return hvx::fuzz::connected ? 0 : -1;
}

int socket_send(Socket s, const void *data, int len) {
    // An unconnected socket fails its sends and receives, as the OS's would.
    if (s != fake_socket || !hvx::fuzz::connected || len < 0) return -1;
    if (current_peer == nullptr) return len;
    return current_peer->on_send(static_cast<const std::uint8_t *>(data), len);
}

int socket_recv(Socket s, void *data, int len) {
    if (s != fake_socket || !hvx::fuzz::connected || len < 0) return -1;
    if (current_peer == nullptr) return 0;
    return current_peer->on_recv(static_cast<std::uint8_t *>(data), len);
}

void socket_set_timeouts(Socket, int) {}

int socket_close(Socket s) {
    if (s != fake_socket) return -1;
    hvx::fuzz::connected = false;
    return 0;
}

int socket_set_nodelay(Socket s, bool) { return s == fake_socket ? 0 : -1; }

int socket_get_nodelay(Socket s) { return s == fake_socket ? 0 : -1; }

// The fake peer answers at once: always readable, and nothing ever waits
// ahead of a request.
int socket_readable(Socket s, int) { return s == fake_socket && hvx::fuzz::connected ? 1 : -1; }

int socket_pending(Socket s) { return s == fake_socket && hvx::fuzz::connected ? 0 : -1; }

int ipv4_from_text(const char *text, std::uint8_t addr[4]) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return 0;
    if (a > 255 || b > 255 || c > 255 || d > 255) return 0;
    addr[0] = std::uint8_t(a);
    addr[1] = std::uint8_t(b);
    addr[2] = std::uint8_t(c);
    addr[3] = std::uint8_t(d);
    return 1;
}

void ipv4_to_text(const std::uint8_t addr[4], char *out, std::size_t capacity) {
    if (capacity == 0) return;
    std::snprintf(out, capacity, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
}

Resolved resolve_ipv4(const char *host) {
    Resolved r;
    if (std::strcmp(host, "localhost") == 0) {
        r.addr[0] = 127;
        r.addr[3] = 1;
    } else {
        r.error = resolve_host_not_found;
    }
    return r;
}

// Advances before returning, so the first read after a reset gives 1000. A positive step lets
// loops that poll for a timeout end without sleeping.
long long perf_counter() {
    hvx::fuzz::clock_ns += hvx::fuzz::clock_step_ns;
    return hvx::fuzz::clock_ns;
}

// One tick is one nanosecond, matching clock_ns.
long long perf_frequency() { return 1000000000LL; }

void sleep_ms(int ms) {
    // Widened before multiplying, as 3000 ms is already 3000000000 ns, beyond a 32-bit int.
    if (ms > 0) hvx::fuzz::clock_ns += static_cast<long long>(ms) * 1000000LL;
}

}  // namespace hvx::platform
