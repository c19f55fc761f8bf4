/*
 * Runs a loopback server on a single thread: serve() accepts one connection at a time, and
 * serve_client() cuts its byte stream into requests, calls the handler and plays back the scripted
 * reply. Handler calls therefore never overlap, and a further client waits until the current
 * connection ends. mu_ guards the records and flags shared with test threads, but is not held
 * while the handler runs or bytes are sent, so a handler may itself call requests().
 */
#include "scripted_peer.h"

#include <chrono>

namespace hvx::test {

namespace {
std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
}  // namespace

Reply Reply::word(std::uint32_t v) { return data(le32s({v})); }
Reply Reply::data(Bytes b) {
    Reply r;
    r.bytes = std::move(b);
    return r;
}
Reply Reply::zeros(std::size_t n) { return data(Bytes(n, 0)); }

Bytes le32s(std::initializer_list<std::uint32_t> words) {
    Bytes out;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(w >> (8 * i)));
    return out;
}

// The stream has no other framing, so a wrong size here shifts every later request on the
// connection. Command 6 with a third word of 16 carries two address and size pairs, 28 bytes with
// the header. An unlisted command counts as having no payload.
std::size_t payload_size(std::uint32_t command, std::uint32_t third) {
    switch (command) {
    case 1: case 257: case 258: return 4;       // register index / one argument
    case 2: case 263: case 266: return 8;       // two words
    case 3: return third == 8 ? 8 : 4;          // block read or address query
    case 6: return third;                       // table: 8 x count
    default: return 0;                          // version, reset, status, stop ...
    }
}

ScriptedPeer::ScriptedPeer(Handler handler)
    : handler_(std::move(handler)), listener_(net::bad_sock), client_(net::bad_sock) {
    // Here rather than in the initialiser list: port_ is declared after
    // listener_, so its default initialiser would overwrite the bound port.
    listener_ = net::listen_loopback(&port_);
    // Started in the body, when every member is built; mu_ and cv_ are declared after thread_ and
    // would not exist yet if the initialiser list started it.
    thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stopping_ = true;
    }
    // The thread sees the flag at its next poll, within about 20 ms unless a handler or pause is
    // still running. The listener is closed only after the join, so serve() never polls a closed
    // socket.
    thread_.join();
    net::close_sock(listener_);
}

std::string ScriptedPeer::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<Request> ScriptedPeer::requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

Bytes ScriptedPeer::received() const {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
}

int ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> l(mu_);
    return connections_;
}

bool ScriptedPeer::stopping() const {
    std::lock_guard<std::mutex> l(mu_);
    return stopping_;
}

bool ScriptedPeer::wait_closed(int timeout_ms) {
    std::unique_lock<std::mutex> l(mu_);
    // open_ is also false before the first accept, so a call made that early returns true at once.
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !open_; });
}

void ScriptedPeer::serve() {
    for (;;) {
        // Poll rather than block, so that the destructor can stop the thread
        // on every platform (Wine does not wake a blocked accept or recv).
        int ready = net::wait_readable(listener_, 20);
        if (stopping()) return;
        if (ready == 0) continue;
        if (ready < 0) return;
        net::Sock c = net::accept_one(listener_);
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stopping_ || c == net::bad_sock) {
                if (c != net::bad_sock) net::close_sock(c);
                return;
            }
            ++connections_;
            open_ = true;
            client_ = c;
        }
        // Returns only after closing or resetting c, so open_ going false below means the socket
        // is really gone.
        serve_client(c);
        {
            std::lock_guard<std::mutex> l(mu_);
            open_ = false;
            client_ = net::bad_sock;
        }
        cv_.notify_all();
    }
}

void ScriptedPeer::serve_client(net::Sock c) {
    // Holds the tail of an incomplete request between reads, since TCP may split one request or
    // deliver several together.
    Bytes pending;
    std::uint8_t buf[65536];
    for (;;) {
        int ready = net::wait_readable(c, 20);
        if (stopping()) {
            net::close_sock(c);
            return;
        }
        if (ready == 0) continue;
        int n = net::recv_some(c, buf, sizeof buf);
        if (n <= 0) {
            net::close_sock(c);
            return;
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            received_.insert(received_.end(), buf, buf + n);
        }
        pending.insert(pending.end(), buf, buf + n);
        // Answer every complete request in what has arrived.
        for (;;) {
            // The header is three little-endian words, with the command at offset 4 and the third
            // word at 8. Command 2 is complete at 12 + 8 = 20 bytes.
            if (pending.size() < 12) break;
            std::uint32_t cmd = le32(&pending[4]);
            std::uint32_t third = le32(&pending[8]);
            std::size_t total = 12 + payload_size(cmd, third);
            if (pending.size() < total) break;
            Request r;
            r.command = cmd;
            r.third = third;
            r.bytes.assign(pending.begin(), pending.begin() + long(total));
            for (std::size_t i = 12; i + 4 <= total; i += 4) r.words.push_back(le32(&pending[i]));
            pending.erase(pending.begin(), pending.begin() + long(total));
            {
                std::lock_guard<std::mutex> l(mu_);
                // Recorded before the handler runs, so a client that has its reply will find the
                // request in requests().
                requests_.push_back(r);
            }
            Reply reply = handler_(r);
            if (reply.reset) {
                net::reset_sock(c);
                return;
            }
            if (reply.silent) continue;
            int len = int(reply.bytes.size());
            bool close_now = reply.close_after >= 0 && reply.close_after <= len;
            if (close_now) len = reply.close_after;
            // Compared with the length already shortened by close_after. For 10 bytes with
            // close_after 6, reset_after 4 sends 4 and resets, while reset_after 8 is ignored and
            // the connection closes after 6. A limit beyond the reply's length has no effect.
            const bool reset_now = reply.reset_after >= 0 && reply.reset_after <= len;
            if (reset_now) len = reply.reset_after;
            auto pause = [&] {
                if (reply.pace)
                    reply.pace();
                else
                    net::sleep_ms(5);
            };
            // Otherwise the system could merge small pieces into one segment. The option stays on
            // for later replies on this connection.
            if (reply.pace) net::set_nodelay(c);
            if (!reply.cuts.empty()) {
                int off = 0;
                for (int cut : reply.cuts) {
                    // Offsets must ascend; one already passed, or at or beyond the end, is
                    // skipped. With 10 bytes, cuts of 4, 3 and 12 send 4 bytes and then the
                    // remaining 6.
                    if (cut <= off || cut >= len) continue;
                    if (net::send_all(c, reply.bytes.data() + off, cut - off) < 0) break;
                    off = cut;
                    pause();
                }
                if (off < len) net::send_all(c, reply.bytes.data() + off, len - off);
            } else if (reply.piece > 0) {
                for (int off = 0; off < len; off += reply.piece) {
                    int k = std::min(reply.piece, len - off);
                    if (net::send_all(c, reply.bytes.data() + off, k) < 0) break;
                    // Pauses fall only between pieces: 10 bytes in pieces of 4 go out as 4, 4 and
                    // 2 with two pauses.
                    if (off + k < len) pause();
                }
            } else if (len > 0) {
                net::send_all(c, reply.bytes.data(), len);
            }
            if (reset_now) {
                // A reset discards unsent data, so the partial reply gets time to leave. Being
                // tested first, a reset wins when a close is due as well.
                if (len > 0) pause();
                net::reset_sock(c);
                return;
            }
            if (close_now) {
                if (len > 0) pause();  // let the bytes leave before the FIN
                net::close_sock(c);
                return;
            }
        }
    }
}

}  // namespace hvx::test
