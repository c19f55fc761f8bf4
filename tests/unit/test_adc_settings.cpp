// The ADC settings record: decoding REG_ADC_CONFIG in both reloads, the word
// the test-mode switch composes, and the derived values.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "adc/settings.h"
#include "board_model.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// Checks how the library turns the ADC configuration word into the global adc_settings record, and
// how that record feeds rates, point conversions and trigger levels. A typical test puts a word
// into the board model, calls a library function, then compares the record or the logged register
// operations. The fixture's open sets the word before the peer starts and then drops the opening
// traffic from the log, so later expectations hold just the operations under test. The record is
// shared by the whole process, so a test that does not load settings first depends on the values
// left there.
class AdcSettings : public OpenPeer {
protected:
    BoardModel board;

    void open(std::uint32_t config) {
        board.set(REG_ADC_CONFIG, config);
        start(board.handler());
        board.clear_ops();
    }
    // The word the test-mode switch wrote.
    std::uint32_t switch_testmode(int enable) {
        board.clear_ops();
        // The second argument, 99, shows up in none of the words the tests expect.
        EXPECT_EQ(hvx_adc_testmode(enable, 99), 1);
        auto ops = board.ops();
        EXPECT_EQ(ops.size(), 2u);
        // EXPECT_EQ does not leave the function, so this return keeps ops[1] from being read past
        // the end of a short log.
        if (ops.size() != 2) return 0xBAD;
        EXPECT_EQ(ops[0], R(REG_ADC_CONFIG));
        EXPECT_EQ(ops[1].kind, 'w');
        EXPECT_EQ(ops[1].index, REG_ADC_CONFIG);
        return ops[1].value;
    }
};

struct Decoded {
    int adcnum, clock_mhz, divider, resolution, upper_bits, testmode;
    double sampling_mhz;
};

void expect_record(const Decoded &d) {
    EXPECT_EQ(adc_settings.adcnum, d.adcnum);
    EXPECT_EQ(adc_settings.clock_mhz, d.clock_mhz);
    EXPECT_EQ(adc_settings.divider, d.divider);
    EXPECT_EQ(adc_settings.resolution, d.resolution);
    EXPECT_EQ(adc_settings.upper_bits, d.upper_bits);
    EXPECT_EQ(adc_settings.testmode, d.testmode);
    EXPECT_DOUBLE_EQ(adc_settings.sampling_mhz, d.sampling_mhz);
}

}  // namespace

// Holds only while nothing in the process has loaded settings yet. With a rate of 0.0, points
// convert to -1.0 instead of dividing by zero, while 5.0 microseconds times 0 gives 0 points.
TEST(AdcRecord, InitialValuesAndLayout) {
    EXPECT_EQ(adc_settings.adcnum, 1);
    EXPECT_EQ(adc_settings.clock_mhz, 100);
    EXPECT_EQ(adc_settings.divider, 1);
    EXPECT_EQ(adc_settings.bit12_low, 1);
    EXPECT_EQ(adc_settings.sampling_mhz, 0.0);
    EXPECT_EQ(adc_settings.clock0_mhz, 80);
    EXPECT_EQ(hvx_adc_maxch(), 8);
    EXPECT_EQ(hvx_point2us(100), -1.0);
    EXPECT_EQ(hvx_us2point(5.0), 0);
    // Code that shares this struct in binary form finds fields by offset, so inserting or resizing
    // a field before the end shows up here.
    EXPECT_EQ(offsetof(adc_settings_t, sampling_mhz), 24u);
    EXPECT_EQ(offsetof(adc_settings_t, resolution), 32u);
    EXPECT_EQ(offsetof(adc_settings_t, chip_type), 36u);
    EXPECT_EQ(offsetof(adc_settings_t, chip_mhz), 68u);
    EXPECT_EQ(offsetof(adc_settings_t, clock0_mhz), 104u);
    EXPECT_EQ(sizeof(adc_settings_t), 112u);
}

TEST_F(AdcSettings, BothReloadsDecodeTheWord) {
    struct Case {
        const char *name;
        std::uint32_t word;
        Decoded general, capture;
        int getfreq;
    };
    // Taking 0x1A040102: bits 24-26 give 2 chips, bits 27-28 resolution code 3, bits 16-23 hold 4
    // for a divider of 5, bits 8-9 select 1 for 100 MHz, and bit 1 is test mode. The rate is 100 /
    // 5 = 20 MHz. The two reloads differ in the select 0 clock at 18 bits, 80 against 5.
    const Case cases[] = {
        {"two_chips_18bit_testmode", 0x1A040102,
         {2, 100, 5, 3, 0, 1, 20.0}, {2, 100, 5, 3, 0, 1, 20.0}, 20},
        {"select0_at_18bit", 0x18000000,
         {0, 80, 1, 3, 0, 0, 80.0}, {0, 5, 1, 3, 0, 0, 5.0}, 80},
        {"select0_at_12bit", 0x00000000,
         {0, 80, 1, 0, 0, 0, 80.0}, {0, 80, 1, 0, 0, 0, 80.0}, 80},
        {"select2_divider3", 0x01020200,
         {1, 125, 3, 0, 0, 0, 125.0 / 3}, {1, 125, 3, 0, 0, 0, 125.0 / 3}, 41},
        {"select3_is_100", 0x07FF0300,
         {7, 100, 256, 0, 0, 0, 0.390625}, {7, 100, 256, 0, 0, 0, 0.390625}, 0},
        {"failed_read_word", 0xFFFFFFFF,
         {7, 100, 256, 3, 7, 1, 0.390625}, {7, 100, 256, 3, 7, 1, 0.390625}, 0},
        {"upper_bits_and_16bit", 0xB1000100,
         {1, 100, 1, 2, 5, 0, 100.0}, {1, 100, 1, 2, 5, 0, 100.0}, 100},
    };
    open(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        board.set(REG_ADC_CONFIG, c.word);
        hvx::adc::adc_load_settings();
        expect_record(c.general);
        hvx::adc::adc_load_settings_capture();
        expect_record(c.capture);
        EXPECT_EQ(adc_settings.clock0_mhz, c.capture.resolution == 3 ? 5 : 80);
        // The frequency is truncated to an integer: 125 / 3 = 41.67 gives 41 and 100 / 256 gives
        // 0. It must be called after the capture reload, or the return of clock 0 from 5 to 80
        // would go unseen.
        EXPECT_EQ(hvx_adc_getfreq(), c.getfreq) << "the general reload puts select 0 back to 80";
        expect_record(c.general);
    }
}

// The word is composed from decoded fields, not patched in place, so the resolution code is not
// written back: the top byte 0x1A becomes 0x02. A nonzero enable sets just bit 1; 5 gives 0x2, not
// 0xA.
TEST_F(AdcSettings, TestModeSwitchRewritesTheRegisterFromFreshValues) {
    open(0x1A040102);
    EXPECT_EQ(switch_testmode(0), 0x02040100u);
    EXPECT_EQ(adc_settings.testmode, 0);
    EXPECT_EQ(switch_testmode(1), 0x02040102u);
    EXPECT_EQ(adc_settings.testmode, 1);

    board.set(REG_ADC_CONFIG, 0x00000300);  // select 3 goes back as select 1
    EXPECT_EQ(switch_testmode(0), 0x00000100u);
    board.set(REG_ADC_CONFIG, 0x03010200);  // 125 MHz
    EXPECT_EQ(switch_testmode(5), 0x03010202u);
    board.set(REG_ADC_CONFIG, 0xC0000000);  // upper bits collapse to bit 29
    EXPECT_EQ(switch_testmode(0), 0x20000000u);

    // A zero here puts bit 12 (0x1000) into the composed word; with the initial value 1 the bit
    // stays clear.
    adc_settings.bit12_low = 0;
    board.set(REG_ADC_CONFIG, 0x1A040102);
    EXPECT_EQ(switch_testmode(1), 0x02041102u);
}

// The answer comes from the register, not from the record: two calls leave two reads in the log.
TEST_F(AdcSettings, IsTestmodeReloads) {
    open(0x00000002);
    EXPECT_EQ(hvx_adc_is_testmode(), 1);
    board.set(REG_ADC_CONFIG, 0);
    EXPECT_EQ(hvx_adc_is_testmode(), 0);
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{R(REG_ADC_CONFIG), R(REG_ADC_CONFIG)}));
}

TEST_F(AdcSettings, RateAndResetGoToTheServerWithoutTouchingTheRecord) {
    open(0x01000000);
    EXPECT_DOUBLE_EQ(adc_settings.sampling_mhz, 80.0);
    // A reload would decode this word as 100 / 2 = 50 MHz, so the 80.0 expected below shows that
    // none took place.
    board.set(REG_ADC_CONFIG, 0x01010100);
    std::size_t before = peer->requests().size();
    EXPECT_EQ(hvx_adc_freq(50), 1);
    EXPECT_EQ(hvx_adc_reset(), 1);
    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].command, unsigned(CMD_ADC_FREQ));
    EXPECT_EQ(reqs[before].words, (std::vector<std::uint32_t>{50}));
    EXPECT_EQ(reqs[before + 1].command, unsigned(CMD_ADC_RESET));
    EXPECT_DOUBLE_EQ(adc_settings.sampling_mhz, 80.0) << "no reload";
    EXPECT_EQ(board.ops(), std::vector<RegOp>{});
}

// With no connection the register reads as 0, which decodes to no chips, select 0 and divider 1.
TEST(AdcNoConnection, ReloadsDecodeZeroAndTheSwitchFails) {
    hvx::adc::adc_load_settings();
    expect_record({0, 80, 1, 0, 0, 0, 80.0});
    EXPECT_EQ(hvx_adc_maxch(), 0);
    EXPECT_EQ(hvx_adc_testmode(1, 0), 0);
    EXPECT_EQ(adc_settings.testmode, 1) << "the record keeps the requested mode";
    EXPECT_EQ(hvx_adc_freq(10), 0);
    EXPECT_EQ(hvx_adc_reset(), 0);
}

TEST(AdcConversions, PointsAndMicrosecondsFollowTheSamplingRate) {
    adc_settings.sampling_mhz = 80.0;
    EXPECT_EQ(hvx_us2point(1.5), 120);
    EXPECT_DOUBLE_EQ(hvx_point2us(120), 1.5);
    EXPECT_EQ(hvx_us2point(-0.7), -56);
    EXPECT_EQ(hvx_us2point(-0.007), 0) << "-0.56 truncates toward zero";
    // 0.0124 * 80 = 0.992 also drops to 0, so points are not rounded to the nearest.
    EXPECT_EQ(hvx_us2point(0.0124), 0);
    EXPECT_EQ(hvx_us2point(-2.5), -200);
    adc_settings.sampling_mhz = 125.0 / 3;
    EXPECT_EQ(hvx_us2point(2.5), 104);
    EXPECT_DOUBLE_EQ(hvx_point2us(125), 3.0);
    adc_settings.adcnum = 7;
    EXPECT_EQ(hvx_adc_maxch(), 56);
}

// The resolution code of REG_ADC_CONFIG sets the full scale that trigger
// voltages convert with: 12, 14, 16 or 18 bits.
TEST_F(AdcSettings, ResolutionCodeSetsTheFullScaleOfVoltageLevels) {
    const struct {
        std::uint32_t code;
        int full_scale;
    } rows[] = {{0, 4095}, {1, 16383}, {2, 65535}, {3, 262143}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.code);
        open((1u << 24) | (row.code << 27));  // one chip, the resolution code
        // 0.25 V lands at three quarters of full scale. At 12 bits that is 0.75 * 4095 = 3071.25,
        // truncated to 3071, hence the tolerance when it is read back.
        ASSERT_EQ(hvx_trig_set_voltage(1, TRIG_RISE, 0.25), 1);
        EXPECT_EQ(hvx_trig_getadcval(1), int(0.75 * row.full_scale));
        EXPECT_NEAR(hvx_trig_getvoltage(1), 0.25, 1.0 / row.full_scale);
    }
}
