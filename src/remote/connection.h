// remote::Connection: the only owner of the socket. It holds everything that
// belongs to the one connection (the socket, the network start-up it took,
// the peer-closed state, the bounds, the disconnect callback) and has one
// member per command of the command table. Callers ask it questions
// (usable(), lost()) and issue commands; nobody reads its fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "hvx.h"
#include "platform/platform.h"

namespace hvx::remote {

// How a transport operation ended short of its count.
enum class Fault : std::uint8_t {
    none,
    peer_closed,   // the server closed the connection first: not a failed exchange
    socket_error,  // the send or receive call failed
    timed_out,     // the exchange passed its deadline
    out_of_step,   // bytes no request asked for were waiting before a send
};

// Result of one send or receive: the bytes moved and how it ended. Only
// failed() is a failed exchange; a peer that closes mid-reply is not one.
struct Transfer {
    int count = 0;
    Fault fault = Fault::none;
    bool failed() const { return fault != Fault::none && fault != Fault::peer_closed; }
    bool complete() const { return fault == Fault::none; }
};

// Where the connection's messages go (core's console writer).
struct MessageSink {
    int (*print)(const char *format, ...) = nullptr;
    void (*mark)(char c) = nullptr;
};
void set_message_sink(MessageSink sink);

// One receive call: bytes received, 0 when the peer closed, -1 on error.
using RecvFn = int (*)(void *context, void *data, int len);
// The receive loop over any source of bytes: '!' for every delivery that
// leaves bytes outstanding and for the failing call. The total, 0 when the
// source closed first, -1 on an error.
int receive_loop_with(RecvFn recv, void *context, void *destination, int count);

// The target string cut at its first colon: the host before it and the port
// after it (1069 without a colon; the decimal text read as atoi reads it,
// low 16 bits). false when the port comes out as 0.
struct Target {
    std::string host;
    std::uint16_t port = 0;
};
bool parse_target(const char *target, Target *out);

// Floor rate that a bounded exchange is granted on top of its bound:
// deadline = bound + (bytes sent and expected) / floor_bytes_per_ms.
inline constexpr int floor_bytes_per_ms = 1000;  // 1 MB/s

class Connection {
public:
    // --- questions -------------------------------------------------------
    // A socket is stored and the peer has not closed it.
    bool usable() const { return socket_ != platform::invalid_socket && !peer_closed_; }
    // Not usable: a failed exchange or hvx_close ended it, it never stood, or
    // the peer closed it in the middle of a reply.
    bool lost() const { return !usable(); }
    // A socket is stored (connected, or left unconnected by a failed connect).
    bool stored() const { return socket_ != platform::invalid_socket; }
    // Bytes received on the socket and not read yet; -1 without a socket.
    int unread() const { return platform::socket_pending(socket_); }
    // TCP_NODELAY as set on the socket: 1, 0, or -1 without a socket.
    int nodelay_option() const;

    // --- settings (apply to the open connection and later ones) ----------
    void set_timeout(int ms);
    int timeout() const { return timeout_ms_; }
    void set_busy_poll(int us) { busy_poll_us_ = us > 0 ? us : 0; }
    void set_nodelay(bool on);
    void set_disconnect_callback(hvx_callback callback) { disconnect_callback_ = callback; }
    hvx_callback disconnect_callback() const { return disconnect_callback_; }

    // --- lifecycle --------------------------------------------------------
    // Connects to "host[:port]"; 1 on success, 0 after printing the step's
    // message. A connection still in place is torn down first.
    int connect_step(const char *target);
    // Close the socket, clean up the network layer once, store the invalid socket.
    void teardown();
    // Back to the initial values, releasing every start-up still held,
    // without the disconnect callback (the state reset between tests).
    void reset();

    // --- the command table ---------------------------------------------
    std::uint32_t version();                            // reply word; -1
    std::uint32_t reg_read(int index);                  // reply word; 0xFFFFFFFF
    int reg_write(int index, std::uint32_t value);      // 1; 0
    int mem_read(std::uint32_t address, std::uint32_t size, void *destination);  // n; -1
    void *mem_vaddr(int offset);                        // address; null
    int mem_read_table(void *destination, const mem_table_item *items, int count);  // count; -1; 0
    int adc_reset();                                    // 1; 0
    int adc_freq(int mhz);                              // 1; 0
    int clk_phase(int value);                           // reply word; -1
    int get_status(void *buffer);                       // 1; 0
    int upp_status(void *buffer);                       // 4 + bytes of the rest; -1
    int mca_header(void *buffer);                       // 128; -1
    int mca_start(int value, int flag1, int flag2);     // 20; -1
    int mca_stop();                                     // 12; -1
    int mca_clear();                                    // 12; -1
    int evcap_start(int a, int b, int c);               // 20; -1
    int evcap_status(int *status);                      // word 0; 9
    int evcap_getdata();                                // 12; -1
    int mca_data(void *buffer, int size);               // the receive's result

private:
    // One exchange's deadline (none when no bound is set).
    struct Deadline {
        long long end = 0;  // performance-counter value; 0 = unbounded
        void extend(const Connection &c, std::int64_t bytes);
    };
    Deadline start_exchange(std::int64_t bytes) const;

    Transfer send_bytes(const void *data, int len, bool reads_reply);
    Transfer send_request(std::uint32_t command, std::uint32_t third,
                          std::initializer_list<std::uint32_t> payload);
    Transfer receive(void *destination, int count, const Deadline &deadline);
    Transfer receive_discard(std::int64_t count, const Deadline &deadline);
    // Request with a 4-byte reply word (0 where bytes never arrived).
    Transfer exchange_word(std::uint32_t command, std::uint32_t third,
                           std::initializer_list<std::uint32_t> payload, std::uint32_t *reply);
    // Request without a reply: bytes sent, or -1.
    int send_only(std::uint32_t command, std::uint32_t third,
                  std::initializer_list<std::uint32_t> payload);
    int recv_once(void *data, int len, const Deadline &deadline, Fault *fault);
    bool stream_in_step();
    void failure_path();
    int connect_to(const std::uint8_t addr[4], std::uint16_t port);

    platform::Socket socket_ = platform::invalid_socket;
    bool peer_closed_ = false;
    // A command whose reply a later hvx_get_mcadata collects was sent: bytes
    // waiting before a request are legitimate until that data is taken.
    bool deferred_open_ = false;
    int timeout_ms_ = 0;
    int busy_poll_us_ = 0;
    bool nodelay_ = false;
    hvx_callback disconnect_callback_ = nullptr;
};

}  // namespace hvx::remote
