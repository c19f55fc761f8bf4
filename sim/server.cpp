#include "server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "platform/sim_net.h"
#include "protocol.h"

namespace hvx::sim {

namespace {

// One lock for both streams, so lines from different connection threads do not mix even when
// stdout and stderr share a terminal.
std::mutex log_mu;

// Formats outside the lock and holds it only for the write. Text beyond 1023 characters is cut,
// but the newline is added afterwards, so a cut line still ends properly.
void vlog(FILE *f, const char *fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(log_mu);
    std::fprintf(f, "hvx-sim: %s\n", buf);
    std::fflush(f);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void log_out(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(stdout, fmt, ap);
    va_end(ap);
}

void log_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(stderr, fmt, ap);
    va_end(ap);
}

// The board is created at time 0, which matches now_ns() because t0_ is taken just before it;
// wall-clock time is handed over once, here.
Server::Server(const Options &opts)
    : opts_(opts), t0_(std::chrono::steady_clock::now()), board_(opts, 0, std::int64_t(std::time(nullptr))) {}

Server::~Server() {
    reap(true);
    if (listen_fd_ != net::invalid_socket) net::close_socket(listen_fd_);
}

// Based on the steady clock, so setting the system time does not move the board's clock.
std::uint64_t Server::now_ns() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - t0_)
                             .count());
}

bool Server::listen(std::string &error) {
    if (!net::startup(error) || !waker_.open(error)) return false;
    listen_fd_ = net::listen_tcp(opts_.listen_host, opts_.port, bound_host_, port_, error);
    return listen_fd_ != net::invalid_socket;
}

void Server::stop() { waker_.wake(); }

// Joins finished connection threads (or, with `all`, ends and joins every one).
void Server::reap(bool all) {
    std::list<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> lock(conns_mu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (all && (*it)->fd != net::invalid_socket) net::shutdown_socket((*it)->fd);
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : finished) {
        if (c->thread.joinable()) c->thread.join();
        std::lock_guard<std::mutex> lock(conns_mu_);
        if (c->fd != net::invalid_socket) net::close_socket(c->fd);
        c->fd = net::invalid_socket;
    }
}

// With every slot taken, evicts the connection idle longest if it has been
// idle more than --idle-evict seconds. Under conns_mu_. True when room was made.
bool Server::make_room(std::uint64_t now) {
    Conn *oldest = nullptr;
    std::int64_t since = 0;
    for (auto &c : conns_) {
        const std::int64_t st = c->state.load(std::memory_order_relaxed);
        if (st >= 0 && !c->done && (!oldest || st < since)) {
            oldest = c.get();
            since = st;
        }
    }
    const double idle_s = oldest ? double(std::int64_t(now) - since) / 1e9 : 0;
    if (!oldest || idle_s <= opts_.idle_evict) return false;
    // The connection may have become busy since: then it stays.
    if (!oldest->state.compare_exchange_strong(since, state_evicted)) return false;
    log_err("conn %d: idle for %.1f s with every connection slot taken; evicted to make room for a new connection",
            oldest->id, idle_s);
    if (oldest->fd != net::invalid_socket) net::shutdown_socket(oldest->fd);
    return true;
}

void Server::run() {
    for (;;) {
        const int r = net::wait_accept(listen_fd_, waker_);
        if (r < 0) {
            log_err("poll: %s", net::error_text(net::last_error()).c_str());
            break;
        }
        if (r == 2) break;
        if (r == 0) continue;
        const net::Socket fd = net::accept_conn(listen_fd_);
        if (fd == net::invalid_socket) {
            const int err = net::last_error();
            if (!net::is_quiet_accept_error(err)) log_err("accept: %s", net::error_text(err).c_str());
            continue;
        }
        reap(false);
        std::lock_guard<std::mutex> lock(conns_mu_);
        int open = 0;
        for (auto &c : conns_)
            if (!c->done && c->state.load(std::memory_order_relaxed) != state_evicted) ++open;
        if (open >= opts_.max_connections && !make_room(now_ns())) {
            log_err("refusing a connection: %d connections already open", open);
            net::close_socket(fd);
            continue;
        }
        // Out of memory or threads, only this connection is refused.
        try {
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->id = next_id_++;
            Conn *raw = c.get();
            conns_.push_back(std::move(c));
            try {
                raw->thread = std::thread([this, raw] {
                    serve(*raw);
                    // The staging buffer goes now, not when the next accept
                    // reaps the connection.
                    std::vector<std::uint8_t>().swap(raw->stage);
                    raw->done = true;
                });
            } catch (...) {
                conns_.pop_back();
                throw;
            }
        } catch (const std::exception &e) {
            log_err("refusing a connection: cannot start serving it (%s)", e.what());
            net::close_socket(fd);
        }
    }
    stopping_ = true;
    net::close_socket(listen_fd_);
    listen_fd_ = net::invalid_socket;
    reap(true);
}

void Server::close_conn(Conn &c, bool reset) {
    std::lock_guard<std::mutex> lock(conns_mu_);
    if (c.fd == net::invalid_socket) return;
    if (reset)
        net::reset_socket(c.fd);
    else
        net::close_socket(c.fd);
    c.fd = net::invalid_socket;
}

// Plain bytes with as few sends as the socket takes (one, for a register
// reply); no fault shapes them.
bool Server::send_plain(Conn &c, const std::uint8_t *p, std::size_t left, std::uint64_t &sent_total) {
    while (left > 0) {
        const long r = net::send_some(c.fd, p, left);
        if (r < 0 && net::is_interrupted(net::last_error())) continue;
        if (r <= 0) return false;  // the peer has gone
        p += r;
        left -= std::size_t(r);
        sent_total += std::uint64_t(r);
    }
    return true;
}

// Sends the reply in as few calls as the faults allow. A gather list of
// many small pieces (a table read's 256-byte blocks) is copied into the
// connection's staging buffer first, up to stage_bytes at a time: the kernel
// copies one contiguous buffer several times faster than the same bytes
// scattered over thousands of iovecs. Large pieces (whole memory pages) go
// out as they are.
bool Server::send_reply(Conn &c, const Reply &reply, std::uint64_t &sent_total) {
    // A reply of plain bytes (every register access) goes out with one send
    // when no fault shapes it: no gather list, no allocation.
    if (reply.gather.empty() && opts_.fault_pieces == 0 && opts_.fault_close_after < 0)
        return send_plain(c, reply.bytes.data(), reply.bytes.size(), sent_total);
    std::vector<Segment> single;
    const std::vector<Segment> *segs = &reply.gather;
    if (reply.gather.empty()) {
        if (reply.bytes.empty()) return true;
        single.push_back({reply.bytes.data(), reply.bytes.size()});
        segs = &single;
    }
    return send_gathered(c, *segs, sent_total);
}

bool Server::send_gathered(Conn &c, const std::vector<Segment> &seg_list, std::uint64_t &sent_total) {
    const std::vector<Segment> *segs = &seg_list;
    std::size_t total = 0;
    for (const auto &s : *segs) total += s.len;
    constexpr std::size_t small_piece = 4096;
    if (segs->size() < 2 || total / segs->size() >= small_piece) return send_segments(c, *segs, sent_total);

    constexpr std::size_t stage_bytes = 4u << 20;
    if (c.stage.size() < stage_bytes) c.stage.resize(stage_bytes);
    std::vector<Segment> batch(1);
    std::size_t i = 0;
    while (i < segs->size()) {
        std::size_t used = 0;
        while (i < segs->size() && used + (*segs)[i].len <= stage_bytes) {
            // The pieces lie apart (one channel's blocks are a quarter of
            // every slot), where the hardware prefetcher does not follow:
            // ask for the lines of a piece a few ahead.
            constexpr std::size_t prefetch_ahead = 8;
            if (i + prefetch_ahead < segs->size()) {
                const Segment &ahead = (*segs)[i + prefetch_ahead];
                for (std::size_t off = 0; off < ahead.len && off < 256; off += 64)
                    __builtin_prefetch(ahead.data + off);
            }
            std::memcpy(c.stage.data() + used, (*segs)[i].data, (*segs)[i].len);
            used += (*segs)[i].len;
            ++i;
        }
        if (used == 0) {
            batch[0] = (*segs)[i++];  // one piece larger than the stage
        } else {
            batch[0] = {c.stage.data(), used};
        }
        if (!send_segments(c, batch, sent_total)) return false;
    }
    return true;
}

// Sends the segments with sendmsg over the gather list, in pieces when
// --fault-pieces asks for it. Counts reply bytes for --fault-close-after.
// False when the connection is to end.
bool Server::send_segments(Conn &c, const std::vector<Segment> &seg_list, std::uint64_t &sent_total) {
    const std::vector<Segment> *segs = &seg_list;
    std::size_t total = 0;
    for (const auto &s : *segs) total += s.len;

    bool close_after = false;
    std::size_t budget = total;
    if (opts_.fault_close_after >= 0) {
        const std::uint64_t limit = std::uint64_t(opts_.fault_close_after);
        const std::uint64_t left = limit > sent_total ? limit - sent_total : 0;
        if (left <= total) {
            budget = std::size_t(left);
            close_after = true;
        }
    }
    const std::size_t piece = opts_.fault_pieces ? opts_.fault_pieces : SIZE_MAX;

    std::size_t seg = 0, off = 0, sent = 0;
    const std::size_t max_iov = net::max_buffers();
    std::vector<net::Buffer> iov;
    iov.reserve(std::min<std::size_t>(segs->size(), max_iov));
    while (sent < budget) {
        const std::size_t chunk = std::min(piece, budget - sent);
        std::size_t chunk_sent = 0;
        while (chunk_sent < chunk) {
            iov.clear();
            std::size_t want = 0;
            std::size_t s = seg, o = off;
            while (s < segs->size() && iov.size() < max_iov && want < chunk - chunk_sent) {
                std::size_t n = std::min((*segs)[s].len - o, chunk - chunk_sent - want);
                if (n > 0) iov.push_back({(*segs)[s].data + o, n});
                want += n;
                o += n;
                if (o == (*segs)[s].len) {
                    ++s;
                    o = 0;
                }
            }
            const long r = net::send_buffers(c.fd, iov.data(), iov.size());
            if (r < 0 && net::is_interrupted(net::last_error())) continue;
            if (r <= 0) return false;  // the peer has gone
            std::size_t adv = std::size_t(r);
            chunk_sent += adv;
            sent += adv;
            sent_total += adv;
            while (adv > 0) {
                std::size_t n = std::min(adv, (*segs)[seg].len - off);
                adv -= n;
                off += n;
                if (off == (*segs)[seg].len) {
                    ++seg;
                    off = 0;
                }
            }
        }
        if (opts_.fault_pieces && sent < budget) sleep_ms(1);
    }
    if (close_after) {
        if (opts_.log) log_out("conn %d: closing after %llu reply bytes (fault)", c.id,
                               (unsigned long long)sent_total);
        close_conn(c, false);
        return false;
    }
    return true;
}

// A table read is gathered and sent table_slice items at a time, under the
// board lock for the gathering only: its memory stays one slice of
// segments and the staging buffer, whatever the table asks for, and no
// other connection waits for more than one slice.
bool Server::send_table(Conn &c, const std::vector<TableItem> &items, std::uint64_t &sent_total,
                        std::size_t &outside) {
    constexpr std::size_t table_slice = 16384;
    std::vector<Segment> segs;
    segs.reserve(std::min(items.size(), table_slice));
    const Board &board = board_;
    for (std::size_t i = 0; i < items.size();) {
        segs.clear();
        const std::size_t end = std::min(items.size(), i + table_slice);
        if (i > 0) let_waiters_in();
        {
            std::unique_lock<std::mutex> lock = lock_board();
            for (; i < end; ++i)
                if (!board.memory().gather(items[i].addr, std::size_t(items[i].size), segs)) ++outside;
        }
        if (stopping_ || !send_gathered(c, segs, sent_total)) return false;
    }
    return true;
}

std::unique_lock<std::mutex> Server::lock_board() {
    board_waiters_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(board_mu_);
    board_waiters_.fetch_sub(1, std::memory_order_relaxed);
    return lock;
}

// Called with board_mu_ released between two slices of a long job: waits,
// at most 2 ms, until the requests that were waiting for the lock have had it.
void Server::let_waiters_in() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (board_waiters_.load(std::memory_order_relaxed) > 0 && !stopping_ &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// Brings the board up to `now` and stores the frames and records due, in
// slices of fill_slice bytes with the lock released between them, so that a
// giant frame never holds the board for longer than one slice. False when
// the server is stopping (the lock is then released).
bool Server::catch_up(std::unique_lock<std::mutex> &lock, std::uint64_t now) {
    constexpr std::size_t fill_slice = 256 << 10;
    board_.advance(now);
    while (board_.fill_some(fill_slice)) {
        lock.unlock();
        if (stopping_) return false;
        let_waiters_in();
        board_waiters_.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
        board_waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
    return true;
}

// Problems that do not end the connection (reads beyond the window, writes
// the register file has no room for) may repeat with every request: at most
// log_burst lines a second per connection are written, and a count of those
// dropped follows.
void Server::problem(Conn &c, const char *fmt, ...) {
    constexpr int log_burst = 10;
    const std::uint64_t window = now_ns() / 1000000000u;
    if (window != c.log_window) {
        flush_dropped(c);
        c.log_window = window;
        c.log_lines = 0;
    }
    if (c.log_lines >= log_burst) {
        ++c.log_dropped;
        return;
    }
    ++c.log_lines;
    char buf[768];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_err("conn %d: %s", c.id, buf);
}

void Server::flush_dropped(Conn &c) {
    if (c.log_dropped == 0) return;
    log_err("conn %d: %llu more problem lines dropped (at most 10 a second are logged)", c.id,
            (unsigned long long)c.log_dropped);
    c.log_dropped = 0;
}

// One receive. Between requests it blocks (after --busy-poll spinning);
// within a request it waits at most until `deadline_ns` (0: none) and
// answers -2 when that passed.
long Server::receive(Conn &c, std::uint8_t *buf, std::size_t len, std::uint64_t deadline_ns) {
    if (deadline_ns) {
        for (;;) {
            const std::uint64_t now = now_ns();
            if (now >= deadline_ns) return -2;
            const int ms = int(std::min<std::uint64_t>((deadline_ns - now + 999999) / 1000000, INT_MAX));
            const int r = net::wait_readable(c.fd, ms);
            if (r < 0) return -1;
            if (r > 0) break;
        }
    } else if (opts_.busy_poll_us > 0) {
        const std::uint64_t until = now_ns() + std::uint64_t(opts_.busy_poll_us) * 1000u;
        do {
            const long n = net::recv_nowait(c.fd, buf, len);
            if (n >= 0) return n;
            const int err = net::last_error();
            if (!net::is_would_block(err) && !net::is_interrupted(err)) return n;
        } while (now_ns() < until && !stopping_.load(std::memory_order_relaxed));
    }
    for (;;) {
        const long n = net::recv_some(c.fd, buf, len);
        if (n < 0 && net::is_interrupted(net::last_error())) continue;
        return n;
    }
}

Server::End Server::serve_requests(Conn &c, RequestParser &parser, std::uint64_t &sent_total, bool &in_reply) {
    const std::uint64_t timeout_ns = std::uint64_t(opts_.request_timeout * 1e9);
    std::vector<std::uint8_t> buf(256 << 10);
    std::int64_t requests = 0;
    std::uint64_t request_began = 0;
    c.state.store(std::int64_t(now_ns()));
    for (;;) {
        const bool mid = parser.in_request();
        const long n = receive(c, buf.data(), buf.size(), mid ? request_began + timeout_ns : 0);
        if (n == -2) return End::timed_out;
        if (n == 0) return End::peer_closed;
        if (n < 0) return End::failed;
        // Busy from here until its replies are out; an evicted connection
        // (the evictor has logged it) ends.
        std::int64_t st = c.state.load(std::memory_order_relaxed);
        if (st == state_evicted || (st != state_busy && !c.state.compare_exchange_strong(st, state_busy))) return End::evicted;
        // Idle from the end of the last reply: for register replies the
        // request's own time is close enough (and saves a clock read).
        std::uint64_t last = 0;
        bool quick = true;
        parser.feed(buf.data(), std::size_t(n));
        bool began_here = !mid;
        while (parser.has_request()) {
            began_here = true;  // whatever is left over began in this piece
            Request req = parser.take();
            ++requests;
            if (opts_.fault_reset_after >= 0 && requests > opts_.fault_reset_after) {
                if (opts_.log) log_out("conn %d: resetting the connection (fault)", c.id);
                close_conn(c, true);
                return End::fault;
            }
            const std::uint64_t now = now_ns();
            last = now;
            const bool needs_memory = (req.command == CMD_MEM_READ && req.third == 8) ||
                                      req.command == CMD_MEM_READ_TABLE ||
                                      (req.command == CMD_REG_WRITE && req.words[0] == REG_CAP_CTRL);
            // Register exchanges, the hot path, are answered from a word on
            // the stack: no reply object, no allocation.
            const bool word_only = !opts_.log && (req.command == CMD_REG_READ || req.command == CMD_REG_WRITE);
            quick = quick && word_only;
            std::uint32_t word = 1;
            Outcome o;
            EvcapBatch batch;
            const bool evcap_data = req.command == CMD_EVCAP_GETDATA;
            {
                std::unique_lock<std::mutex> lock = lock_board();
                if ((needs_memory || board_.fill_eagerly()) && !catch_up(lock, now)) return End::stopping;
                if (evcap_data)
                    batch = board_.evcap_take(now);  // made into bytes below, without the lock
                else if (!word_only)
                    o = req.command == CMD_MEM_READ_TABLE ? check_table(board_, req, now, opts_.log)
                                                          : dispatch(board_, req, now, opts_.log);
                else if (req.command == CMD_REG_READ)
                    word = board_.reg_read(req.words[0], now);
                else if (!board_.reg_write(req.words[0], req.words[1], now))
                    o.problem = dropped_write_problem(req.words[0], req.words[1]);
            }
            if (evcap_data) {
                o.reply.bytes = Board::render_evcap(batch);
                if (opts_.log) o.log = "CMD_EVCAP_GETDATA -> " + std::to_string(o.reply.bytes.size() - 4) + " bytes of records";
            }
            if (opts_.log && !o.log.empty()) log_out("conn %d: %s", c.id, o.log.c_str());
            if (o.close) {
                log_err("conn %d: %s; closing the connection", c.id, o.problem.c_str());
                return End::bad_request;
            }
            if (!o.problem.empty()) problem(c, "%s", o.problem.c_str());
            if (opts_.fault_delay_ms > 0) sleep_ms(opts_.fault_delay_ms);
            in_reply = true;
            std::size_t outside = 0;
            bool sent;
            if (word_only && opts_.fault_pieces == 0 && opts_.fault_close_after < 0) {
                std::uint8_t b[4];
                put_le32(b, word);
                sent = send_plain(c, b, sizeof b, sent_total);
            } else {
                if (word_only) {
                    o.reply.bytes.resize(4);
                    put_le32(o.reply.bytes.data(), word);
                }
                sent = req.command == CMD_MEM_READ_TABLE ? send_table(c, req.items, sent_total, outside)
                                                         : send_reply(c, o.reply, sent_total);
            }
            if (!sent) {
                if (c.fd == net::invalid_socket) return End::fault;  // a fault closed it, and has logged
                if (stopping_) return End::stopping;
                const int err = net::last_error();
                if (net::is_send_timeout(err))
                    log_err("conn %d: the peer took no reply bytes for %g s; closing the connection", c.id,
                            opts_.request_timeout);
                else {
                    std::size_t bytes = word_only ? 4 : o.reply.size();
                    if (req.command == CMD_MEM_READ_TABLE)
                        for (const auto &it : req.items) bytes += std::size_t(it.size);
                    log_err("conn %d: the peer went away during a reply of %zu bytes (%s); closing the connection",
                            c.id, bytes, net::error_text(err).c_str());
                }
                return End::fault;
            }
            in_reply = false;
            if (outside) problem(c, "%s", table_outside_problem(outside).c_str());
        }
        if (parser.failed()) {
            log_err("conn %d: bad request: %s; closing the connection", c.id, parser.error().c_str());
            return End::bad_request;
        }
        if (parser.in_request()) {
            if (began_here) request_began = now_ns();
        } else {
            c.state.store(std::int64_t(last && quick ? last : now_ns()), std::memory_order_relaxed);
        }
    }
}

void Server::serve(Conn &c) {
    // A reply the peer takes nothing of for the request timeout ends the
    // connection (the send fails with a time-out).
    net::tune_connection(c.fd, 4 << 20, opts_.request_timeout);
    if (opts_.log) log_out("conn %d: connected", c.id);

    RequestParser parser;
    std::uint64_t sent_total = 0;
    bool in_reply = false;
    End end;
    int err = 0;
    try {
        end = serve_requests(c, parser, sent_total, in_reply);
        err = net::last_error();
    } catch (const std::bad_alloc &) {
        log_err("conn %d: out of memory for its request; closing the connection", c.id);
        end = End::fault;
    } catch (const std::exception &e) {
        log_err("conn %d: cannot serve its request (%s); closing the connection", c.id, e.what());
        end = End::fault;
    }
    flush_dropped(c);
    // A peer that leaves between requests with an orderly close is the normal
    // end; one that leaves half-way through a request, or with a receive
    // error, is logged like a bad request.
    const bool mid = parser.in_request();
    if (end == End::peer_closed || end == End::failed) {
        if (c.state.load() == state_evicted) end = End::evicted;  // the evictor shut it down and logged
        else if (stopping_) end = End::stopping;             // so did reap()
    }
    switch (end) {
    case End::peer_closed:
        if (mid)
            log_err("conn %d: the peer closed the connection in the middle of a request; closing the connection",
                    c.id);
        break;
    case End::failed:
        log_err("conn %d: receive failed%s: %s; closing the connection", c.id,
                mid ? " in the middle of a request" : "", net::error_text(err).c_str());
        break;
    case End::timed_out:
        log_err("conn %d: a request begun more than %g s ago has not arrived whole (--request-timeout); closing the connection",
                c.id, opts_.request_timeout);
        break;
    default: break;
    }
    if (end == End::stopping) {
        if (mid || in_reply)
            log_err("conn %d: the simulator is stopping; closing the connection in the middle of a %s", c.id,
                    in_reply ? "reply" : "request");
        else if (opts_.log)
            log_out("conn %d: the simulator is stopping; closing the connection", c.id);
    }
    if (opts_.log) log_out("conn %d: closed", c.id);
    close_conn(c, false);
}

}  // namespace hvx::sim
