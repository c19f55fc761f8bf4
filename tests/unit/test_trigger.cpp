// Per-channel trigger: register sequences behind the channel select, the
// level split over bits 0-15 and 26-27, the volt conversion and its clamp,
// refusals and the results that failed register accesses produce.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "board_model.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

class Trigger : public OpenPeer {
protected:
    BoardModel board;

    // adc_config 0x01000000: one chip (8 channels), resolution code 0.
    void open(std::uint32_t adc_config = 0x01000000) {
        board.set(REG_ADC_CONFIG, adc_config);
        start(board.handler());
        board.clear_ops();
    }
    void lose_connection() {
        board.intercept = [](const Request &) { return std::optional<Reply>(Reply::rst()); };
    }
    // The trigger word last written for a channel (through select then REG_TRIG).
    std::uint32_t written_trig() const {
        auto ops = board.ops();
        EXPECT_EQ(ops.size(), 2u);
        if (ops.size() != 2) return 0xBAD;
        EXPECT_EQ(ops[0].kind, 'w');
        EXPECT_EQ(ops[0].index, REG_CH_SELECT);
        EXPECT_EQ(ops[1].kind, 'w');
        EXPECT_EQ(ops[1].index, REG_TRIG);
        return ops[1].value;
    }
};

using Ops = std::vector<RegOp>;

}  // namespace

TEST_F(Trigger, SetComposesTypeAndSplitLevel) {
    open();
    struct Case {
        int type, level;
        std::uint32_t word;
    };
    // The type goes to bits 16-19, the level's low 16 bits to bits 0-15 and its bits 16-17 to bits
    // 26-27. Level 0x2ABCD with type 7 gives 0xABCD, 2 << 26 and 7 << 16, together 0x0807ABCD.
    // Higher level bits are dropped: -1 becomes 0x3FFFF and 0x40000 becomes 0.
    const Case cases[] = {
        {1, 0x1FFFF, 0x0401FFFF}, {5, 0x3FFFF, 0x0C05FFFF}, {8, 2047, 0x000807FF},
        {3, -1, 0x0C03FFFF},      {0, 0x40000, 0x00000000}, {7, 0x2ABCD, 0x0807ABCD},
    };
    for (const Case &c : cases) {
        board.clear_ops();
        EXPECT_EQ(hvx_trig_set(1, c.type, c.level), 1);
        EXPECT_EQ(board.ops(), (Ops{W(REG_CH_SELECT, 0), W(REG_TRIG, c.word)}))
            << "type " << c.type << " level " << c.level;
    }
}

TEST_F(Trigger, SetOverwritesTheWholeWordSoGcapIsCleared) {
    open();
    board.set(REG_TRIG, 0x0C05FFFF);
    EXPECT_EQ(hvx_trig_set_gcap(3, 1), 1);
    // The gcap setter reads the word and writes it back with bit 28 added, so type and level
    // survive.
    EXPECT_EQ(board.ops(), (Ops{W(REG_CH_SELECT, 2), R(REG_TRIG), W(REG_TRIG, 0x1C05FFFF)}));
    EXPECT_EQ(hvx_trig_get_gcap(3), 1);
    // This setter composes a new word without reading the old one: 2 << 16 plus 100 is 0x00020064,
    // with bit 28 clear. A caller that wants both must set gcap last.
    EXPECT_EQ(hvx_trig_set(3, 2, 100), 1);
    EXPECT_EQ(hvx_trig_get_gcap(3), 0);
    EXPECT_EQ(board.get(REG_TRIG), 0x00020064u);
}

TEST_F(Trigger, GcapKeepsTheOtherBitsAndReadsAnyOfBits28To31) {
    open();
    board.set(REG_TRIG, 0xFFFFFFFF);
    // Clearing touches bit 28 alone, while the getter reports 1 for any bit of 28-31. With bits
    // 29-31 set in the register, it still reads 1 after a clear.
    EXPECT_EQ(hvx_trig_set_gcap(1, 0), 1);
    EXPECT_EQ(board.get(REG_TRIG), 0xEFFFFFFFu);
    EXPECT_EQ(hvx_trig_get_gcap(1), 1);  // bits 29-31 still set
    board.set(REG_TRIG, 0x20000000);
    EXPECT_EQ(hvx_trig_get_gcap(1), 1);
    board.set(REG_TRIG, 0x0FFFFFFF);
    EXPECT_EQ(hvx_trig_get_gcap(1), 0);
    hvx_trig_set_gcap(1, 7);  // any non-zero flag sets bit 28
    EXPECT_EQ(board.get(REG_TRIG), 0x1FFFFFFFu);
}

TEST_F(Trigger, GcapChecksNoChannel) {
    open();
    hvx_set_error(123);
    // Channel 0 is sent as 0 - 1, which wraps to 0xFFFFFFFF in the select register, and channel
    // 100 as 99. Neither is refused.
    EXPECT_EQ(hvx_trig_set_gcap(0, 1), 1);
    hvx_trig_get_gcap(100);
    EXPECT_EQ(board.ops(), (Ops{W(REG_CH_SELECT, 0xFFFFFFFF), R(REG_TRIG), W(REG_TRIG, 0x10000000),
                                W(REG_CH_SELECT, 99), R(REG_TRIG)}));
    // The error code stored beforehand is still there, so these calls neither set nor reset it.
    EXPECT_EQ(hvx_get_error(), 123);
}

TEST_F(Trigger, GettypeReadsBits16To19AndFoldsLargeFieldsToUser) {
    open();
    struct Case {
        std::uint32_t word;
        int type;
    };
    // Bits outside 16-19 are ignored, so 0xF0F7FFFF is type 7. Field values above 8, such as 9 and
    // 15, are reported as 8.
    const Case cases[] = {{0x00000000, 0}, {0xF0F7FFFF, 7}, {0x00080000, 8},
                          {0x000F0000, 8}, {0x0C090000, 8}, {0x00030000, 3}};
    for (const Case &c : cases) {
        board.set(REG_TRIG, c.word);
        board.clear_ops();
        EXPECT_EQ(hvx_trig_gettype(8), c.type) << std::hex << c.word;
        EXPECT_EQ(board.ops(), (Ops{W(REG_CH_SELECT, 7), R(REG_TRIG)}));
    }
}

TEST_F(Trigger, GetadcvalJoinsTheLevelFromTwoReads) {
    open();
    board.set(REG_TRIG, 0x0C00FFFF);
    // Bits 26-27 hold 3 and the low half 0xFFFF, so the level is 3 << 16 | 0xFFFF.
    EXPECT_EQ(hvx_trig_getadcval(2), 0x3FFFF);
    EXPECT_EQ(board.ops(), (Ops{W(REG_CH_SELECT, 1), R(REG_TRIG), R(REG_TRIG)}));
    board.set(REG_TRIG, 0xF3FF0000);  // type and gcap bits do not enter the level
    EXPECT_EQ(hvx_trig_getadcval(2), 0);

    // Low part from the first read, high part from the second.
    int n = 0;
    // The two reads return different words to show which one supplies which part: 0x1234 from the
    // first and 2 << 16 from the second make 0x21234. A single read used for both would give
    // 0x11234.
    board.on_read = [&](int index) -> std::uint32_t {
        if (index != REG_TRIG) return board.get(index);
        return ++n == 1 ? 0x04001234u : 0x08005678u;
    };
    EXPECT_EQ(hvx_trig_getadcval(2), 0x21234);
}

TEST_F(Trigger, SetVoltageScalesByResolutionAndClamps) {
    open();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int resolution;
        double volts;
        int code;
    };
    // The code is (volts + 0.5) times full scale, truncated. Full scale is 4095, 16383, 65535 or
    // 262143 for resolutions 0 to 3, and 4095 for other values. At resolution 0, 0.49 V gives 0.99
    // * 4095 = 4054.05, so 4054. Results beyond either end clamp to 0 or full scale, and NaN gives
    // 0. The clamp has to precede the conversion to int, which C++ leaves undefined for values
    // like 1e300.
    const Case cases[] = {
        {0, 0.0, 2047},    {1, 0.0, 8191},      {2, 0.0, 32767},  {3, 0.0, 131071},
        {0, 0.5, 4095},    {3, 0.5, 262143},    {0, 0.49, 4054},  {0, 7.0, 4095},
        {0, 1e300, 4095},  {0, inf, 4095},      {0, -0.5, 0},     {0, -0.6, 0},
        {0, -1e300, 0},    {0, -inf, 0},        {0, nan, 0},      {3, -0.4999, 26},
        {5, 0.0, 2047},    {-1, 0.5, 4095},
    };
    for (const Case &c : cases) {
        // Written straight into the shared settings record; the conversion uses it on the next
        // call without a new open.
        adc_settings.resolution = c.resolution;
        board.clear_ops();
        EXPECT_EQ(hvx_trig_set_voltage(4, TRIG_RISE, c.volts), 1);
        // TRIG_RISE is type 5. Code 262143 splits into 0xFFFF and 3 << 26, giving 0x0C05FFFF.
        std::uint32_t want = (5u << 16) | (std::uint32_t(c.code) & 0xFFFF) |
                             ((std::uint32_t(c.code) >> 16) << 26);
        EXPECT_EQ(written_trig(), want) << "resolution " << c.resolution << " volts " << c.volts;
    }
}

TEST_F(Trigger, GetvoltageConvertsTheRawLevel) {
    open();
    adc_settings.resolution = 0;
    ASSERT_EQ(hvx_trig_set_voltage(1, TRIG_UPPER, 0.0), 1);
    // 0.0 V was stored as 2047 after truncating 2047.5, so reading it back gives about -0.000122
    // V. Setting and getting a voltage is not an exact round trip.
    EXPECT_DOUBLE_EQ(hvx_trig_getvoltage(1), 2047.0 / 4095 - 0.5);
    EXPECT_NEAR(hvx_trig_getvoltage(1), -0.000122, 1e-6);

    adc_settings.resolution = 3;
    board.set(REG_TRIG, 0x0C00FFFF);
    // The level is 0x3FFFF, or 262143, the full scale of resolution 3: 1 - 0.5 is 0.5 V.
    EXPECT_DOUBLE_EQ(hvx_trig_getvoltage(1), 0.5);
    adc_settings.resolution = 9;  // unknown codes scale with 4095
    board.set(REG_TRIG, 0x00000FFF);
    EXPECT_DOUBLE_EQ(hvx_trig_getvoltage(1), 0.5);
}

TEST_F(Trigger, CountersSelectThenReturnTheirWholeWord) {
    open();
    struct Case {
        int (*fn)(int);
        int reg;
    };
    const Case cases[] = {{hvx_trig_pedestal, REG_PEDESTAL},
                          {hvx_trig_rate, REG_RATE},
                          {hvx_trig_pulseheight, REG_PULSEHEIGHT}};
    for (const Case &c : cases) {
        // Adding the register index gives each counter its own value, so reading the wrong
        // register is noticed. Bit 31 makes the int result negative, which shows that nothing is
        // masked off.
        board.set(c.reg, 0x80000123u + std::uint32_t(c.reg));
        board.clear_ops();
        EXPECT_EQ(c.fn(6), int(0x80000123u + std::uint32_t(c.reg))) << c.reg;
        EXPECT_EQ(board.ops(), (Ops{W(REG_CH_SELECT, 5), R(c.reg)}));
        // A counter that reads 9 looks like a refusal but stores no error.
        board.set(c.reg, 9);
        // The counters also return 9 for a bad channel. Only the stored error code tells the two
        // cases apart, so a caller has to clear it first.
        hvx_set_error(123);
        EXPECT_EQ(c.fn(6), 9);
        EXPECT_EQ(hvx_get_error(), 123);
    }
}

TEST_F(Trigger, ChannelRangeFollowsTheRecordedChipCount) {
    open(0x01000000);  // 8 channels
    // Channel 8 is the last one of a single chip and is selected as 7.
    EXPECT_EQ(hvx_trig_set(8, 1, 0), 1);
    EXPECT_EQ(board.ops()[0], W(REG_CH_SELECT, 7));
    hvx_set_error(123);
    EXPECT_EQ(hvx_trig_set(9, 1, 0), 0);
    EXPECT_EQ(hvx_get_error(), ERR_BAD_ARG);

    // The limit is worked out from the settings record at each call, 7 * 8 = 56, so a changed
    // count takes effect at once.
    adc_settings.adcnum = 7;  // 56 channels, without a reload
    board.clear_ops();
    EXPECT_EQ(hvx_trig_set(56, 1, 0), 1);
    EXPECT_EQ(board.ops()[0], W(REG_CH_SELECT, 55));
    EXPECT_EQ(hvx_trig_set(57, 1, 0), 0);
}

TEST_F(Trigger, BadChannelsAreRefusedBeforeAnyAccess) {
    open();
    struct Case {
        const char *name;
        // Returning double lets the int results and the voltage share one table. The lambdas
        // capture nothing, so they convert to plain function pointers.
        double (*call)(int ch);
        double result;
        bool sets_error;
    };
    // The refusal value differs by call: 0 for the setters, 9 for the type and counters, both with
    // an error code. The level getter returns 0 and stores no error, and the voltage getter
    // converts that 0 to -0.5. With a bad channel and a bad type together the error is set, so the
    // channel is checked first.
    const Case cases[] = {
        {"set", [](int ch) { return double(hvx_trig_set(ch, 1, 5)); }, 0, true},
        {"set_voltage", [](int ch) { return double(hvx_trig_set_voltage(ch, 1, 0.1)); }, 0, true},
        {"set bad type too", [](int ch) { return double(hvx_trig_set(ch, 99, 5)); }, 0, true},
        {"gettype", [](int ch) { return double(hvx_trig_gettype(ch)); }, 9, true},
        {"pedestal", [](int ch) { return double(hvx_trig_pedestal(ch)); }, 9, true},
        {"rate", [](int ch) { return double(hvx_trig_rate(ch)); }, 9, true},
        {"pulseheight", [](int ch) { return double(hvx_trig_pulseheight(ch)); }, 9, true},
        {"getadcval", [](int ch) { return double(hvx_trig_getadcval(ch)); }, 0, false},
        {"getvoltage", [](int ch) { return hvx_trig_getvoltage(ch); }, -0.5, false},
    };
    for (const Case &c : cases) {
        // With 8 channels, 0 and 9 lie just outside either end of the range.
        for (int ch : {0, -3, 9}) {
            hvx_set_error(123);
            EXPECT_EQ(c.call(ch), c.result) << c.name << " ch " << ch;
            EXPECT_EQ(hvx_get_error(), c.sets_error ? ERR_BAD_ARG : 123) << c.name << " ch " << ch;
        }
    }
    EXPECT_TRUE(board.ops().empty());
}

TEST_F(Trigger, BadTypesAreRefusedWithoutAnErrorCode) {
    open();
    for (int type : {9, -1, 100}) {
        hvx_set_error(123);
        EXPECT_EQ(hvx_trig_set(1, type, 5), 0) << type;
        EXPECT_EQ(hvx_trig_set_voltage(1, type, 0.0), 0) << type;
        EXPECT_EQ(hvx_get_error(), 123) << type;
    }
    // The type is checked before the channel select is written, so a refusal leaves the board's
    // selected channel as it was.
    EXPECT_TRUE(board.ops().empty());
}

TEST(TriggerNames, TypeNames) {
    const char *names[] = {"OFF", "UPPER", "LOWER", "CROSS", "DISCRI", "RISE", "FALL", "LINKAGE"};
    for (int t = 0; t < 8; ++t) EXPECT_STREQ(hvx_trig_tostr(t), names[t]);
    // Type 8 is USER, and numbers outside the known types get the same name rather than a null
    // pointer.
    for (int t : {8, 9, -1, 1000}) EXPECT_STREQ(hvx_trig_tostr(t), "USER") << t;
}

TEST(TriggerNoInterface, SettersClaimSuccessAndGettersSeeZeroWords) {
    ASSERT_EQ(hvx_adc_maxch(), 8);  // the initial record: one chip
    // The set calls return 1 once their arguments are accepted, whatever becomes of the writes.
    // The gcap setter does report the failed write, as 0.
    EXPECT_EQ(hvx_trig_set(1, 1, 100), 1);
    EXPECT_EQ(hvx_trig_set_voltage(8, 1, 0.2), 1);
    EXPECT_EQ(hvx_trig_set_gcap(1, 1), 0);
    EXPECT_EQ(hvx_trig_gettype(1), 0);
    EXPECT_EQ(hvx_trig_getadcval(1), 0);
    // A zero level still goes through the conversion: 0 / 4095 - 0.5.
    EXPECT_DOUBLE_EQ(hvx_trig_getvoltage(1), -0.5);
    EXPECT_EQ(hvx_trig_get_gcap(1), 0);
    EXPECT_EQ(hvx_trig_pedestal(1), 0);
    EXPECT_EQ(hvx_trig_rate(1), 0);
    EXPECT_EQ(hvx_trig_pulseheight(1), 0);
}

TEST_F(Trigger, AfterTheConnectionIsLostTheAllOnesWordFlowsThroughTheFields) {
    open();
    lose_connection();
    EXPECT_EQ(hvx_trig_set(1, 1, 100), 1);
    EXPECT_EQ(hvx_trig_set_gcap(1, 1), 0);
    // The type field reads 15 from the all-ones word and folds to TRIG_USER, so a lost connection
    // looks like a valid type.
    EXPECT_EQ(hvx_trig_gettype(1), TRIG_USER);
    EXPECT_EQ(hvx_trig_getadcval(1), 0x3FFFF);
    // Raw level 262143 is divided by the 4095 of resolution 0 without a clamp, giving about 63.5
    // V. The setter's limits do not apply when reading.
    EXPECT_DOUBLE_EQ(hvx_trig_getvoltage(1), 262143.0 / 4095 - 0.5);
    EXPECT_EQ(hvx_trig_get_gcap(1), 1);
    EXPECT_EQ(hvx_trig_pedestal(1), -1);
    EXPECT_EQ(hvx_trig_rate(2), -1);
    EXPECT_EQ(hvx_trig_pulseheight(3), -1);
}
