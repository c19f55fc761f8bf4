// The board's front end against hvx-sim: chip discovery and the chip
// registers, calibration status, per-channel and board-wide trigger settings,
// the 48-bit board time and the sensors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/console.h"
#include "hvx.h"
#include "sim_process.h"

using hvx::test::SimProcess;
using hvx::test::sim_default_chips;
using hvx::test::sim_default_resolution_bits;

namespace {

// Opens the library on a simulator; the tests without options also run
// under Wine against the simulator the wrapper started.
#define OPEN_SIM(sim)                                                 \
    HVX_REQUIRE_SIM(sim);                                             \
    ASSERT_EQ(hvx_open(IF_REMOTE, (sim).target().c_str()), 1)

// The device list is a flat buffer of 32-byte rows, so the 256-byte buffers below hold 8 rows. The
// copy ends at the first NUL, which means each row has to be terminated within its 32 bytes.
std::string row(const char *dev, int n) { return std::string(dev + 32 * n); }

// Splits text at each end marker and drops the marker: "a\nb\n" gives "a" and "b". Unterminated
// text at the end is not returned but fails the check on the final position; empty text gives no
// lines and passes.
std::vector<std::string> lines(const std::string &text, const std::string &end) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t e; (e = text.find(end, at)) != std::string::npos; at = e + end.size())
        out.push_back(text.substr(at, e - at));
    EXPECT_EQ(at, text.size()) << "text after the last line end";
    return out;
}

}  // namespace

// ---- discovery and chip registers -------------------------------------------

TEST(FrontendSim, DiscoveryFindsTheChipsTheSimulatorWasStartedWith) {
    // The speed grade (80) and the clock (125) differ on purpose, so that a mix-up of the two
    // shows: the rows and chip_mhz must carry the grade, hvx_adc_getinfo the clock and the
    // divider.
    SimProcess sim({"--chips", "3", "--chip-types", "AD9633,AD9653,AD9253", "--grade", "80",
                    "--clock", "125", "--divider", "2"});
    OPEN_SIM(sim);
    EXPECT_EQ(adc_settings.adcnum, 3);
    // Starts at a value no enumeration gives, so a count that was never written fails.
    int count = -1;
    char dev[256];
    hvx_adc_enumerate(&count, dev);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(row(dev, 0), "AD9633(12bit)  80MHz");
    EXPECT_EQ(row(dev, 1), "AD9653(16bit)  80MHz");
    EXPECT_EQ(row(dev, 2), "AD9253(14bit)  80MHz");
    for (int n = 3; n < 8; ++n) EXPECT_EQ(row(dev, n), "none") << n;
    // The codes follow the order of the chips, 12, 16 and 14 bits giving 1, 3 and 2; positions
    // without a chip hold 0.
    const int types[8] = {1, 3, 2, 0, 0, 0, 0, 0};
    for (int n = 0; n < 8; ++n) EXPECT_EQ(adc_settings.chip_type[n], types[n]) << n;
    for (int n = 0; n < 3; ++n) EXPECT_EQ(adc_settings.chip_mhz[n], 80) << n;

    int info[2] = {0, 0};
    hvx_adc_getinfo(info);
    EXPECT_EQ(info[0], 125);
    EXPECT_EQ(info[1], 2);
}

// With default options the simulator may be the one the wrapper started, so the expected count
// comes from the helper and not from a constant.
TEST(FrontendSim, DiscoveryAgreesWithTheConfiguredChipCount) {
    SimProcess sim;
    OPEN_SIM(sim);
    int count = -1;
    char dev[256];
    hvx_adc_enumerate(&count, dev);
    EXPECT_GT(count, 0);
    EXPECT_EQ(count, sim_default_chips());
    for (int n = 0; n < 8; ++n) {
        // rfind with position 0 can match only at the start of the row, which makes this a prefix
        // test.
        if (n < count)
            EXPECT_EQ(row(dev, n).rfind("AD9", 0), 0u) << row(dev, n);
        else
            EXPECT_EQ(row(dev, n), "none");
    }
}

TEST(FrontendSim, RegdumpListsTheChipRegistersAndWritesReachTheChips) {
    SimProcess sim;
    OPEN_SIM(sim);
    EXPECT_EQ(hvx_adc_regrd(0x00), 0x18);
    hvx_adc_regwr(0x19, 0x5A);  // user pattern 1, low byte
    EXPECT_EQ(hvx_adc_regrd(0x19), 0x5A);

    hvx::core::console_capture_begin();
    hvx_adc_regdump();
    // The register dump ends its lines with CR LF, unlike the calibration status, which uses a
    // bare LF.
    std::vector<std::string> rows = lines(hvx::core::console_capture_end(), "\r\n");
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(rows[0], "ADCReg(0x  0) = 18  SPI port configuration");
    // Carries the 0x5A written above, so the dump has to show the register's current content.
    EXPECT_EQ(rows[16], "ADCReg(0x 19) = 5A  USER_PATT1_LSB (global)");
    // The 16 characters compared end just before the value, which is left open.
    EXPECT_EQ(rows[25].substr(0, 16), "ADCReg(0x109) = ");
}

TEST(FrontendSim, BusySerialPortIsReportedAndFindsNoChips) {
    SimProcess sim({"--fault-spi-busy"});
    OPEN_SIM(sim);
    hvx::core::console_capture_begin();
    hvx_adc_regdump();
    EXPECT_EQ(hvx::core::console_capture_end(), "No response from ADCREG.\r\n");
    int count = -1;
    char dev[256];
    hvx_adc_enumerate(&count, dev);
    // The open succeeds even with the port busy; the enumeration must then still fill all eight
    // rows, as dev is not initialised here.
    EXPECT_EQ(count, 0);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(row(dev, n), "none") << n;
}

TEST(FrontendSim, CalstatMarksTheFailedChannels) {
    SimProcess sim({"--chips", "2", "--cal-fail", "3,10,16"});
    OPEN_SIM(sim);
    hvx::core::console_capture_begin();
    hvx_adc_calstat();
    std::vector<std::string> got = lines(hvx::core::console_capture_end(), "\n");
    ASSERT_EQ(got.size(), 16u);
    for (int ch = 0; ch < 16; ++ch) {
        // The option counts channels from 1, so 3, 10 and 16 appear as CH2, CH9 and CH15.
        bool bad = ch == 2 || ch == 9 || ch == 15;  // printed numbers start at 0
        EXPECT_EQ(got[ch], "CH" + std::to_string(ch) + (bad ? " NG " : " OK "));
    }
}

TEST(FrontendSim, LiveValuesFitTheResolution) {
    SimProcess sim;
    OPEN_SIM(sim);
    const int full = (1 << sim_default_resolution_bits()) - 1;
    for (int ch = 1; ch <= hvx_adc_maxch(); ++ch) {
        int v = hvx_adc_val(ch);
        EXPECT_GE(v, 0) << ch;
        EXPECT_LE(v, full) << ch;
    }
    // One past the last channel gives a negative code, which no sample value can be mistaken for.
    EXPECT_EQ(hvx_adc_val(hvx_adc_maxch() + 1), -2);
}

// ---- trigger ------------------------------------------------------------------

TEST(FrontendSim, PerChannelTriggerSettingsRoundTripOnEveryChannel) {
    SimProcess sim;
    OPEN_SIM(sim);
    const int n = hvx_adc_maxch();
    ASSERT_GT(n, 0);
    // Distinct settings per channel, so that a wrong select shows.
    auto type_of = [](int ch) { return ch % 9; };
    // Levels stay within 18 bits: channel 1 gets 12058, and from channel 22 the product wraps
    // (265129 becomes 2985). The odd factor keeps them distinct, also where types repeat, as on
    // channels 1 and 10.
    auto level_of = [](int ch) { return (ch * 0x2F13 + 7) & 0x3FFFF; };
    // All channels are written before the first is read back; checking each right after its write
    // would miss a write that lands on another channel.
    for (int ch = 1; ch <= n; ++ch) ASSERT_EQ(hvx_trig_set(ch, type_of(ch), level_of(ch)), 1);
    // Set on odd channels only, after type and level, so the loop below also shows that this write
    // leaves those two alone.
    for (int ch = 1; ch <= n; ch += 2) ASSERT_EQ(hvx_trig_set_gcap(ch, 1), 1);
    for (int ch = 1; ch <= n; ++ch) {
        EXPECT_EQ(hvx_trig_gettype(ch), type_of(ch)) << ch;
        EXPECT_EQ(hvx_trig_getadcval(ch), level_of(ch)) << ch;
        EXPECT_EQ(hvx_trig_get_gcap(ch), ch % 2) << ch;
    }

    const int full = (1 << sim_default_resolution_bits()) - 1;
    ASSERT_EQ(hvx_trig_set_voltage(n, TRIG_FALL, 0.25), 1);
    EXPECT_EQ(hvx_trig_gettype(n), TRIG_FALL);
    // The conversion truncates: at 16 bits 0.75 * 65535 = 49151.25 gives 49151. Reading the
    // voltage back may therefore be off by up to one code, hence the tolerance.
    EXPECT_EQ(hvx_trig_getadcval(n), int(0.75 * full));
    EXPECT_NEAR(hvx_trig_getvoltage(n), 0.25, 1.0 / full);
}

TEST(FrontendSim, ExternalTriggerAndWindowRoundTrip) {
    SimProcess sim;
    OPEN_SIM(sim);
    const int modes[4] = {EXTTRIG_HIGH, EXTTRIG_OFF, EXTTRIG_FALL, EXTTRIG_RISE};
    for (int in = 1; in <= 4; ++in) ASSERT_EQ(hvx_exttrig_set(in, modes[in - 1]), 1);
    // Switched between writing and reading the modes, to show that the flag and the input modes do
    // not disturb each other.
    ASSERT_EQ(hvx_trig_ortrig(1), 1);
    for (int in = 1; in <= 4; ++in) EXPECT_EQ(hvx_exttrig_get(in), modes[in - 1]) << in;
    EXPECT_EQ(hvx_trig_is_ortrig(), 1);
    ASSERT_EQ(hvx_trig_ortrig(0), 1);
    EXPECT_EQ(hvx_trig_is_ortrig(), 0);
    EXPECT_EQ(hvx_exttrig_get(1), EXTTRIG_HIGH);

    ASSERT_EQ(hvx_pretrig_set(1000), 1);
    ASSERT_EQ(hvx_posttrig_set(3000), 1);
    ASSERT_EQ(hvx_posttrig_fixed(1), 1);
    // 1000 is 0x03E8 in the low half, 3000 is 0x0BB8 above it, and the fixed flag is bit 30, which
    // turns 0x0BB8 into 0x4BB8.
    EXPECT_EQ(hvx_reg_read(REG_TRIG_WINDOW), 0x4BB803E8u);
    EXPECT_EQ(hvx_pretrig_max(), 65535);
    EXPECT_EQ(hvx_pretrig_get(), 1000);
    EXPECT_EQ(hvx_posttrig_get(), 3000);
    EXPECT_EQ(hvx_posttrig_is_fixed(), 1);
    ASSERT_EQ(hvx_posttrig_fixed(0), 1);
    EXPECT_EQ(hvx_posttrig_is_fixed(), 0);
    EXPECT_EQ(hvx_posttrig_get(), 3000);
}

TEST(FrontendSim, PretrigMaxReportsWhatTheBoardKeepsAndRestoresTheWindow) {
    SimProcess sim({"--pretrig-bits", "12"});
    OPEN_SIM(sim);
    ASSERT_EQ(hvx_pretrig_set(100), 1);
    ASSERT_EQ(hvx_posttrig_set(200), 1);
    const unsigned before = hvx_reg_read(REG_TRIG_WINDOW);
    EXPECT_EQ(hvx_pretrig_max(), 4095);
    // Comparing the whole word covers the post-trigger length and the flag too, not just the
    // pre-trigger length.
    EXPECT_EQ(hvx_reg_read(REG_TRIG_WINDOW), before);
    EXPECT_EQ(hvx_pretrig_get(), 100);
}

// ---- time and sensors -----------------------------------------------------------------

TEST(FrontendSim, Time48Increases) {
    SimProcess sim;
    OPEN_SIM(sim);
    const unsigned long long first = hvx_time48();
    EXPECT_LT(first, 1ull << 48);
    unsigned long long last = first;
    // Each read is a round trip; the counter must move on within a bounded
    // number of them and never go back.
    for (int i = 0; i < 10000 && last == first; ++i) {
        unsigned long long t = hvx_time48();
        ASSERT_GE(t, last);
        last = t;
    }
    // If the counter never moves, the loop gives up after 10000 reads and this check fails instead
    // of the test hanging.
    EXPECT_GT(last, first);
}

TEST(FrontendSim, SensorsAndGpsReadPlausibleValues) {
    SimProcess sim;
    OPEN_SIM(sim);
    const double temp = hvx_xadc_tempe();
    EXPECT_GT(temp, 0.0);
    EXPECT_LT(temp, 100.0);
    EXPECT_NEAR(hvx_xadc_vccint(), 1.0, 0.1);
    EXPECT_NEAR(hvx_xadc_vccaux(), 1.8, 0.1);
    const double ddr = hvx_xadc_vccddro();
    EXPECT_GT(ddr, 1.0);
    EXPECT_LT(ddr, 1.6);

    // ns and max start at values that fail the checks below, so outputs left unwritten are
    // noticed.
    int t = 0, ns = -1, max = 0;
    EXPECT_EQ(hvx_gps_time(&t, &ns, &max), 1);
    EXPECT_GT(max, 0);
    EXPECT_GE(ns, 0);
    EXPECT_LE(ns, max);
}
