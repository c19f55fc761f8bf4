// The connect step: target parsing, every message it prints, what a failed
// connect leaves behind, and a reopen ending the previous connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "remote/connection.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::core::console_capture_begin;
using hvx::core::console_capture_end;

namespace {



// Opens remote connections to scripted peers, refusing ports and unusable targets, and checks the
// return value, the console text and what stays behind in the library. This helper captures the
// console around hvx_open and hands the result out through a pointer, so one call yields both.
// What stays behind is seen through the interface type, the stored socket and the count of network
// start-ups, which a close has to bring back down. Those counts are absolute, so the tests need a
// library with no connection left open.
std::string open_capturing(const std::string &target, int *result) {
    console_capture_begin();
    *result = hvx_open(IF_REMOTE, target.c_str());
    return console_capture_end();
}


}  // namespace

// The host ends at the first colon, so "::1" gives an empty host and the port text ":1", which
// reads as 0. Larger numbers keep their low 16 bits: 70000 - 65536 = 4464, 65536 becomes 0 and is
// refused, and -1 becomes 65535. Without a colon the port is 1069.
TEST(ConnectTarget, PortTextReadsAsDecimalLow16Bits) {
    struct Case {
        const char *target;
        const char *host;
        int port;  // 0: refused as invalid
    };
    const Case cases[] = {
        {"192.168.1.5", "192.168.1.5", 1069},
        {"board:5000", "board", 5000},
        {"board:70000", "board", 4464},
        {"board:65536", "board", 0},
        {"board:0", "board", 0},
        {"board:", "board", 0},
        {"board:abc", "board", 0},
        {"board: +42x", "board", 42},
        {"board:-1", "board", 65535},
        {"board:12:34", "board", 12},
        {":1234", "", 1234},
        {"::1", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        hvx::remote::Target t;
        // Host and port are filled in for refused targets too, so the checks below hold for all
        // cases.
        EXPECT_EQ(hvx::remote::parse_target(c.target, &t), c.port != 0);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
    }
}

TEST(Connect, NumericTargetConnectsSilently) {
    BoardModel board;
    ScriptedPeer peer(board.handler());
    // Starting at -1 keeps an unwritten result from passing as success or failure.
    int r = -1;
    EXPECT_EQ(open_capturing(peer.target(), &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(net_startups(), 1);
}

// The address is printed for a name but not for a numeric target. The test needs localhost to
// resolve to 127.0.0.1.
TEST(Connect, HostNameIsResolvedAndAnnounced) {
    BoardModel board;
    ScriptedPeer peer(board.handler());
    int r = -1;
    EXPECT_EQ(open_capturing("localhost:" + std::to_string(peer.port()), &r),
              "Connect to 127.0.0.1\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(hvx_remote_version(), board.version);
}

TEST(Connect, InvalidPortsFailBeforeTheNetworkIsStarted) {
    for (const char *target : {"127.0.0.1:0", "127.0.0.1:", "127.0.0.1:abc", "127.0.0.1:65536",
                               "::1"}) {
        SCOPED_TRACE(target);
        int r = -1;
        EXPECT_EQ(open_capturing(target, &r), "Invalid port number.\n");
        EXPECT_EQ(r, 0);
        // The interface type is already switched when the port is refused, so a failed open does
        // not restore the earlier one.
        EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
        EXPECT_EQ(net_startups(), 0);
        EXPECT_FALSE(socket_stored());
    }
}

TEST(Connect, UnknownHostIsNamedWithoutThePort) {
    int r = -1;
    // The .invalid domain is reserved and never resolves, so the lookup fails on any network.
    EXPECT_EQ(open_capturing("no-such-board.invalid:1234", &r),
              "Host 'no-such-board.invalid' not found.\n");
    EXPECT_EQ(r, 0);
}

TEST(Connect, RefusedConnectLeavesAnUnconnectedSocketThatTheFirstRequestEnds) {
    count_disconnects();
    RefusingPort refusing;
    int r = -1;
    EXPECT_EQ(open_capturing(refusing.target(), &r),
              "Connect error : Server is not running.\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    EXPECT_TRUE(socket_stored());

    // The failed request returns all ones, calls the disconnect callback, drops the socket and
    // releases the network start-up. The second read returns the same value but must not call the
    // callback again.
    EXPECT_EQ(hvx_reg_read(1), 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(socket_stored());
    EXPECT_EQ(net_startups(), 0);
    EXPECT_EQ(hvx_reg_read(1), 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 1);
}

TEST(Connect, NullTargetFailsWithAMessage) {
    console_capture_begin();
    EXPECT_EQ(hvx_open(IF_REMOTE, nullptr), 0);
    EXPECT_EQ(console_capture_end(), "Invalid target.\n");
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    EXPECT_EQ(net_startups(), 0);
}

TEST(Connect, ReopenEndsThePreviousConnectionWithoutTheCallback) {
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
    BoardModel first_board, second_board;
    // Different versions show which server answers after the reopen.
    first_board.version = 1;
    second_board.version = 2;
    ScriptedPeer first(first_board.handler()), second(second_board.handler());

    ASSERT_EQ(hvx_open(IF_REMOTE, first.target().c_str()), 1);
    ASSERT_EQ(hvx_remote_version(), 1u);
    ASSERT_EQ(hvx_open(IF_REMOTE, second.target().c_str()), 1);

    // The peer sees the close on its own side some time later, so the test waits for it instead of
    // testing once.
    EXPECT_TRUE(first.wait_closed()) << "the first connection was closed";
    EXPECT_EQ(hvx_remote_version(), 2u);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(net_startups(), 1) << "one start-up per open connection";

    // Reopening the same server also works: the old connection is gone
    // before the new one is made.
    ASSERT_EQ(hvx_open(IF_REMOTE, second.target().c_str()), 1);
    EXPECT_EQ(hvx_remote_version(), 2u);
    EXPECT_EQ(second.connections(), 2);
    EXPECT_EQ(net_startups(), 1);
}

TEST(Connect, ReopenAfterAFailedConnectReleasesItsSocket) {
    RefusingPort refusing;
    int r = -1;
    open_capturing(refusing.target(), &r);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(net_startups(), 1);
    BoardModel board;
    ScriptedPeer peer(board.handler());
    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    // The failed connect still held one start-up. A count of 2 here would mean that its socket was
    // replaced without being released.
    EXPECT_EQ(net_startups(), 1);
}
