// Registers, the ADC front end, the serial port, time, GPS, sensors and
// trigger counters of the board model, without sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "pattern.h"
#include "synth.h"

using namespace hvx::sim;
using namespace hvx::sim::test;

TEST(BoardRegisters, SparseStoreBankingAndReadOnlyIndices) {
    TestBoard t;
    for (std::uint32_t index : {100u, 0xFFFFFu, 0x7FFFFFFu, 0xFFFFFFFFu}) {
        EXPECT_EQ(t.read(index), 0u) << index;
        t.write(index, index ^ 0xA5A5A5A5u);
        EXPECT_EQ(t.read(index), index ^ 0xA5A5A5A5u) << index;
    }
    EXPECT_LT(t.board.memory().committed_bytes(), 1u << 20);

    // REG_TRIG is banked behind REG_CH_SELECT; the plain registers are not.
    t.write(REG_CH_SELECT, 0);
    t.write(REG_TRIG, 0x0401FFFF);
    t.write(REG_CH_SELECT, 15);
    t.write(REG_TRIG, 0x00080123);
    t.write(REG_EXTTRIG, 0x8000001E);
    t.write(REG_CH_SELECT, 0);
    EXPECT_EQ(t.read(REG_TRIG), 0x0401FFFFu);
    t.write(REG_CH_SELECT, 15);
    EXPECT_EQ(t.read(REG_TRIG), 0x00080123u);
    EXPECT_EQ(t.read(REG_CH_SELECT), 15u);
    t.write(REG_CH_SELECT, 3);
    EXPECT_EQ(t.read(REG_TRIG), 0u);
    for (std::uint32_t sel : {0x7FFFFFFFu, 0xFFFFFFFFu, 16u}) {  // no channel there
        t.write(REG_CH_SELECT, sel);
        EXPECT_EQ(t.read(REG_PEDESTAL), 0u) << sel;
        EXPECT_EQ(t.read(REG_ADC_VALUE), 0u) << sel;
    }
    EXPECT_EQ(t.read(REG_EXTTRIG), 0x8000001Eu);

    // Status registers ignore writes.
    t.write(REG_FPGA_VERSION, 0);
    EXPECT_EQ(t.read(REG_FPGA_VERSION), fpga_version);
    t.write(REG_EVCOUNT, 77);
    EXPECT_EQ(t.read(REG_EVCOUNT), 0u);
    t.write(REG_GPS_MAXCOUNT, 5);
    EXPECT_EQ(t.read(REG_GPS_MAXCOUNT), gps_max_count);
}

TEST(BoardRegisters, PreTriggerFieldKeepsTheConfiguredBits) {
    TestBoard full;
    full.write(REG_TRIG_WINDOW, 0xFFFFFFFFu);
    EXPECT_EQ(full.read(REG_TRIG_WINDOW), 0xFFFFFFFFu);
    TestBoard ten({"--pretrig-bits", "10"});
    ten.write(REG_TRIG_WINDOW, 0xFFFFFFFFu);
    // Only the low half is cut, to 10 bits: 0xFFFF becomes 0x03FF. The value below has 0x03E8 =
    // 1000 there, which fits and survives unchanged.
    EXPECT_EQ(ten.read(REG_TRIG_WINDOW), 0xFFFF03FFu);
    ten.write(REG_TRIG_WINDOW, 0x4BB803E8u);
    EXPECT_EQ(ten.read(REG_TRIG_WINDOW), 0x4BB803E8u);
}

TEST(BoardAdc, ConfigurationWordFromOptions) {
    struct Case {
        std::initializer_list<const char *> args;
        std::uint32_t word;
        double mhz;
    };
    // Word layout: bits 24-26 chip count, bits 27-28 resolution (0 to 3 for 12, 14, 16, 18 bits),
    // bits 16-23 divider minus 1, bits 8-9 clock select (0 to 2 for 80, 100, 125 MHz). Example:
    // 0x0A000200 is 2 chips, 14 bits, divider 1, 125 MHz; with mixed chip types the lower
    // resolution applies.
    const Case cases[] = {
        {{}, 0x12000100u, 100.0},  // 2 x AD9653: 16 bits, select 1
        {{"--chips", "1", "--chip-types", "AD9633", "--clock", "80", "--divider", "4"}, 0x01030000u, 20.0},
        {{"--chip-types", "AD9253,AD9653", "--clock", "125"}, 0x0A000200u, 125.0},
        {{"--chips", "7", "--divider", "256"}, 0x17FF0100u, 100.0 / 256},
        {{"--chips", "0"}, 0x10000100u, 100.0},
        {{"--resolution", "18", "--clock", "80", "--divider", "2"}, 0x1A010000u, 2.5},  // select 0 is 5 MHz at 18 bits
    };
    for (const auto &c : cases) {
        TestBoard t(c.args);
        EXPECT_EQ(t.read(REG_ADC_CONFIG), c.word);
        EXPECT_DOUBLE_EQ(t.board.sampling_mhz(), c.mhz);
    }
}

TEST(BoardAdc, WritesKeepChipCountAndResolutionAndSwitchTestMode) {
    TestBoard t;
    // What the library writes to switch test mode on: resolution bits 0, bit 12 set.
    t.write(REG_ADC_CONFIG, 0x02001102u);
    EXPECT_EQ(t.read(REG_ADC_CONFIG), 0x12001102u);
    EXPECT_TRUE(t.board.testmode());
    EXPECT_EQ(t.board.resolution_bits(), 16);
    t.write(REG_ADC_CONFIG, 0x07040200u);  // tries 7 chips; select 2, divider 5
    // The top byte stays 0x12 although 0x07 was written, while the divider field 4 and select 2
    // take effect: 125 MHz / 5 = 25 MHz.
    EXPECT_EQ(t.read(REG_ADC_CONFIG), 0x12040200u);
    EXPECT_DOUBLE_EQ(t.board.sampling_mhz(), 25.0);
    EXPECT_FALSE(t.board.testmode());
}

TEST(BoardAdc, AdcFreqPicksClockAndDivider) {
    struct Case {
        const char *grade;
        int mhz;
        int clock, divider;
    };
    // The nearest reachable rate wins, and the grade caps the clock. 33 MHz gives 100 / 3 = 33.3,
    // closer than 125 / 4 = 31.25. 20 MHz is exact as 80 / 4 and 100 / 5, and the lower clock is
    // taken. Grade 80 leaves only 80 / 2 = 40 for a request of 50.
    const Case cases[] = {
        {"125", 50, 100, 2}, {"125", 125, 125, 1}, {"125", 20, 80, 4},  {"125", 40, 80, 2},
        {"125", 33, 100, 3}, {"125", 1000, 125, 1}, {"125", 1, 80, 80}, {"80", 50, 80, 2},
        {"105", 100, 100, 1}, {"105", 125, 100, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mhz) + " MHz, grade " + c.grade);
        TestBoard t({"--grade", c.grade});
        std::uint32_t reply = t.board.adc_freq(c.mhz, t.now);
        EXPECT_EQ(reply, t.read(REG_ADC_CONFIG));
        EXPECT_EQ(t.board.clock_mhz(), c.clock);
        EXPECT_EQ(t.board.divider(), c.divider);
        EXPECT_EQ(reply & 0xFF000000u, 0x12000000u) << "chip count and resolution kept";
    }
    TestBoard t;
    // Zero and negative requests must leave the configuration alone.
    t.board.adc_freq(0, 0);
    t.board.adc_freq(-5, 0);
    EXPECT_EQ(t.read(REG_ADC_CONFIG), 0x12000100u);
}

TEST(BoardAdc, ResetRestoresStartUpConfigurationAndChipRegisters) {
    TestBoard t({"--clock", "125", "--divider", "2"});
    t.write(REG_ADC_CONFIG, 0x02000102u);
    t.board.adc_freq(10, 0);
    t.write(REG_SPI_CS, 0xFF);
    t.spi_write(0x14, 0x21);
    EXPECT_EQ(t.spi_read(0x14), 0x21);
    EXPECT_EQ(t.board.adc_reset(t.now), 1u);
    // Back to the options given at start (125 MHz, divider 2), not to the board's defaults, and
    // with the test mode bit cleared.
    EXPECT_EQ(t.read(REG_ADC_CONFIG), 0x12010200u);
    t.write(REG_SPI_CS, 0xFF);
    EXPECT_EQ(t.spi_read(0x14), 0);
}

TEST(BoardSerialPort, DiscoveryReadsPerPositionWithBusyPolls) {
    TestBoard t({"--chips", "3", "--chip-types", "AD9633,none,AD9253", "--grade", "105"});
    struct Want {
        int reg0, reg1, reg2;
    };
    const Want want[8] = {{0x18, 0x90, 0x50}, {0, 0, 0}, {0x18, 0x8F, 0x50}, {0, 0, 0},
                          {0, 0, 0},          {0, 0, 0}, {0, 0, 0},          {0, 0, 0}};
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        t.write(REG_SPI_CS, 1u << n);
        int busy = -1;
        EXPECT_EQ(t.spi_read(0x00, &busy), want[n].reg0);
        EXPECT_EQ(busy, spi_busy_polls);
        EXPECT_EQ(t.spi_read(0x01), want[n].reg1);
        EXPECT_EQ(t.spi_read(0x02), want[n].reg2);
    }
    // With every chip selected the lowest fitted one answers.
    t.write(REG_SPI_CS, 0xFE);
    EXPECT_EQ(t.spi_read(0x01), 0x8F);
}

TEST(BoardSerialPort, WritesReachEverySelectedChipAndIdentityStaysFixed) {
    TestBoard t({"--chips", "2"});
    t.write(REG_SPI_CS, 0xFF);
    t.spi_write(0x14, 0x00A5);
    t.spi_write(0x01, 0x0033);  // chip ID: not writable
    t.spi_write(0xFF, 0x0001);  // transfer: clears itself
    for (int p = 0; p < 2; ++p) {
        t.write(REG_SPI_CS, 1u << p);
        EXPECT_EQ(t.spi_read(0x14), 0xA5);
        EXPECT_EQ(t.spi_read(0x01), 0xB5);
        EXPECT_EQ(t.spi_read(0xFF), 0);
    }
    t.write(REG_SPI_CS, 0x01);
    t.spi_write(0x109, 0x07);
    t.write(REG_SPI_CS, 0x02);
    EXPECT_EQ(t.spi_read(0x109), 0) << "only the selected chip was written";
    // The select still points at chip 1, so chip 0 is inspected directly rather than through the
    // port.
    EXPECT_EQ(t.board.chip_register(0, 0x109), 0x07);
    // The control word reads back as written, busy flag aside.
    t.write(REG_SPI_CTRL, 0x14);
    EXPECT_EQ(t.read(REG_SPI_CTRL), 0x14u);
}

TEST(BoardSerialPort, FaultKeepsThePortBusy) {
    TestBoard t({"--fault-spi-busy"});
    t.write(REG_SPI_CS, 1);
    int busy = 0;
    // The helper gives up with -1 after 8 busy polls instead of waiting forever.
    EXPECT_EQ(t.spi_read(0x00, &busy), -1);
    EXPECT_EQ(busy, 8);
    EXPECT_EQ(t.read(REG_SPI_DATA), 0u);
}

TEST(BoardTime, Time48PartsAndCalibrationShareRegister6) {
    TestBoard t({"--chips", "6", "--cal-fail", "33,48,2"});
    const std::uint32_t cal45 = 0x7FFFu << 16 | 0xFFFDu;
    EXPECT_EQ(t.read(REG_TIME48), cal45);
    EXPECT_EQ(t.read(4), 0xFFFFFFF7u);  // channel 2: chip 0, bits 2-3
    EXPECT_EQ(t.read(5), 0xFFFFFFFFu);
    EXPECT_EQ(t.read(7), 0u);  // positions 6 and 7 hold no chip

    t.at(ns_per_sec);  // 100 MHz from start-up
    EXPECT_EQ(t.time48(), 100000000u);
    EXPECT_EQ(t.read(REG_TIME48), cal45) << "reading the high part ends the time read-out";
    t.at(50 * ns_per_sec);
    EXPECT_EQ(t.time48(), 5000000000u);

    // The counter runs at the sampling clock: divider 4 from 50 s on.
    t.write(REG_ADC_CONFIG, 0x00030100u);
    t.at(52 * ns_per_sec);
    EXPECT_EQ(t.time48(), 5000000000u + 50000000u);
    // The parts come from one snapshot, however long the read-out takes.
    t.write(REG_TIME48, 0);
    t.write(REG_TIME48, 1);
    std::uint32_t lo = t.read(REG_TIME48);
    t.after(3 * ns_per_sec);
    t.write(REG_TIME48, 3);
    std::uint32_t mid = t.read(REG_TIME48);
    EXPECT_EQ(std::uint64_t(mid) << 16 | lo, (5050000000u) & 0xFFFFFFFFu);
}

TEST(BoardTime, GpsCountsFromStartAndFromASetTime) {
    TestBoard t;
    t.at(3 * ns_per_sec + 250 * ns_per_ms);
    EXPECT_EQ(t.read(REG_GPS_TIME), std::uint32_t(unix_start + 3));
    EXPECT_EQ(t.read(REG_GPS_10NS), 25000000u);
    EXPECT_EQ(t.read(REG_GPS_MAXCOUNT), 99999999u);
    t.write(REG_GPS_SET, 1000);
    EXPECT_EQ(t.read(REG_GPS_SET), 1000u);
    t.after(2 * ns_per_sec + 10);
    EXPECT_EQ(t.read(REG_GPS_TIME), 1002u);
    EXPECT_EQ(t.read(REG_GPS_10NS), 1u);
}

TEST(BoardSensors, XadcCodesArePlausibleAndNoisy) {
    TestBoard t;
    std::uint32_t lo = ~0u, hi = 0;
    for (int i = 0; i < 200; ++i) {
        std::uint32_t code = t.read(REG_XADC_TEMP);
        lo = std::min(lo, code);
        hi = std::max(hi, code);
        // The XADC temperature formula for a 12-bit code; one code step is about 0.12 degrees.
        double celsius = code * 503.975 / 4096 - 273.15;
        EXPECT_GT(celsius, 35.0);
        EXPECT_LT(celsius, 55.0);
    }
    EXPECT_LT(lo, hi) << "a little noise";
    struct Supply {
        std::uint32_t reg;
        double volts;
    };
    // Supplies use a 3 V full scale over 4096 codes, so 1.0 V is about code 1365 and the tolerance
    // about 13 codes.
    for (Supply s : {Supply{REG_XADC_VCCINT, 1.0}, Supply{REG_XADC_VCCAUX, 1.8}, Supply{REG_XADC_VCCDDRO, 1.5}})
        EXPECT_NEAR(t.read(s.reg) / 4096.0 * 3.0, s.volts, 0.01) << s.reg;
}

TEST(BoardTrigger, CountersFollowTheSyntheticSignal) {
    TestBoard t({"--chips", "1", "--event-rate", "2000"});
    const int bits = 16;
    // Signal channels count from 1 but REG_CH_SELECT from 0, so select 0 goes with
    // baseline_level(1).
    const double base1 = baseline_level(1, bits), base2 = baseline_level(2, bits);
    t.write(REG_CH_SELECT, 0);
    EXPECT_EQ(t.read(REG_RATE), 0u) << "trigger off";
    EXPECT_NEAR(double(t.read(REG_PEDESTAL)), base1, 100);
    EXPECT_NEAR(double(t.read(REG_ADC_VALUE)), base1, 300);
    std::uint32_t ph = t.read(REG_PULSEHEIGHT);
    EXPECT_GE(ph, std::uint32_t(pulse_amplitude_min(bits)));
    EXPECT_LE(ph, std::uint32_t(pulse_amplitude_max(bits)) + 1);

    // UPPER at the baseline: every pulse counts; above the largest pulse: none.
    t.write(REG_TRIG, 1u << 16 | std::uint32_t(base1));
    // Bit 16 of REG_TRIG is UPPER and the low 16 bits are the threshold; the expected rate is the
    // --event-rate option.
    EXPECT_NEAR(double(t.read(REG_RATE)), 2000.0, 200.0);
    t.write(REG_TRIG, 1u << 16 | 0xFFFFu);
    EXPECT_EQ(t.read(REG_RATE), 0u);
    // Half-way through the amplitude range: about half.
    double mid = base1 + (pulse_amplitude_min(bits) + pulse_amplitude_max(bits)) / 2;
    t.write(REG_TRIG, 1u << 16 | std::uint32_t(mid));
    EXPECT_NEAR(double(t.read(REG_RATE)), 1000.0, 150.0);

    t.write(REG_CH_SELECT, 1);
    EXPECT_NEAR(double(t.read(REG_PEDESTAL)), base2, 100);
    // The gap must exceed the tolerance of 100 above, or a reading of channel 1's baseline could
    // pass for channel 2's.
    EXPECT_GT(base2, base1 + 500) << "channels have their own baselines";
    t.write(REG_CH_SELECT, 8);  // no chip there
    EXPECT_EQ(t.read(REG_PEDESTAL), 0u);
    EXPECT_EQ(t.read(REG_ADC_VALUE), 0u);

    // In test mode the live value is the test pattern of sample 0.
    t.write(REG_ADC_CONFIG, 0x01000102u);
    t.write(REG_CH_SELECT, 4);
    EXPECT_EQ(t.read(REG_ADC_VALUE), hvx_sim_test_pattern(5, 0, 0, bits));
}

// The register file is bounded: past its spare words, writes to new
// indices (or REG_TRIG under new channel selects) are dropped and reported,
// while the board's own registers and the selects of its channels always
// hold what is written, and writing 0 gives a spare word back.
TEST(Registers, SpareWordsAreBoundedAndTheBoardsOwnAlwaysHold) {
    TestBoard t;
    const std::uint32_t n = std::uint32_t(RegisterFile::max_spare_words);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(t.board.reg_write(1000 + i, i + 1, t.now));
    EXPECT_FALSE(t.board.reg_write(1000 + n, 7, t.now));
    EXPECT_EQ(t.read(1000 + n), 0u);
    t.write(REG_CH_SELECT, 0x12345678u);
    EXPECT_FALSE(t.board.reg_write(REG_TRIG, 5, t.now)) << "a new select needs a spare word too";
    for (std::uint32_t sel : {0u, 55u}) {
        t.write(REG_CH_SELECT, sel);
        EXPECT_TRUE(t.board.reg_write(REG_TRIG, 0x80 + sel, t.now));
        EXPECT_EQ(t.read(REG_TRIG), 0x80 + sel);
    }
    EXPECT_TRUE(t.board.reg_write(REG_EXTTRIG, 3, t.now));
    EXPECT_EQ(t.read(REG_EXTTRIG), 3u);
    EXPECT_EQ(t.read(1000), 1u);
    EXPECT_EQ(t.read(1000 + n - 1), n);
    EXPECT_TRUE(t.board.reg_write(1000, 0, t.now));  // frees its word
    EXPECT_TRUE(t.board.reg_write(1000 + n, 7, t.now));
    EXPECT_EQ(t.read(1000 + n), 7u);
}

// A frame stored in slices (as the server stores a giant one, between
// other clients' requests) holds exactly the samples of one synthesis over
// the whole frame, across slice and block edges.
TEST(Runs, AFrameStoredInSlicesEqualsOneSynthesis) {
    TestBoard t;
    constexpr std::uint32_t sample_count = 200000;  // three slices and a part, last block part full
    t.write(REG_CH_MASK, 0x2);
    t.write(REG_CAP_LENGTH, sample_count);
    t.write(REG_CAP_COUNT, 1);
    t.write(REG_CAP_ADDR, ring_start_addr);
    t.write(REG_EXTTRIG, 2);  // external input 1 on: the frame comes one trigger period after the start
    t.write(REG_CAP_CTRL, 1);
    t.after(1000000);
    t.read(REG_CAP_CTRL);
    ASSERT_TRUE(t.board.fill_pending());
    int slices = 1;
    while (t.board.fill_some(4096)) ++slices;
    EXPECT_GT(slices, 3);
    std::vector<std::uint16_t> want(sample_count);
    Rng rng(make_key(1, 1, 0, 2));  // seed 1, run 1, frame 0, channel 2
    synth_waveform(rng, 2, 16, sample_count / 8, want.data(), want.size());
    const Memory &m = std::as_const(t.board).memory();
    for (std::uint32_t s = 0; s < sample_count; ++s)
        ASSERT_EQ(m.read16(capture_start + 256 * (s / 128) + 2 * (s % 128)), want[s]) << "sample " << s;
    EXPECT_EQ(m.read16(capture_start + 256 * (sample_count / 128) + 2 * (sample_count % 128)), 0u) << "padding";
}

// The elapsed counter's conversions avoid 128-bit arithmetic (32-bit targets
// lack it); where the compiler has it, they must agree with the plain formula.
#ifdef __SIZEOF_INT128__
TEST(ElapsedCounter, ConversionsMatchTheWideFormula) {
    using u128 = unsigned __int128;
    for (std::uint64_t ns : {0ull, 1ull, 655359ull, 655360ull, 9999999999ull, 10000000000ull,
                             123456789012345ull, 281474976710655ull, 2814749767106559999ull,
                             0xFFFFFFFFFFFFFFFFull}) {
        const u128 t = u128(ns) * 15258u / 10000000000ull;
        const std::uint32_t want = t > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(t);
        EXPECT_EQ(elapsed_ticks(ns), want) << ns;
    }
    for (std::uint32_t ticks : {0u, 1u, 1525u, 15257u, 15258u, 15259u, 1000000007u, 0xFFFFFFFFu}) {
        const u128 num = u128(ticks) * 10000000000ull;
        EXPECT_EQ(elapsed_ns_for_ticks(ticks), std::uint64_t((num + 15258u - 1) / 15258u)) << ticks;
        EXPECT_EQ(elapsed_ticks(elapsed_ns_for_ticks(ticks)), ticks) << ticks;
    }
}
#endif
