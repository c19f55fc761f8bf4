// The one fixture of the unit and end-to-end tests: a disconnect counter
// (disconnect_counter.h), the questions a test may ask about the library's
// connection (through the connection's own questions, never its fields), the
// state reset, and a scripted peer started and opened (PeerSession).
//
//   TEST_F(OpenPeer, Example) {
//       start(board.handler());            // peer up, counter registered, hvx_open done
//       EXPECT_EQ(hvx_reg_read(7), 0u);
//       EXPECT_EQ(disconnects, 0);
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "disconnect_counter.h"
#include "hvx.h"
#include "net.h"
#include "scripted_peer.h"

namespace hvx::test {

// The connection holds a socket (connected, or left by a failed connect).
bool socket_stored();
// Network start-ups not yet balanced by a clean-up.
int net_startups();
// TCP_NODELAY on the library's socket: 1, 0, or -1 without one.
int nodelay_option();
// The bound that hvx_set_timeout stored (0: none).
int timeout_ms();
hvx_callback registered_disconnect_callback();
hvx_callback registered_process_callback();
// The local interface over test-owned windows, as a local open would map them.
void use_local_windows(std::uint32_t *registers, std::uint8_t *memory);
// The connect step alone (no settings reload; a connection in place is torn
// down first) and the interface type as after an open; 1 when connected.
int connect_step_only(const char *target);
// Bytes that have reached the library's socket and that it has not read yet.
int unread_reply_bytes();
// Back to the library's initial values (also run before and after every test).
void reset_library();

// A port on 127.0.0.1 that refuses connections for as long as the object
// lives: a socket bound to it and never listening holds it, so no other
// process can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    std::uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_ = 0;  // before sock_: the constructor fills it first
    net::Sock sock_;
};

// A scripted peer and the library opened on it, for a fixture of any gtest
// base (OpenPeer, OpenPeerWithParam) or none.
class PeerSession {
protected:
    std::unique_ptr<ScriptedPeer> peer;

    // Sets the disconnect counter and starts the peer with handler, without
    // opening the library on it.
    void start_peer(ScriptedPeer::Handler handler);
    // start_peer, then opens the library on the peer; the open's result must
    // be 1.
    void start(ScriptedPeer::Handler handler);
    // Opens the library on the running peer (again: a new connection).
    void open_on_peer();
};

// A scripted peer, opened and connected, with the disconnect counter set.
class OpenPeer : public testing::Test, public PeerSession {};

// The same for a parameterized test.
template <class T>
class OpenPeerWithParam : public testing::TestWithParam<T>, public PeerSession {};

}  // namespace hvx::test
