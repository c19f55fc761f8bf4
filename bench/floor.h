// The floors: minimal client/server pairs on the same loopback, with the
// socket settings of the library (client: blocking socket, no options, one
// send per message, a plain receive loop) and of hvx-sim (server: the
// options it sets on an accepted connection, one send per reply). Each
// library figure is compared with the floor of the same shape measured in
// the same run.
//
//   round trip  16-byte request in one send, 4-byte reply in one send
//   bulk        20-byte request, answered with n bytes from memory
//   gather      one request carrying (address, 256) pairs, answered with
//               the blocks gathered from memory into one reply
//   spin        the round trip with both ends spinning on non-blocking
//               receives (the busy-poll floor); the server spins for a
//               budget after each reply, then waits blocking
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace hvx::bench::floor {

enum class Kind { round_trip, bulk, gather, spin };
inline constexpr int kinds = 4;

// Memory the floor servers answer from: anonymous, page-aligned and hinted
// for huge pages, as hvx-sim keeps its capture memory, so that a floor is
// never slower than the simulator for a reason that lies off the wire.
class Pages {
public:
    Pages() = default;
    ~Pages();
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    // Maps n bytes (zeros); false when the mapping failed.
    bool allocate(std::size_t n);
    std::uint8_t *data() { return data_; }
    const std::uint8_t *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
};

// A floor server on 127.0.0.1, ephemeral port, serving one connection at a
// time on its own thread (pinned to the server core when one is planned).
// `memory_bytes` is the memory the bulk and gather replies come from; it is
// filled and touched before the server listens, so no reply pays for first
// faults.
class Server {
public:
    // spin_us: the spin server's budget of spinning for the next request.
    Server(Kind kind, std::size_t memory_bytes, int spin_us = 0);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    std::uint16_t port() const { return port_; }

private:
    void serve();
    void serve_connection(int fd);

    bool receive_spinning(int fd, void *dst, std::size_t len);

    Kind kind_;
    int spin_us_ = 0;
    Pages memory_;
    Pages reply_;  // gather: the reply assembled here
    std::vector<std::uint8_t> request_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The three floor servers in a child process of their own, as hvx-sim is a
// process of its own: forked before the caller starts any thread, pinned to
// the server core, and ended when its parent closes the control pipe (or
// dies). Ports are 0 when it could not start.
struct ServerProcess {
    long pid = -1;
    int control = -1;
    std::uint16_t port[kinds] = {};  // indexed by Kind
};
ServerProcess start_server_process(std::size_t bulk_bytes, std::size_t gather_bytes, int spin_us);
void stop_server_process(ServerProcess &p);

// Client side, the way the library does it: a blocking socket with no
// options, one send per message, recv asked for all that is outstanding.
int connect_client(std::uint16_t port);  // -1 on failure
bool send_message(int fd, const void *data, std::size_t len);
bool receive_all(int fd, void *dst, std::size_t len);
// The busy-poll client: recv with MSG_DONTWAIT in a loop until len bytes are
// in, never blocking.
bool receive_all_spin(int fd, void *dst, std::size_t len);
void close_client(int fd);

// Requests in the protocol's framing (magic, command, third word, payload).
void frame_round_trip(std::uint8_t out[16], std::uint32_t index);
void frame_bulk(std::uint8_t out[20], std::uint32_t address, std::uint32_t size);
// One request carrying the block table of a read-out of `channels` channels:
// for each channel in turn, every block of every frame, as the library's
// read-out of that channel addresses them (256 bytes, from byte 1152).
std::vector<std::uint8_t> frame_gather(int channels, int length, int frames);

// Options the server side sets on an accepted connection, as hvx-sim does.
void configure_server_socket(int fd);

}  // namespace hvx::bench::floor
