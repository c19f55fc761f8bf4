// Opt-in socket tuning: busy polling before a blocking receive and
// TCP_NODELAY. Neither changes a byte on the wire.
#include <gtest/gtest.h>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// The requests of a fixed sequence, as the peer received them.
Bytes wire_of_sequence(int busy_us) {
    BoardModel board;
    board.set(7, 0xCAFE0001);
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        // A piecewise reply makes the loop block (and poll) more than once.
        if (r.command == CMD_REG_READ && r.words.at(0) == 7) return Reply::word(0xCAFE0001).in_pieces(1);
        return std::nullopt;
    };
    ScriptedPeer peer(board.handler());
    hvx_set_busy_poll(busy_us);
    EXPECT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    hvx::core::console_capture_begin();
    EXPECT_EQ(hvx_reg_read(7), 0xCAFE0001u);
    EXPECT_EQ(hvx_reg_write(7, 5), 1);
    EXPECT_EQ(hvx_remote_version(), board.version);
    EXPECT_FALSE(hvx::core::console_capture_end().empty()) << "the reply came in pieces";
    EXPECT_EQ(hvx_connection_ok(), 1);
    hvx_close();
    hvx_set_busy_poll(0);
    return peer.received();
}

}  // namespace

TEST(BusyPoll, SameRepliesAndSameWireWithAndWithoutSpinning) {
    Bytes plain = wire_of_sequence(0);
    // A spin far longer than the peer's 5 ms pauses, and one far shorter.
    EXPECT_EQ(wire_of_sequence(20000), plain);
    EXPECT_EQ(wire_of_sequence(1), plain);
}

TEST(BusyPoll, AppliesToTheOpenConnection) {
    BoardModel board;
    ScriptedPeer peer(board.handler());
    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    hvx_set_busy_poll(50000);
    EXPECT_EQ(hvx_remote_version(), board.version);
    EXPECT_EQ(hvx_reg_write(3, 9), 1);
    EXPECT_EQ(board.get(3), 9u);
}

TEST(NoDelay, OffUnlessAskedThenFollowsTheSetting) {
    BoardModel board;
    ScriptedPeer peer(board.handler());
    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    EXPECT_EQ(nodelay_option(), 0) << "no option set by default";
    hvx_set_nodelay(1);
    EXPECT_EQ(nodelay_option(), 1) << "applies to the open connection";
    hvx_set_nodelay(0);
    EXPECT_EQ(nodelay_option(), 0);
    hvx_set_nodelay(1);
    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    EXPECT_EQ(nodelay_option(), 1) << "and to later connections";
    EXPECT_EQ(hvx_remote_version(), board.version);
}
