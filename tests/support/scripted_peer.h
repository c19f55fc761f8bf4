// ScriptedPeer: a real TCP server on 127.0.0.1 (ephemeral port) inside the
// test. It decodes each request from the bytes it receives (independently of
// the library's framing), records it, and answers with what the handler says,
// delivered whole, in pieces, cut short, as a reset, or not at all.
//
//   ScriptedPeer peer([](const Request &r) { return Reply::word(0x1234); });
//   hvx_open(IF_REMOTE, peer.target().c_str());
//   EXPECT_EQ(peer.requests()[1].command, 0u);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

namespace hvx::test {

using Bytes = std::vector<std::uint8_t>;

// One request as the peer decoded it.
struct Request {
    std::uint32_t command = 0;
    std::uint32_t third = 0;
    std::vector<std::uint32_t> words;  // payload words (a table read: addr, size, addr, size ...)
    Bytes bytes;                       // the request exactly as received
};

// How the peer answers one request.
struct Reply {
    Bytes bytes;
    int piece = 0;        // > 0: send in pieces of this many bytes, pausing between them
    int close_after = -1; // >= 0: send only this many bytes of the reply, then close
    bool reset = false;   // reset the connection (RST) instead of answering
    bool silent = false;  // answer nothing, keep the connection open
    std::vector<int> cuts;  // non-empty: send in pieces ending at these offsets, then the rest
    int reset_after = -1;   // >= 0: send only this many bytes, then reset the connection
    // Set: called between pieces and before a scripted close or reset that
    // follows reply bytes, in place of the 5 ms pauses; the connection then
    // sends every piece at once (TCP_NODELAY).
    std::function<void()> pace;

    static Reply none() { return {}; }
    static Reply word(std::uint32_t v);
    static Reply data(Bytes b);
    static Reply zeros(std::size_t n);
    static Reply rst() {
        Reply r;
        r.reset = true;
        return r;
    }
    Reply &in_pieces(int n) {
        piece = n;
        return *this;
    }
    Reply &closing_after(int n) {
        close_after = n;
        return *this;
    }
    Reply &cut_at(std::vector<int> offsets) {
        cuts = std::move(offsets);
        return *this;
    }
    Reply &resetting_after(int n) {
        reset_after = n;
        return *this;
    }
    Reply &paced(std::function<void()> f) {
        pace = std::move(f);
        return *this;
    }
};

// Payload length of a request, from its command code and third word.
std::size_t payload_size(std::uint32_t command, std::uint32_t third);

class ScriptedPeer {
public:
    using Handler = std::function<Reply(const Request &)>;

    explicit ScriptedPeer(Handler handler);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    std::uint16_t port() const { return port_; }
    std::string target() const;  // "127.0.0.1:<port>"

    std::vector<Request> requests() const;
    Bytes received() const;       // every byte received, all connections
    int connections() const;      // connections accepted so far
    // Waits (bounded) until the current connection has been closed by the
    // client or by a scripted close; true when it has.
    bool wait_closed(int timeout_ms = 5000);

private:
    bool stopping() const;
    void serve();
    void serve_client(net::Sock c);

    Handler handler_;
    net::Sock listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    Bytes received_;
    int connections_ = 0;
    bool open_ = false;
    bool stopping_ = false;
    net::Sock client_;
};

// Little-endian request bytes for golden-byte tables.
Bytes le32s(std::initializer_list<std::uint32_t> words);

}  // namespace hvx::test
