// The request path on the one connection. Any failed exchange ends the
// connection at once through the failure path; a peer that closes in the
// middle of a reply is not a failed exchange.
#include "remote/transport.h"

#include "core/console.h"
#include "core/state.h"
#include "remote/framing.h"
#include "remote/transport_seam.h"

namespace hvx::remote {

using core::state;

int send_bytes(const void *data, int len) {
    int n = platform::socket_send(state().socket, data, len);
    if (n <= 0) failure_path();
    return n;
}

int send_request(std::uint32_t command, std::uint32_t third,
                 std::initializer_list<std::uint32_t> payload) {
    std::uint8_t record[request_record_size];
    std::uint32_t words[5] = {0, 0, 0, 0, 0};
    std::size_t n = 0;
    for (std::uint32_t w : payload) {
        if (n == 5) break;
        words[n++] = w;
    }
    std::size_t len = frame_request(record, command, third, words, n);
    return send_bytes(record, static_cast<int>(len));
}

int receive_loop_with(RecvFn recv, void *context, void *destination, int count) {
    auto *p = static_cast<std::uint8_t *>(destination);
    int total = 0;
    while (count > 0) {
        int n = recv(context, p, count);
        // One marker for every delivery that leaves bytes outstanding, and
        // for the failing call.
        if (n != count) core::console_putchar('!');
        if (n <= 0) return n < 0 ? -1 : 0;
        p += n;
        count -= n;
        total += n;
    }
    return total;
}

namespace {
// Spins on a zero-wait readiness check for up to us microseconds, so that a
// reply arriving within that time is taken without the scheduler's wake-up.
void busy_poll(platform::Socket s, int us) {
    if (us <= 0) return;
    const long long freq = platform::perf_frequency();
    const long long end = platform::perf_counter() + static_cast<long long>(us) * freq / 1000000;
    while (platform::socket_readable(s, 0) == 0 && platform::perf_counter() < end) {
    }
}

int socket_recv_fn(void *context, void *data, int len) {
    platform::Socket s = *static_cast<platform::Socket *>(context);
    busy_poll(s, state().busy_poll_us);
    return platform::socket_recv(s, data, len);
}
}  // namespace

int receive_loop(platform::Socket s, void *destination, int count) {
    return receive_loop_with(socket_recv_fn, &s, destination, count);
}

int receive(void *destination, int count) {
    int n = receive_loop(state().socket, destination, count);
    if (n < 0) failure_path();
    if (n == 0 && count > 0) state().peer_closed = true;
    return n;
}

bool exchange_word(std::uint32_t command, std::uint32_t third,
                   std::initializer_list<std::uint32_t> payload, std::uint32_t *reply) {
    if (send_request(command, third, payload) <= 0) return false;
    // Bytes that never arrive (peer closed mid-reply) read as 0.
    std::uint8_t buf[4] = {0, 0, 0, 0};
    if (receive(buf, 4) < 0) return false;
    if (reply != nullptr) *reply = get_le32(buf);
    return true;
}

int nodelay_option() { return platform::socket_get_nodelay(state().socket); }

void failure_path() {
    core::State &s = state();
    if (s.disconnect_callback != nullptr && s.socket != platform::invalid_socket)
        s.disconnect_callback();
    teardown();
}

void teardown() {
    core::State &s = state();
    platform::socket_close(s.socket);
    platform::net_cleanup();
    s.socket = platform::invalid_socket;
    s.peer_closed = false;
}

}  // namespace hvx::remote
