// The opt-in bound on connect and on each exchange: a passed bound fails the
// exchange through the failure path; an answering server is unaffected.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "net.h"
#include "platform/platform.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::core::console_capture_begin;
using hvx::core::console_capture_end;

namespace {


Reply silent() {
    Reply r;
    r.silent = true;
    return r;
}


// A board that never answers the version request.
class SilentVersion : public OpenPeer {
protected:
    BoardModel board;

    void SetUp() override {
        board.intercept = [](const Request &r) -> std::optional<Reply> {
            if (r.command == CMD_VERSION) return silent();
            return std::nullopt;
        };
        start_peer(board.handler());
    }
};

}  // namespace

TEST_F(SilentVersion, BoundSetBeforeOpenFailsTheExchange) {
    hvx_set_timeout(200);
    open_on_peer();
    console_capture_begin();
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    EXPECT_EQ(console_capture_end(), "!");
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(socket_stored());
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    EXPECT_TRUE(peer->wait_closed());
}

TEST_F(SilentVersion, BoundSetOnAnOpenConnectionAppliesToIt) {
    open_on_peer();
    hvx_set_timeout(200);
    console_capture_begin();
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    console_capture_end();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(socket_stored());
}

using BoundedPeer = OpenPeer;

TEST_F(BoundedPeer, AnsweringServerInPiecesIsUnaffected) {
    BoardModel board;
    board.set(7, 0x01020304);
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command != CMD_REG_READ || r.words.at(0) != 7) return std::nullopt;
        return Reply::word(0x01020304).in_pieces(1);
    };
    hvx_set_timeout(1000);
    start(board.handler());
    console_capture_begin();
    EXPECT_EQ(hvx_reg_read(7), 0x01020304u);
    console_capture_end();
    EXPECT_TRUE(socket_stored());
    hvx_set_timeout(0);
    EXPECT_EQ(hvx_reg_write(7, 1), 1);
    hvx_set_timeout(-5);
    EXPECT_EQ(timeout_ms(), 0) << "a negative bound means no bound";
}

TEST(Timeout, ConnectThatPassesTheBoundFailsWithTheConnectMessage) {
    // A listener that never accepts: once its queue is full, further
    // connection attempts get no answer.
    std::uint16_t port = 0;
    net::Sock listener = net::listen_loopback(&port);
    ASSERT_NE(listener, net::bad_sock);
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    // The sockets are kept until the end of the test, because closing one early could free its
    // place in the listener's queue.
    std::vector<hvx::platform::Socket> fillers;
    bool full = false;
    // Stops at the first attempt that fails within its 200 ms. The limit of 256 ends the loop on a
    // system that keeps answering.
    for (int i = 0; i < 256 && !full; ++i) {
        hvx::platform::Socket s = hvx::platform::socket_create();
        ASSERT_NE(s, hvx::platform::invalid_socket);
        fillers.push_back(s);
        full = hvx::platform::socket_connect(s, loopback, port, 200) != 0;
    }
    if (full) {
        hvx_set_timeout(200);
        console_capture_begin();
        int r = hvx_open(IF_REMOTE, ("127.0.0.1:" + std::to_string(port)).c_str());
        std::string out = console_capture_end();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, "Connect error : Server is not running.\n");
        // The interface type becomes remote even though the connect failed.
        EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    }
    // Cleanup comes before the skip because GTEST_SKIP returns from the test body at once.
    for (auto s : fillers) hvx::platform::socket_close(s);
    net::stop_listener(listener);
    net::close_listener(listener);
    if (!full) GTEST_SKIP() << "the system answered every connection attempt";
}
