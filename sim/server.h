// The TCP server: accepts connections on IPv4, serves each on its own thread
// with the board model under one lock, and injects the faults the options
// ask for. Bad requests end their own connection only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "dispatch.h"
#include "options.h"
#include "platform/sim_net.h"

namespace hvx::sim {

// One line to stdout (request logs) or stderr (problems), whole lines only.
void log_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

class Server {
public:
    explicit Server(const Options &opts);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens; false with a reason on failure.
    bool listen(std::string &error);
    std::uint16_t port() const { return port_; }
    const std::string &host() const { return bound_host_; }

    // Serves until stop(); then closes every connection and returns.
    void run();
    // Asks run() to return. Safe in a signal handler (one write to wake the accept loop).
    void stop();

    // Monotonic nanoseconds since the server was made: the board's clock.
    std::uint64_t now_ns() const;

private:
    // Connection state: idle since a time (ns of now_ns(), >= 0), busy with
    // a request or its reply, or evicted by a new connection.
    static constexpr std::int64_t state_busy = -1, state_evicted = -2;
    struct Conn {
        net::Socket fd = net::invalid_socket;
        int id = 0;
        std::thread thread;
        std::atomic<bool> done{false};
        std::atomic<std::int64_t> state{state_busy};
        std::vector<std::uint8_t> stage;  // send_reply's staging buffer
        // Problems logged in the current second, and those dropped.
        std::uint64_t log_window = 0;
        int log_lines = 0;
        std::uint64_t log_dropped = 0;
    };
    enum class End { peer_closed, failed, timed_out, evicted, stopping, bad_request, fault };
    void serve(Conn &c);
    End serve_requests(Conn &c, RequestParser &parser, std::uint64_t &sent_total, bool &in_reply);
    long receive(Conn &c, std::uint8_t *buf, std::size_t len, std::uint64_t deadline_ns);
    bool catch_up(std::unique_lock<std::mutex> &lock, std::uint64_t now);
    bool send_plain(Conn &c, const std::uint8_t *p, std::size_t len, std::uint64_t &sent_total);
    bool send_reply(Conn &c, const Reply &reply, std::uint64_t &sent_total);
    bool send_gathered(Conn &c, const std::vector<Segment> &segs, std::uint64_t &sent_total);
    bool send_table(Conn &c, const std::vector<TableItem> &items, std::uint64_t &sent_total,
                    std::size_t &outside);
    bool send_segments(Conn &c, const std::vector<Segment> &segs, std::uint64_t &sent_total);
    void problem(Conn &c, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void flush_dropped(Conn &c);
    void close_conn(Conn &c, bool reset);
    void reap(bool all);
    bool make_room(std::uint64_t now);

    Options opts_;
    std::chrono::steady_clock::time_point t0_;
    std::mutex board_mu_;
    // Requests waiting for board_mu_: a long job that releases the lock
    // between slices lets them go first (a plain unlock and relock would
    // often win the lock straight back and starve them).
    std::atomic<int> board_waiters_{0};
    std::unique_lock<std::mutex> lock_board();
    void let_waiters_in();
    Board board_;
    net::Socket listen_fd_ = net::invalid_socket;
    net::Waker waker_;
    std::uint16_t port_ = 0;
    std::string bound_host_;
    std::mutex conns_mu_;
    std::list<std::unique_ptr<Conn>> conns_;
    int next_id_ = 1;
    std::atomic<bool> stopping_{false};
};

}  // namespace hvx::sim
