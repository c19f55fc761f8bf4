// Host timer differences, GPS registers, the 48-bit board time and the FPGA
// sensors, against a board model.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>

#include "board_model.h"
#include "hvx.h"
#include "platform/platform.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

class Timing : public OpenPeer {
protected:
    BoardModel board;

    void open() {
        start(board.handler());
        board.clear_ops();
    }
    void lose_connection() {
        board.intercept = [](const Request &) { return std::optional<Reply>(Reply::rst()); };
    }
    // REG_TIME48 answers the part that the last write selected.
    void time_parts(std::uint32_t low, std::uint32_t middle, std::uint32_t high) {
        board.on_read = [=, this](int index) -> std::uint32_t {
            if (index != REG_TIME48) return board.get(index);
            switch (board.get(REG_TIME48)) {
            case 1: return low;
            case 3: return middle;
            case 5: return high;
            default: return 0xDEAD;
            }
        };
    }
};

}  // namespace

// ---- timer ----------------------------------------------------------------

TEST(HiresTimer, DifferencesScaleByTheCounterFrequencyAndTruncateTowardZero) {
    // Counts per second, so a difference of f is 1000 ms or 1000000 us whatever the machine's
    // counter rate.
    const long long f = hvx::platform::perf_frequency();
    ASSERT_GT(f, 0);
    EXPECT_EQ(hvx_hirestimer_diff_ms(12345, 12345), 0);
    EXPECT_EQ(hvx_hirestimer_diff_us(12345, 12345), 0);
    EXPECT_EQ(hvx_hirestimer_diff_ms(100, 100 + f), 1000);
    EXPECT_EQ(hvx_hirestimer_diff_us(100, 100 + f), 1000000);
    EXPECT_EQ(hvx_hirestimer_diff_ms(0, 3600 * f), 3600000);
    // One and a half milliseconds either way: 1 and -1, never -2.
    if (f % 2000 == 0) {
        // The guard keeps 3 * f / 2000 exact. With f = 10000000 it is 15000 counts, or 1.5 ms,
        // which truncates to 1.
        EXPECT_EQ(hvx_hirestimer_diff_ms(0, 3 * f / 2000), 1);
        EXPECT_EQ(hvx_hirestimer_diff_ms(3 * f / 2000, 0), -1);
    }
    if (f % 2000000 == 0) {
        // The same check in microseconds: with f = 10000000 the difference is 15 counts, or 1.5
        // us. In milliseconds that is 0.0015, hence the 0 below.
        EXPECT_EQ(hvx_hirestimer_diff_us(0, 3 * f / 2000000), 1);
        EXPECT_EQ(hvx_hirestimer_diff_us(3 * f / 2000000, 0), -1);
        EXPECT_EQ(hvx_hirestimer_diff_ms(0, 3 * f / 2000000), 0);
    }
    // Only the difference counts, even at the top of the counter's range.
    EXPECT_EQ(hvx_hirestimer_diff_ms(LLONG_MAX - f, LLONG_MAX), 1000);
    EXPECT_EQ(hvx_hirestimer_diff_ms(LLONG_MIN, LLONG_MIN + f), 1000);
}

TEST(HiresTimer, CurrentValueComesFromThePerformanceCounterAndDoesNotGoBack) {
    long long a = hvx_hirestimer_get_current();
    // The raw counter is read between two calls of the function. The order a <= p <= b holds when
    // both use the same clock; equal values are allowed, since a coarse counter may not advance
    // between calls.
    long long p = hvx::platform::perf_counter();
    long long b = hvx_hirestimer_get_current();
    EXPECT_LE(a, p);
    EXPECT_LE(p, b);
    EXPECT_GE(hvx_hirestimer_diff_us(a, b), 0);
}

// ---- GPS --------------------------------------------------------------------

TEST_F(Timing, GpsTimeReadsTheRegistersAskedForInOrder) {
    open();
    board.set(REG_GPS_TIME, 1700000000u);
    board.set(REG_GPS_10NS, 12345678u);
    board.set(REG_GPS_MAXCOUNT, 99999999u);
    int t = 0, ns = 0, max = 0;
    EXPECT_EQ(hvx_gps_time(&t, &ns, &max), 1);
    EXPECT_EQ(t, 1700000000);
    EXPECT_EQ(ns, 12345678);
    EXPECT_EQ(max, 99999999);
    EXPECT_EQ(board.ops(),
              (std::vector<RegOp>{R(REG_GPS_TIME), R(REG_GPS_10NS), R(REG_GPS_MAXCOUNT)}));

    board.clear_ops();
    ns = 0;
    // A null pointer skips its register read altogether instead of reading and dropping the value,
    // so one access remains.
    EXPECT_EQ(hvx_gps_time(nullptr, &ns, nullptr), 1);
    EXPECT_EQ(ns, 12345678);
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{R(REG_GPS_10NS)}));
}

TEST_F(Timing, GpsSettimeWritesTheLow32Bits) {
    open();
    // The value needs 33 bits; the leading 1 is lost and 0x23456789 is written. For -1 the low
    // half is all ones.
    EXPECT_EQ(hvx_gps_settime(0x123456789LL), 1);
    EXPECT_EQ(hvx_gps_settime(-1), 1);
    EXPECT_EQ(board.ops(),
              (std::vector<RegOp>{W(REG_GPS_SET, 0x23456789u), W(REG_GPS_SET, 0xFFFFFFFFu)}));
}

// ---- board time ----------------------------------------------------------------

TEST_F(Timing, Time48SelectsEachPartBeforeReadingIt) {
    open();
    time_parts(0x1234, 0x5678, 0x9ABC);
    // The parts join as high << 32, middle << 16 and low: 0x9ABC, 0x5678 and 0x1234 side by side.
    EXPECT_EQ(hvx_time48(), 0x9ABC56781234ull);
    // A write of 0 comes first, then selectors 1, 3 and 5, each followed by its read. The order
    // matters because one register serves as both selector and data.
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{W(REG_TIME48, 0), W(REG_TIME48, 1), R(REG_TIME48),
                                               W(REG_TIME48, 3), R(REG_TIME48), W(REG_TIME48, 5),
                                               R(REG_TIME48)}));
    EXPECT_EQ(board.get(REG_TIME48), 5u);
}

TEST_F(Timing, Time48PartsAreNotMasked) {
    open();
    // The low part's bit 16 meets the middle part's lowest bit after its shift, turning 0x5678
    // into 0x5679.
    time_parts(0x12345, 0x5678, 0x9ABC);  // bit 16 of the low part lands in the result
    EXPECT_EQ(hvx_time48(), 0x9ABC56792345ull);
    time_parts(0, 0, 0x12345678);  // the high part is not cut to 16 bits either
    EXPECT_EQ(hvx_time48(), 0x1234567800000000ull);
}

// ---- sensors ------------------------------------------------------------------

TEST_F(Timing, SensorsConvertTheirOwnRegister) {
    open();
    board.set(REG_XADC_TEMP, 2500);
    // 2500 * 503.975 / 4096 is 307.602, and less 273.15 that gives 34.452 degrees.
    EXPECT_NEAR(hvx_xadc_tempe(), 34.452, 0.0005);
    board.set(REG_XADC_TEMP, 0);
    EXPECT_DOUBLE_EQ(hvx_xadc_tempe(), -273.15);

    struct Supply {
        int reg;
        double (*fn)();
    };
    const Supply supplies[] = {{REG_XADC_VCCINT, hvx_xadc_vccint},
                               {REG_XADC_VCCAUX, hvx_xadc_vccaux},
                               {REG_XADC_VCCDDRO, hvx_xadc_vccddro}};
    for (const Supply &s : supplies) {
        // The other supply registers hold 0, so a function reading the wrong one would return 0
        // instead of 1.5.
        for (int r = REG_XADC_VCCINT; r <= REG_XADC_VCCDDRO; ++r) board.set(r, 0);
        board.set(s.reg, 2048);
        board.clear_ops();
        // 2048 * 3 / 4096 is exactly 1.5, so no tolerance is needed.
        EXPECT_EQ(s.fn(), 1.5) << s.reg;
        EXPECT_EQ(board.ops(), (std::vector<RegOp>{R(s.reg)}));
        board.set(s.reg, 1365);
        // 1365 * 3 / 4096 is 4095 / 4096. Dividing by 4095 would give 1.0, so this value pins down
        // the divisor.
        EXPECT_EQ(s.fn(), 0.999755859375) << s.reg;
    }
}

// ---- failures ------------------------------------------------------------------

TEST(TimingNoInterface, ReadsGiveZeroAndTheSetFails) {
    // Starting from 5 shows that the zeros below were really stored by the call.
    int t = 5, ns = 5, max = 5;
    // The read reports success even with no interface; of the two GPS calls, only the set shows
    // the failure in its return value.
    EXPECT_EQ(hvx_gps_time(&t, &ns, &max), 1);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(ns, 0);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(hvx_gps_settime(1), 0);
    EXPECT_EQ(hvx_time48(), 0u);
    EXPECT_DOUBLE_EQ(hvx_xadc_tempe(), -273.15);
    EXPECT_EQ(hvx_xadc_vccint(), 0.0);
}

TEST_F(Timing, AfterTheConnectionIsLostTheAllOnesWordIsConverted) {
    open();
    lose_connection();
    // Each part reads as 32 one bits and the shifted parts overlap. ORed together they fill all 64
    // bits; a sum would carry and give another value.
    EXPECT_EQ(hvx_time48(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_NEAR(hvx_xadc_tempe(), 528455816.3, 0.05);
    // 4294967295 * 3 / 4096 is about 3145727.9993, within the tolerance of 3145728.
    EXPECT_NEAR(hvx_xadc_vccaux(), 3145728.0, 0.001);
    int t = 0, ns = 0, max = 0;
    EXPECT_EQ(hvx_gps_time(&t, &ns, &max), 1);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(ns, -1);
    EXPECT_EQ(max, -1);
    EXPECT_EQ(hvx_gps_settime(1), 0);
}
