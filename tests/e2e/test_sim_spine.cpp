// The library's spine against hvx-sim: open, identity and versions, register
// and memory round trips, the ADC settings reload after hvx_adc_freq, and
// the connection's behaviour under the simulator's faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "net.h"
#include "sim_process.h"

using hvx::test::SimProcess;
namespace net = hvx::test::net;

using namespace hvx::test;

namespace {

// Tests without options also run under Wine against the simulator the
// wrapper started.
#define OPEN_SIM(sim)                                                 \
    HVX_REQUIRE_SIM(sim);                                             \
    ASSERT_EQ(hvx_open(IF_REMOTE, (sim).target().c_str()), 1)

constexpr unsigned sim_server_version = 0x00010004u;
constexpr unsigned sim_fpga_version = 0x00050101u;


std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

TEST(SimSpine, OpenLoadsTheSettingsAndReportsVersions) {
    SimProcess sim;
    OPEN_SIM(sim);
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    // The default board: two AD9653 chips, 100 MHz, divider 1.
    EXPECT_EQ(adc_settings.adcnum, 2);
    EXPECT_EQ(adc_settings.clock_mhz, 100);
    EXPECT_EQ(adc_settings.divider, 1);
    EXPECT_EQ(adc_settings.resolution, 2);
    EXPECT_EQ(adc_settings.testmode, 0);
    EXPECT_DOUBLE_EQ(adc_settings.sampling_mhz, 100.0);
    EXPECT_EQ(hvx_adc_maxch(), 16);
    EXPECT_EQ(hvx_remote_version(), sim_server_version);
    EXPECT_EQ(hvx_fpga_version(), sim_fpga_version);
    EXPECT_EQ(hvx_firmware_version(), 0x02050101u);
    EXPECT_EQ(hvx_firmware_date(), 0x20210503u);

    hvx_close();
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    // A second open on the same simulator works again.
    ASSERT_EQ(hvx_open(IF_REMOTE, sim.target().c_str()), 1);
    EXPECT_EQ(hvx_remote_version(), sim_server_version);
}

TEST(SimSpine, OptionsShowInTheLoadedSettings) {
    SimProcess sim({"--chips", "3", "--chip-types", "AD9633", "--clock", "125", "--divider", "5"});
    OPEN_SIM(sim);
    EXPECT_EQ(adc_settings.adcnum, 3);
    EXPECT_EQ(adc_settings.clock_mhz, 125);
    EXPECT_EQ(adc_settings.divider, 5);
    EXPECT_EQ(adc_settings.resolution, 0) << "12 bits from the first chip";
    EXPECT_DOUBLE_EQ(adc_settings.sampling_mhz, 25.0);
    EXPECT_EQ(hvx_adc_maxch(), 24);
}

TEST(SimSpine, RegisterAndMemoryRoundTrips) {
    SimProcess sim;
    OPEN_SIM(sim);
    const struct {
        int index;
        unsigned value;
    } plain[] = {{0, 0xDEADBEEFu}, {100, 0x12345678u}, {0xFFFFF, 0xFFFFFFFFu}, {45, 1u}};
    for (const auto &p : plain) ASSERT_EQ(hvx_reg_write(p.index, p.value), 1) << p.index;
    for (const auto &p : plain) EXPECT_EQ(hvx_reg_read(p.index), p.value) << p.index;
    EXPECT_EQ(hvx_reg_read(0x7FFFFFF), 0u) << "any index the library may read is answered";
    EXPECT_EQ(hvx_reg_write(0x100000, 1), 0) << "refused by the library, nothing sent";

    // The banked trigger word behind the channel select.
    for (unsigned ch = 0; ch < 16; ++ch) {
        ASSERT_EQ(hvx_reg_write(REG_CH_SELECT, ch), 1);
        ASSERT_EQ(hvx_reg_write(REG_TRIG, 0x00010000u | ch * 3), 1);
    }
    for (unsigned ch = 0; ch < 16; ++ch) {
        ASSERT_EQ(hvx_reg_write(REG_CH_SELECT, ch), 1);
        EXPECT_EQ(hvx_reg_read(REG_TRIG), 0x00010000u | ch * 3) << ch;
    }

    // Memory nothing has written reads as zeros; the address query answers
    // the board address.
    std::vector<std::uint8_t> buf(4096, 0xEE);
    EXPECT_EQ(hvx_mem_read(0x100000, unsigned(buf.size()), buf.data()), int(buf.size()));
    EXPECT_EQ(buf, std::vector<std::uint8_t>(buf.size(), 0));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(hvx_mem_vaddr(0x40)), std::uintptr_t(0x20000040u));
    std::vector<std::uint8_t> none(16, 0xEE);
    EXPECT_EQ(hvx_mem_read(0, 0, none.data()), 0);
    EXPECT_EQ(hvx_remote_version(), sim_server_version) << "still in step";
}

TEST(SimSpine, AdcSettingsFollowTheRateAfterAReload) {
    SimProcess sim;
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_adc_freq(50), 1);
    EXPECT_EQ(adc_settings.divider, 1) << "hvx_adc_freq itself touches no settings";
    EXPECT_EQ(hvx_adc_getfreq(), 50);
    EXPECT_EQ(adc_settings.clock_mhz, 100);
    EXPECT_EQ(adc_settings.divider, 2);
    EXPECT_DOUBLE_EQ(adc_settings.sampling_mhz, 50.0);

    ASSERT_EQ(hvx_adc_freq(20), 1);
    EXPECT_EQ(hvx_adc_getfreq(), 20);
    EXPECT_EQ(adc_settings.clock_mhz, 80);
    EXPECT_EQ(adc_settings.divider, 4);

    // Test mode is written back from fresh settings and keeps the rate.
    ASSERT_EQ(hvx_adc_testmode(1, 0), 1);
    EXPECT_EQ(hvx_adc_is_testmode(), 1);
    EXPECT_EQ(adc_settings.divider, 4);
    EXPECT_EQ(adc_settings.resolution, 2);
    EXPECT_EQ(adc_settings.adcnum, 2);

    // The reset returns the front end to its start-up state.
    ASSERT_EQ(hvx_adc_reset(), 1);
    EXPECT_EQ(hvx_adc_getfreq(), 100);
    EXPECT_EQ(hvx_adc_is_testmode(), 0);
}

TEST(SimSpine, ABadClientDoesNotDisturbTheLibrarysConnection) {
    SimProcess sim;
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_reg_write(300, 42), 1);
    net::init();
    net::Sock s = net::connect_loopback(sim.port());
    ASSERT_NE(s, net::bad_sock);
    const std::uint8_t bad[12] = {'H', 'X', '9', '9', 0, 0, 0, 0, 4, 0, 0, 0};
    ASSERT_EQ(net::send_all(s, bad, 12), 12);
    std::uint8_t b;
    EXPECT_LE(net::recv_some(s, &b, 1), 0) << "the simulator ends that connection";
    net::close_sock(s);
    EXPECT_EQ(hvx_reg_read(300), 42u);
    EXPECT_EQ(hvx_remote_version(), sim_server_version);
}

TEST(SimSpine, RepliesInPiecesAreReassembledWithPartialDeliveryMarks) {
    SimProcess sim({"--fault-pieces", "100"});
    OPEN_SIM(sim);
    std::vector<std::uint8_t> status(1504, 0);
    hvx::core::console_capture_begin();
    EXPECT_EQ(remote_get_status(status.data()), 1);
    const std::string marks = hvx::core::console_capture_end();
    EXPECT_EQ(le32(status.data()), 0x54535848u);
    EXPECT_EQ(le32(status.data() + 8), sim_fpga_version);
    EXPECT_GE(marks.size(), 1u);
    EXPECT_EQ(marks.find_first_not_of('!'), std::string::npos) << marks;
    EXPECT_EQ(hvx_remote_version(), sim_server_version);
}

TEST(SimSpine, ResetConnectionRunsTheFailurePathOnce) {
    // The open reads REG_ADC_CONFIG (request 1); the version is request 2;
    // the third request is answered with a reset.
    SimProcess sim({"--fault-reset-after", "2"});
    OPEN_SIM(sim);
    count_disconnects();
    EXPECT_EQ(hvx_remote_version(), sim_server_version);
    EXPECT_EQ(hvx_reg_read(REG_FPGA_VERSION), 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(hvx_reg_read(REG_FPGA_VERSION), 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 1) << "no second callback once the socket is gone";
    hvx_disconnected_from_target(nullptr);
}

TEST(SimSpine, ServerClosingMidReplyIsNotAFailedExchange) {
    // 4 bytes for the open's register read, then 2 of the version word.
    SimProcess sim({"--fault-close-after", "6"});
    OPEN_SIM(sim);
    count_disconnects();
    hvx::core::console_capture_begin();
    const unsigned v = hvx_remote_version();
    const std::string marks = hvx::core::console_capture_end();
    EXPECT_EQ(v & 0xFFFFu, sim_server_version & 0xFFFFu) << "the bytes that arrived";
    EXPECT_EQ(marks, "!!") << "one for the piece, one for the end of the stream";
    EXPECT_EQ(disconnects, 0);
    // A later exchange fails (the first sends may still leave the host), and
    // then the callback runs, once.
    unsigned r = 0;
    for (int i = 0; i < 5 && r != 0xFFFFFFFFu; ++i) {
        hvx::core::console_capture_begin();
        r = hvx_reg_read(REG_FPGA_VERSION);
        hvx::core::console_capture_end();
        if (r != 0xFFFFFFFFu) EXPECT_EQ(disconnects, 0);
    }
    EXPECT_EQ(r, 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 1);
    hvx_disconnected_from_target(nullptr);
}
