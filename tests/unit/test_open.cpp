// Open, close, identity, callbacks and the interrupt flag.
#include <gtest/gtest.h>

#include <memory>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// Tests the library's life cycle: what can be asked before opening, what a remote open loads, what
// closing leaves behind, and how callbacks and the interrupt flag are kept. Remote cases run a
// board model behind a scripted peer and look at both ends, the peer's view of the connection and
// the library's stored state. This empty function is only a second address, distinct from
// count_disconnect, for the callback comparisons.
void other_callback() {}


}  // namespace

TEST(Identity, ConstantsNeedNoBoard) {
    EXPECT_EQ(hvx_firmware_version(), 0x02050101u);
    EXPECT_EQ(hvx_firmware_date(), 0x20210503u);
    EXPECT_EQ(hvx_driver_version(), 0u);
    EXPECT_EQ(hvx_fpga_version(), 0u) << "no interface open";
    EXPECT_EQ(hvx_get_interface_type(), IF_NONE);
    // None of the queries above starts the network layer.
    EXPECT_EQ(net_startups(), 0);
}

TEST(Open, RemoteOpenReloadsTheAdcSettingsAndReadsVersions) {
    BoardModel board;
    board.set(REG_FPGA_VERSION, 0x11223344);
    board.set(REG_ADC_CONFIG, 0x02040200);  // 2 chips, 125 MHz, divider 5
    board.version = 0x00030004;
    ScriptedPeer peer(board.handler());

    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    // Opening reads this one register and no other; the FPGA version is fetched only when it is
    // asked for below.
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{R(REG_ADC_CONFIG)}));
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    EXPECT_EQ(adc_settings.adcnum, 2);
    EXPECT_EQ(adc_settings.clock_mhz, 125);
    EXPECT_EQ(adc_settings.divider, 5);
    EXPECT_EQ(hvx_fpga_version(), 0x11223344u);
    EXPECT_EQ(hvx_remote_version(), 0x00030004u);
    EXPECT_EQ(hvx_firmware_version(), 0x02050101u);
}

TEST(Open, LocalAndUnknownTypesFailSilentlyAndAreStored) {
    // The type is stored even when the open fails, so hvx_get_interface_type does not tell whether
    // a connection exists; the return value of hvx_open does.
    for (int type : std::vector<int>{IF_LOCAL, 7, -3, IF_NONE}) {
        SCOPED_TRACE(type);
        hvx::core::console_capture_begin();
        EXPECT_EQ(hvx_open(type, "127.0.0.1:1"), 0);
        EXPECT_EQ(hvx::core::console_capture_end(), "");
        EXPECT_EQ(hvx_get_interface_type(), type);
        EXPECT_EQ(hvx_driver_version(), 0u);
        EXPECT_EQ(net_startups(), 0);
    }
}

TEST(Close, RemoteCloseEndsTheConnectionWithoutTheCallback) {
    // The counter is shared with count_disconnect and outlives a test, so it is zeroed before the
    // callback is registered.
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
    BoardModel board;
    ScriptedPeer peer(board.handler());
    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);

    hvx_close();
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_FALSE(socket_stored());
    // After the close the count is 0, the same as when nothing has been opened.
    EXPECT_EQ(net_startups(), 0);
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    // The type still says remote, but with no connection the version query gives all ones instead
    // of a version.
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 0);
    hvx_close();  // a second close is harmless
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
}

TEST(Close, CloseWithNothingOpenDoesNothing) {
    hvx_close();
    EXPECT_EQ(hvx_get_interface_type(), IF_NONE);
    // A null target does no harm with this type; the open fails as it does with an address.
    EXPECT_EQ(hvx_open(IF_LOCAL, nullptr), 0);
    hvx_close();
    EXPECT_EQ(hvx_get_interface_type(), IF_LOCAL);
}

TEST(Callbacks, AreStoredReplacedAndRemoved) {
    hvx_disconnected_from_target(count_disconnect);
    hvx_regist_process_thread(other_callback);
    EXPECT_EQ(registered_disconnect_callback(), &count_disconnect);
    EXPECT_EQ(registered_process_callback(), &other_callback);

    // They survive opening and closing.
    BoardModel board;
    ScriptedPeer peer(board.handler());
    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    hvx_close();
    EXPECT_EQ(registered_disconnect_callback(), &count_disconnect);
    EXPECT_EQ(registered_process_callback(), &other_callback);

    // Null is the way to unregister, and each callback is removed on its own.
    hvx_disconnected_from_target(nullptr);
    hvx_regist_process_thread(nullptr);
    EXPECT_EQ(registered_disconnect_callback(), nullptr);
    EXPECT_EQ(registered_process_callback(), nullptr);
}

TEST(Interrupt, FlagIsReadAndClearedInOneCall) {
    EXPECT_EQ(is_crtlc_pushed(), 0);
    hvx_interrupt();
    disable_ctrlc();  // no effect on the flag
    // The value is only known to be non-zero, so compare it with 0 and not with 1. Reading it
    // clears it, so a caller that needs it twice must keep it.
    EXPECT_NE(is_crtlc_pushed(), 0);
    EXPECT_EQ(is_crtlc_pushed(), 0);
    hvx_interrupt();
    // Two interrupts before a read leave one flag, not a count: the first read takes both.
    hvx_interrupt();
    EXPECT_NE(is_crtlc_pushed(), 0);
    EXPECT_EQ(is_crtlc_pushed(), 0);
}
