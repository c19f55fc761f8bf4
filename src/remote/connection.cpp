// The request path on the one connection. Any failed exchange ends the
// connection at once through the failure path; a peer that closes in the
// middle of a reply is not a failed exchange.
#include "remote/connection.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "remote/framing.h"

namespace hvx::remote {

namespace {

MessageSink sink;

template <typename... Args>
void print(const char *format, Args... args) {
    if (sink.print != nullptr) sink.print(format, args...);
}

void mark() {
    if (sink.mark != nullptr) sink.mark('!');
}

long long now() { return platform::perf_counter(); }

// Counter ticks in ms milliseconds and in us microseconds (at least one).
long long ticks_of_ms(long long ms) { return ms * platform::perf_frequency() / 1000; }
long long ticks_of_us(long long us) {
    const long long t = us * platform::perf_frequency() / 1000000;
    return t > 0 ? t : 1;
}

}  // namespace

void set_message_sink(MessageSink s) { sink = s; }

int receive_loop_with(RecvFn recv, void *context, void *destination, int count) {
    auto *p = static_cast<std::uint8_t *>(destination);
    int total = 0;
    while (count > 0) {
        int n = recv(context, p, count);
        // One marker for every delivery that leaves bytes outstanding, and
        // for the failing call.
        if (n != count) mark();
        if (n <= 0) return n < 0 ? -1 : 0;
        p += n;
        count -= n;
        total += n;
    }
    return total;
}

// --- settings ---------------------------------------------------------

int Connection::nodelay_option() const { return platform::socket_get_nodelay(socket_); }

void Connection::set_timeout(int ms) {
    timeout_ms_ = ms > 0 ? ms : 0;
    if (stored()) platform::socket_set_timeouts(socket_, timeout_ms_);
}

void Connection::set_nodelay(bool on) {
    nodelay_ = on;
    if (stored()) platform::socket_set_nodelay(socket_, on);
}

// --- failure path and teardown ------------------------------------------

void Connection::failure_path() {
    if (disconnect_callback_ != nullptr && stored()) disconnect_callback_();
    teardown();
}

void Connection::teardown() {
    platform::socket_close(socket_);
    platform::net_cleanup();
    socket_ = platform::invalid_socket;
    peer_closed_ = false;
    deferred_open_ = false;
}

void Connection::reset() {
    if (stored()) platform::socket_close(socket_);
    while (platform::net_startups_held() > 0) platform::net_cleanup();
    *this = Connection{};
}

// --- deadline -----------------------------------------------------------

Connection::Deadline Connection::start_exchange(std::int64_t bytes) const {
    Deadline d;
    if (timeout_ms_ <= 0) return d;
    d.end = now() + ticks_of_ms(timeout_ms_);
    d.extend(*this, bytes);
    return d;
}

void Connection::Deadline::extend(const Connection &, std::int64_t bytes) {
    if (end != 0 && bytes > 0) end += ticks_of_ms(bytes / floor_bytes_per_ms);
}

// --- send and receive ---------------------------------------------------

// Bytes waiting before a request that no earlier request asked for mean the
// stream is out of step: every later reply would be read from the wrong
// bytes. Only requests that read a reply of their own are checked: bytes
// waiting before a request without one cannot be misread by it, and the next
// request that reads finds them.
bool Connection::stream_in_step() {
    // While a deferred reply is owed, waiting bytes are that reply.
    if (deferred_open_ || !stored()) return true;
    const int waiting = platform::socket_pending(socket_);
    if (waiting <= 0) return true;
    print("Connection out of step: %d unexpected bytes waiting before a request\n", waiting);
    return false;
}

Transfer Connection::send_bytes(const void *data, int len, bool reads_reply) {
    if (reads_reply && !stream_in_step()) {
        failure_path();
        return {0, Fault::out_of_step};
    }
    const int n = platform::socket_send(socket_, data, len);
    if (n <= 0) {
        failure_path();
        return {0, Fault::socket_error};
    }
    return {n, Fault::none};
}

Transfer Connection::send_request(std::uint32_t command, std::uint32_t third,
                                  std::initializer_list<std::uint32_t> payload) {
    const ReplyKind kind = reply_of(command).kind;
    std::uint8_t record[request_record_size];
    std::uint32_t words[5] = {0, 0, 0, 0, 0};
    std::size_t n = 0;
    for (std::uint32_t w : payload) {
        if (n == 5) break;
        words[n++] = w;
    }
    const std::size_t len = frame_request(record, command, third, words, n);
    return send_bytes(record, static_cast<int>(len),
                      kind != ReplyKind::none && kind != ReplyKind::deferred);
}

// One receive call within the deadline: busy polling first when asked, then a
// wait bounded by what is left of the deadline, then the receive itself.
int Connection::recv_once(void *data, int len, const Deadline &deadline, Fault *fault) {
    if (busy_poll_us_ > 0) {
        long long spin_end = now() + ticks_of_us(busy_poll_us_);
        if (deadline.end != 0 && deadline.end < spin_end) spin_end = deadline.end;
        while (platform::socket_readable(socket_, 0) == 0 && now() < spin_end) {
        }
    }
    if (deadline.end != 0) {
        const long long left = deadline.end - now();
        const long long freq = platform::perf_frequency();
        long long left_ms = left <= 0 ? 0 : (left * 1000 + freq - 1) / freq;
        if (left_ms > 0x7FFFFFFF) left_ms = 0x7FFFFFFF;
        const int ready = platform::socket_readable(socket_, int(left_ms));
        if (ready == 0) {
            *fault = Fault::timed_out;
            return -1;
        }
    }
    const int n = platform::socket_recv(socket_, data, len);
    if (n < 0) *fault = Fault::socket_error;
    return n;
}

Transfer Connection::receive(void *destination, int count, const Deadline &deadline) {
    struct Context {
        Connection *c;
        const Deadline *d;
        Fault fault;
    } ctx{this, &deadline, Fault::socket_error};
    auto fn = [](void *context, void *data, int len) {
        auto *x = static_cast<Context *>(context);
        return x->c->recv_once(data, len, *x->d, &x->fault);
    };
    const int n = receive_loop_with(fn, &ctx, destination, count);
    if (n < 0) {
        failure_path();
        return {0, ctx.fault};
    }
    if (n == 0 && count > 0) {
        peer_closed_ = true;
        return {0, Fault::peer_closed};
    }
    return {n, Fault::none};
}

// Receives count bytes and drops them, so that the connection stays in step.
Transfer Connection::receive_discard(std::int64_t count, const Deadline &deadline) {
    std::uint8_t drop[4096];
    Transfer total;
    while (count > 0) {
        const int want = count > std::int64_t(sizeof drop) ? int(sizeof drop) : int(count);
        Transfer t = receive(drop, want, deadline);
        if (!t.complete()) return {total.count, t.fault};
        total.count += t.count;
        count -= t.count;
    }
    return total;
}

// The commands answered with one word.
static_assert(fixed_reply(CMD_VERSION) == 4 && fixed_reply(CMD_REG_READ) == 4 &&
              fixed_reply(CMD_REG_WRITE) == 4 && fixed_reply(CMD_ADC_RESET) == 4 &&
              fixed_reply(CMD_ADC_FREQ) == 4 && fixed_reply(CMD_CLK_PHASE) == 4 &&
              address_query_reply == 4);

Transfer Connection::exchange_word(std::uint32_t command, std::uint32_t third,
                                   std::initializer_list<std::uint32_t> payload,
                                   std::uint32_t *reply) {
    Deadline d = start_exchange(std::int64_t(header_size) + 4 * std::int64_t(payload.size()) + 4);
    Transfer t = send_request(command, third, payload);
    if (t.failed()) return t;
    // Bytes that never arrive (peer closed mid-reply) read as 0.
    std::uint8_t buf[4] = {0, 0, 0, 0};
    t = receive(buf, command == CMD_MEM_READ ? address_query_reply : fixed_reply(command), d);
    if (t.failed()) return t;
    if (reply != nullptr) *reply = get_le32(buf);
    return t;
}

int Connection::send_only(std::uint32_t command, std::uint32_t third,
                          std::initializer_list<std::uint32_t> payload) {
    Transfer t = send_request(command, third, payload);
    if (t.failed()) return -1;
    if (reply_of(command).kind == ReplyKind::deferred) deferred_open_ = true;
    return t.count;
}

// --- the command table ------------------------------------------------

std::uint32_t Connection::version() {
    std::uint32_t v = 0;
    return exchange_word(CMD_VERSION, 4, {}, &v).failed() ? 0xFFFFFFFFu : v;
}

std::uint32_t Connection::reg_read(int index) {
    std::uint32_t v = 0;
    return exchange_word(CMD_REG_READ, 4, {std::uint32_t(index)}, &v).failed() ? 0xFFFFFFFFu : v;
}

int Connection::reg_write(int index, std::uint32_t value) {
    return exchange_word(CMD_REG_WRITE, 8, {std::uint32_t(index), value}, nullptr).failed() ? 0 : 1;
}

int Connection::mem_read(std::uint32_t address, std::uint32_t size, void *destination) {
    Deadline d = start_exchange(20 + std::int64_t(size));
    if (send_request(CMD_MEM_READ, 8, {address, size}).failed()) return -1;
    // The reply lands straight in the caller's buffer.
    Transfer t = receive(destination, static_cast<int>(size), d);
    return t.failed() ? -1 : t.count;
}

void *Connection::mem_vaddr(int offset) {
    std::uint32_t v = 0;
    if (exchange_word(CMD_MEM_READ, 4, {std::uint32_t(offset)}, &v).failed()) return nullptr;
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(v));
}

// One request carrying every item and one reply with the blocks back to back.
// Nothing is sent (result 0) when the request or the reply could not be
// expressed as a signed 32-bit length, or an item size is negative: such a
// reply could not be received and the connection would fall out of step.
int Connection::mem_read_table(void *destination, const mem_table_item *items, int count) {
    if (count < 0) return 0;
    if (count > 0 && items == nullptr) return 0;
    const std::int64_t request_len = 12 + 8 * static_cast<std::int64_t>(count);
    if (request_len > max_len) return 0;
    std::int64_t reply_len = 0;
    for (int i = 0; i < count; ++i) {
        if (items[i].size < 0) return 0;
        reply_len += items[i].size;
        if (reply_len > max_len) return 0;
    }
    std::unique_ptr<std::uint8_t[]> request(
        new (std::nothrow) std::uint8_t[static_cast<std::size_t>(request_len)]);
    if (request == nullptr) return 0;
    frame_request(request.get(), CMD_MEM_READ_TABLE, 8u * static_cast<std::uint32_t>(count), nullptr, 0);
    for (int i = 0; i < count; ++i) {
        put_le32(request.get() + 12 + 8 * i, items[i].addr);
        put_le32(request.get() + 16 + 8 * i, static_cast<std::uint32_t>(items[i].size));
    }
    Deadline d = start_exchange(request_len + reply_len);
    if (send_bytes(request.get(), static_cast<int>(request_len), true).failed()) return -1;
    if (receive(destination, static_cast<int>(reply_len), d).failed()) return -1;
    return count;
}

int Connection::adc_reset() { return exchange_word(CMD_ADC_RESET, 0, {}, nullptr).failed() ? 0 : 1; }

int Connection::adc_freq(int mhz) {
    return exchange_word(CMD_ADC_FREQ, 4, {std::uint32_t(mhz)}, nullptr).failed() ? 0 : 1;
}

int Connection::clk_phase(int value) {
    std::uint32_t current = 0;
    if (exchange_word(CMD_CLK_PHASE, 4, {std::uint32_t(value)}, &current).failed()) return -1;
    return static_cast<int>(current);
}

int Connection::get_status(void *buffer) {
    constexpr int n = fixed_reply(CMD_GET_STATUS);
    Deadline d = start_exchange(12 + n);
    if (send_request(CMD_GET_STATUS, 4, {}).failed()) return 0;
    return receive(buffer, n, d).failed() ? 0 : 1;
}

int Connection::upp_status(void *buffer) {
    static_assert(reply_of(CMD_UPP_STATUS).kind == ReplyKind::prefixed);
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[upp_scratch_size]());
    if (scratch == nullptr) return -1;
    Deadline d = start_exchange(12 + 4);
    if (send_request(CMD_UPP_STATUS, 0, {}).failed()) return -1;
    std::uint8_t word[4] = {0, 0, 0, 0};
    if (receive(word, 4, d).failed()) return -1;
    const std::int32_t len = static_cast<std::int32_t>(get_le32(word));

    int got = 0;
    if (len > 4) {
        d.extend(*this, len);
        // The block's bytes beyond the scratch block are received and dropped.
        const int kept = len > upp_scratch_size ? upp_scratch_size - 4 : len - 4;
        Transfer t = receive(scratch.get() + 4, kept, d);
        if (t.failed()) return -1;
        got = t.count;
        if (t.complete() && len > upp_scratch_size) {
            Transfer rest = receive_discard(std::int64_t(len) - upp_scratch_size, d);
            if (rest.failed()) return -1;
            got = rest.complete() ? got + rest.count : 0;
        }
    }
    const std::uint32_t copy =
        std::uint32_t(len) < std::uint32_t(upp_copy_limit) ? std::uint32_t(len) : upp_copy_limit;
    std::memcpy(buffer, scratch.get(), copy);
    put_le32(static_cast<std::uint8_t *>(buffer), std::uint32_t(len));
    return 4 + got;
}

int Connection::mca_header(void *buffer) {
    constexpr int n = fixed_reply(CMD_MCA_HEADER);
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[n]());
    if (scratch == nullptr) return -1;
    Deadline d = start_exchange(12 + n);
    if (send_request(CMD_MCA_HEADER, 4, {}).failed()) return -1;
    Transfer t = receive(scratch.get(), n, d);
    std::memcpy(buffer, scratch.get(), 64);
    return t.failed() ? -1 : t.count;
}

int Connection::mca_start(int value, int flag1, int flag2) {
    const std::uint32_t flags = (flag1 != 0 ? 1u : 0u) | (flag2 != 0 ? 2u : 0u);
    return send_only(CMD_MCA_START, 8, {std::uint32_t(value), flags});
}

int Connection::mca_stop() { return send_only(CMD_MCA_STOP, 0, {}); }

int Connection::mca_clear() { return send_only(CMD_MCA_CLEAR, 0, {}); }

int Connection::evcap_start(int a, int b, int c) {
    return send_only(CMD_EVCAP_START, std::uint32_t(a), {std::uint32_t(b), std::uint32_t(c)});
}

int Connection::evcap_status(int *status) {
    constexpr int n = fixed_reply(CMD_EVCAP_STATUS);
    Deadline d = start_exchange(12 + n);
    std::uint8_t scratch[n] = {};
    void *reply = status != nullptr ? static_cast<void *>(status) : scratch;
    // A reply that cannot be received reports like a failed send: the
    // connection is gone either way, and the block holds no status.
    if (send_request(CMD_EVCAP_STATUS, 0, {}).failed() || receive(reply, n, d).failed()) {
        if (status != nullptr) {
            status[0] = 9;
            status[1] = 0;
        }
        return 9;
    }
    return static_cast<int>(get_le32(static_cast<const std::uint8_t *>(reply)));
}

int Connection::evcap_getdata() { return send_only(CMD_EVCAP_GETDATA, 0, {}); }

// Receives only: the next bytes on the connection, whatever they answer. It
// neither marks the peer closed nor ends the connection; once it has taken
// every byte waiting, a deferred reply no longer excuses waiting bytes.
int Connection::mca_data(void *buffer, int size) {
    Deadline d = start_exchange(size);
    Fault fault = Fault::none;
    struct Context {
        Connection *c;
        const Deadline *d;
        Fault *fault;
    } ctx{this, &d, &fault};
    auto fn = [](void *context, void *data, int len) {
        auto *x = static_cast<Context *>(context);
        return x->c->recv_once(data, len, *x->d, x->fault);
    };
    const int n = receive_loop_with(fn, &ctx, buffer, size);
    if (n > 0 && deferred_open_ && platform::socket_pending(socket_) == 0) deferred_open_ = false;
    return n;
}

// --- connect step -------------------------------------------------------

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

int Connection::connect_to(const std::uint8_t addr[4], std::uint16_t port) {
    if (platform::socket_connect(socket_, addr, port, timeout_ms_) != 0) {
        print("Connect error : Server is not running.\n");
        return 0;
    }
    if (timeout_ms_ > 0) platform::socket_set_timeouts(socket_, timeout_ms_);
    if (nodelay_) platform::socket_set_nodelay(socket_, true);
    return 1;
}

int Connection::connect_step(const char *target) {
    if (target == nullptr) {
        print("Invalid target.\n");
        return 0;
    }
    // A connection still in place is ended first (without the disconnect
    // callback), so a reopen leaks no socket and leaves no stale connection
    // on the board server.
    if (stored() || platform::net_startups_held() > 0) teardown();

    // A private copy cut at the first colon: the host before it, the port after.
    Target t;
    if (!parse_target(target, &t)) {
        print("Invalid port number.\n");
        return 0;
    }
    const std::string &host = t.host;
    const std::uint16_t port = t.port;

    if (platform::net_startup() != 0) {
        print("WSAStartup error\n");
        return 0;
    }
    socket_ = platform::socket_create();
    peer_closed_ = false;
    deferred_open_ = false;
    if (socket_ == platform::invalid_socket) {
        print("Socket error\n");
        return 0;
    }

    std::uint8_t addr[4] = {0, 0, 0, 0};
    if (platform::ipv4_from_text(host.c_str(), addr) == 1) return connect_to(addr, port);

    platform::Resolved r = platform::resolve_ipv4(host.c_str());
    if (r.error == platform::resolve_host_not_found) {
        print("Host '%s' not found.\n", host.c_str());
        return 0;
    }
    if (r.error != 0) {
        print("error %d\n", r.error);
        return 0;
    }
    if (r.ipv6) {
        print("Remote host is IPv6 only. Halvex remote server does not support IPv6 yet.\n");
        return 0;
    }
    if (r.addr[0] == 0 && r.addr[1] == 0 && r.addr[2] == 0 && r.addr[3] == 0) {
        print("Host '%s' can not be resolved.\n", host.c_str());
        return 0;
    }
    char text[64];
    platform::ipv4_to_text(r.addr, text, sizeof text);
    print("Connect to %s\n", text);
    return connect_to(r.addr, port);
}

}  // namespace hvx::remote
