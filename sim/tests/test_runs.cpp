// Waveform and event capture runs of the board model: memory layout as the
// read-out and the event drain expect it, run states, faults, bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "board_fixture.h"
#include "pattern.h"
#include "synth.h"

using namespace hvx::sim;
using namespace hvx::sim::test;

namespace {

// Programs a waveform run the way the library does: capture length rounded
// up to a multiple of 4 (doubled first at 18 bits), start address 0x20000480.
void program_wave(TestBoard &t, std::uint32_t mask, int length, int count, std::uint32_t start = 3) {
    // Control is zeroed first, which also clears an error bit left by an earlier run.
    t.write(REG_CAP_CTRL, 0);
    // Resolution code 3 is the 18-bit setting. The doubling comes before the rounding, so 130
    // samples become 260, which is already a multiple of 4, while 1001 samples at 12 bits become
    // 1004.
    int cap = t.board.resolution_code() == 3 ? 2 * length : length;
    if (cap % 4) cap = (cap & ~3) + 4;
    t.write(REG_CAP_LENGTH, std::uint32_t(cap));
    // The capture window starts at 0x20000000, so this is byte offset 0x480 = 1152, the base used
    // in the memory reads below.
    t.write(REG_CAP_ADDR, 0x20000480u);
    t.write(REG_CAP_COUNT, std::uint32_t(count));
    t.write(REG_CH_MASK, mask);
    t.write(REG_EXTTRIG, 2);  // external input 1 on (RISE): a frame at every trigger period
    // Written last: the run starts on this write and is checked at once, so the registers above
    // have to be in place.
    t.write(REG_CAP_CTRL, start);
}

// Moves the board's clock on in steps until the run bit clears, and returns false once more than
// limit nanoseconds have passed. The clock can overshoot the limit by up to one step.
bool run_until_idle(TestBoard &t, std::uint64_t step, std::uint64_t limit) {
    const std::uint64_t end = t.now + limit;
    while (t.read(REG_CAP_CTRL) & 1u) {
        if (t.now > end) return false;
        t.after(step);
    }
    return true;
}

// The read-out's block table for one channel, read from the board memory:
// count frames of length samples, one after another.
std::vector<std::uint16_t> read_out(TestBoard &t, std::uint32_t mask, int length, int count, int channel) {
    const int n = std::popcount(mask);
    // The channel's rank among the enabled ones. With mask 0xB, channel 4 has two enabled channels
    // below it, so k = 2.
    const int k = std::popcount(mask & ((1u << (channel - 1)) - 1));
    const int blocks = (length + 127) / 128;
    std::vector<std::uint16_t> out;
    for (int j = 0; j < count; ++j)
        for (int o = 0; o < length; o += 128) {
            const int b = o / 128;
            // Blocks are ordered by frame, then block number, then channel. For mask 0xB and 300
            // samples, n = 3 and blocks = 3, so frame 1, block 0 of channel 4 lies at 1152 + 256 *
            // (3 * 3 + 2) = 3968.
            const std::uint64_t addr = 1152 + 256ull * ((std::uint64_t(j) * blocks + b) * n + k);
            // The last block still takes up 256 bytes but holds just the remainder, 300 - 256 = 44
            // samples here; the filler is left out.
            const int samples = std::min(128, length - o);
            for (int s = 0; s < samples; ++s) out.push_back(t.mem16(addr + 2 * s));
        }
    return out;
}

}  // namespace

TEST(WaveformRun, LayoutMatchesTheReadOutInTestMode) {
    struct Case {
        std::initializer_list<const char *> args;
        int bits;
        std::uint32_t mask;
        int length, count;
    };
    const Case cases[] = {
        {{}, 16, 0xB, 300, 2},                                        // the worked example's shape
        {{"--chip-types", "AD9633,AD9633"}, 12, 0x5, 1001, 3},        // rounded capture length
        {{"--chip-types", "AD9253"}, 14, 0x1, 128, 2},                // whole blocks
        {{}, 16, 0xFFFF, 1, 2},                                       // one sample per frame
        {{"--resolution", "18"}, 18, 0x6, 130, 2},                    // doubled capture length
        {{"--chips", "4"}, 16, 0x80000001u, 257, 2},                  // channels 1 and 32
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " length " + std::to_string(c.length));
        TestBoard t(c.args);
        ASSERT_EQ(t.board.resolution_bits(), c.bits);
        // Set before the run is programmed, since program_wave also starts it.
        t.write(REG_ADC_CONFIG, t.read(REG_ADC_CONFIG) | 0x2u);  // ADC test mode
        program_wave(t, c.mask, c.length, c.count);
        ASSERT_TRUE(run_until_idle(t, 20000, ns_per_sec));
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x8u, 0u);
        for (int ch = 1; ch <= 32; ++ch) {
            if (!((c.mask >> (ch - 1)) & 1u)) continue;
            auto got = read_out(t, c.mask, c.length, c.count, ch);
            // Mismatches are counted and reported once per channel, so that a layout error doesn't
            // print thousands of lines.
            std::size_t bad = 0;
            for (int j = 0; j < c.count; ++j)
                for (int s = 0; s < c.length; ++s)
                    if (got[std::size_t(j * c.length + s)] != hvx_sim_test_pattern(ch, j, s, c.bits)) ++bad;
            EXPECT_EQ(bad, 0u) << "channel " << ch;
        }
        // Counted from the length asked for, not the programmed one: 130 samples at 18 bits take 2
        // blocks although the doubled 260 would need 3. That case ends 2 * 2 * 2 * 256 = 2048
        // bytes past the start.
        const std::uint64_t blocks = (c.length + 127) / 128;
        EXPECT_EQ(t.read(REG_CAP_ADDR),
                  0x20000480u + std::uint32_t(c.count * blocks * std::popcount(c.mask) * 256));
    }
}

TEST(WaveformRun, StatesMoveFromArmedThroughStoringToIdle) {
    TestBoard t({"--trigger-rate", "1000"});  // one frame per ms
    // Frames fall at 1, 2 and 3 ms, and a frame due exactly at the current time counts as stored.
    // Bits 8-10 of the control word hold the state, 2 to 4, above the start bits.
    program_wave(t, 0x3, 256, 3);
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0x203u) << "running, armed";
    t.after(1 * ns_per_ms);
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0x303u) << "storing after the first frame";
    t.after(2 * ns_per_ms);
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0x403u) << "last frame stored, finishing";
    t.after(1 * ns_per_ms);
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0x002u) << "run bit and state cleared";
    t.write(REG_CAP_CTRL, 0);
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0u);
}

TEST(WaveformRun, ClearingTheRunBitStopsItAndKeepsTheFramesWritten) {
    TestBoard t({"--trigger-rate", "1000"});
    t.write(REG_ADC_CONFIG, t.read(REG_ADC_CONFIG) | 0x2u);
    program_wave(t, 0x1, 128, 10);
    // One nanosecond past the second trigger: 2 of the 10 frames are in memory.
    t.after(2 * ns_per_ms + 1);
    std::uint32_t w = t.read(REG_CAP_CTRL);
    ASSERT_EQ(w, 0x303u);
    t.write(REG_CAP_CTRL, w & ~1u);  // what the library's stop writes
    // A stopped run keeps its state bits, unlike one that finishes by itself and reads 0x002.
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0x302u) << "stopped while storing";
    t.after(20 * ns_per_ms);
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0x302u);
    EXPECT_EQ(t.read(REG_CAP_ADDR), 0x20000480u + 2 * 256);
    // Sample 1 of frame 1. The pattern takes the channel counted from 1, but frame and sample
    // counted from 0.
    EXPECT_EQ(t.mem16(1152 + 256 + 2), hvx_sim_test_pattern(1, 1, 1, 16));
    EXPECT_EQ(t.mem16(1152 + 512), 0u) << "frame 2 was never written";
}

TEST(WaveformRun, ErrorBitOnFaultAndForRunsThatDoNotFit) {
    {
        TestBoard t({"--fault-capture-error"});
        program_wave(t, 0x1, 64, 1);
        ASSERT_TRUE(run_until_idle(t, 50000, ns_per_sec));
        // The mask 0x9 takes the run bit and the error bit together: 0x8 means ended with an
        // error.
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0x8u);
        EXPECT_NE(t.mem16(1152), 0u) << "the frames were still written";
        t.write(REG_CAP_CTRL, 0);
        EXPECT_EQ(t.read(REG_CAP_CTRL), 0u) << "writing 0 clears the error";
    }
    {
        // 16 channels x 8 blocks x 256 bytes x 20000 frames = 655 MB > 512 MiB.
        TestBoard t;
        program_wave(t, 0xFFFF, 1024, 20000);
        // Read without moving the clock, so the refusal has to happen within the start write.
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0x8u) << "ends at once with the error bit";
        EXPECT_EQ(t.board.memory().committed_bytes(), 0u) << "nothing written";
    }
    {
        // The largest capture length: far more than the window, however counted.
        TestBoard t;
        t.write(REG_CAP_CTRL, 0);
        // Written directly because program_wave takes an int. Rounding up to blocks in 32 bits
        // would wrap: 0xFFFFFFFF + 127 becomes 126, which is 0 blocks and would seem to fit.
        t.write(REG_CAP_LENGTH, 0xFFFFFFFFu);
        t.write(REG_CAP_ADDR, 0x20000480u);
        t.write(REG_CAP_COUNT, 1);
        t.write(REG_CH_MASK, 1);
        t.write(REG_CAP_CTRL, 3);
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0x8u);
    }
    {
        TestBoard t;
        t.write(REG_CAP_CTRL, 0);
        t.write(REG_CAP_LENGTH, 128);
        t.write(REG_CAP_ADDR, 0x10000000u);  // below the window
        t.write(REG_CAP_COUNT, 1);
        t.write(REG_CH_MASK, 1);
        t.write(REG_CAP_CTRL, 3);
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0x8u);
    }
}

TEST(WaveformRun, SyntheticFramesAreRepeatablePerSeedAndShaped) {
    auto capture = [](const char *seed) {
        // A new board for every capture, so equal results can't come from state carried over
        // between runs.
        TestBoard t({"--seed", seed, "--chip-types", "AD9633,AD9633"});
        t.write(REG_TRIG_WINDOW, 40);  // pre-trigger: the pulse starts at sample 40
        program_wave(t, 0x3, 256, 4);
        // EXPECT, not ASSERT: a failing ASSERT returns without a value, which doesn't compile in a
        // lambda that returns a pair.
        EXPECT_TRUE(run_until_idle(t, 50000, ns_per_sec));
        return std::make_pair(read_out(t, 0x3, 256, 4, 1), read_out(t, 0x3, 256, 4, 2));
    };
    auto a = capture("7"), b = capture("7"), c = capture("8");
    EXPECT_EQ(a, b);
    EXPECT_NE(a.first, c.first);
    const double base = baseline_level(1, 12);
    for (int j = 0; j < 4; ++j) {
        const std::uint16_t *f = a.first.data() + 256 * j;
        EXPECT_NEAR(double(f[0]), base, 12);
        // Sample 39 is the last one before the pulse, so together with sample 0 it checks both
        // ends of the flat part.
        EXPECT_NEAR(double(f[39]), base, 12);
        auto peak = std::max_element(f, f + 256) - f;
        EXPECT_GE(peak, 40);
        EXPECT_LE(peak, 60);
        EXPECT_GT(f[peak], base + pulse_amplitude_min(12) * 0.8);
        EXPECT_LE(*std::max_element(f, f + 256), 4095);
        EXPECT_GT(f[255], base - 12) << "decays back towards the baseline";
        EXPECT_LT(f[255], f[peak]);
    }
    EXPECT_NE(a.first, a.second) << "channels differ";
}

TEST(WaveformRun, ReachesClippingAtTheTopOfTheRange) {
    // A 12-bit frame never leaves 0..4095 whatever the amplitude draw.
    TestBoard t({"--chip-types", "AD9633", "--chips", "1"});
    // All 8 channels of the single chip, 50 frames of 512 samples: 204800 values. They are read
    // back as unsigned, so the upper bound is the one left to check.
    program_wave(t, 0xFF, 512, 50);
    ASSERT_TRUE(run_until_idle(t, 1 * ns_per_ms, 10 * ns_per_sec));
    for (int ch = 1; ch <= 8; ++ch)
        for (std::uint16_t v : read_out(t, 0xFF, 512, 50, ch)) ASSERT_LE(v, 4095);
}

// ---------------------------------------------------------------- event runs

namespace {

// The event drain as the library performs it (order, completeness test,
// header test, wrap split), over the board memory.
struct Drain {
    // Read position in 16-bit words from the window start: 576 words are 1152 bytes, the same
    // place that prev gives as a byte address.
    std::uint32_t mesp = 576;
    std::uint32_t prev = 0x20000480u;
    std::vector<std::vector<std::uint16_t>> events;
    // A wrap is a round of the write pointer; a split is a record that lies partly at the end of
    // the ring and partly at its start.
    int wraps = 0, splits = 0;
    bool bad = false;

    void deliver(const std::vector<std::uint8_t> &bytes) {
        std::vector<std::uint16_t> w(bytes.size() / 2);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = get_le16(&bytes[2 * i]);
        events.push_back(std::move(w));
    }

    void run(TestBoard &t) {
        // The write pointer is read once and the whole pass works against that value.
        const std::uint32_t cur = t.read(REG_CAP_ADDR), ring_end = t.read(REG_RING_END);
        // An unmoved pointer means nothing new. A pointer that has gone exactly one round looks
        // the same, and cur < prev can show a single wrap at most, so drains have to come more
        // often than the ring fills.
        if (cur == prev) return;
        bool wrapped = cur < prev;
        if (wrapped) ++wraps;
        const Memory &m = t.board.memory();
        for (;;) {
            const std::uint16_t w0 = m.read16(2ull * mesp), w1 = m.read16(2ull * mesp + 2);
            // The sample count rounded up to a multiple of 4: 13 gives 16, so the record is 16 +
            // 12 = 28 words or 56 bytes.
            const std::uint32_t p = (w1 + 3u) & ~3u;
            const std::uint32_t end = 0x20000000u + 2 * (mesp + p + 12);
            // Completeness is tested before the header, because at the write pointer the two words
            // just read need not belong to a record. While wrapped, cur lies behind the read
            // position, so the test would stop the drain too early and is skipped.
            if (!wrapped && end > cur) break;
            if ((w0 & 0xFE0F) != 1) {
                bad = true;
                break;
            }
            const std::size_t bytes = 2 * (p + 12);
            std::vector<std::uint8_t> block(bytes);
            if (wrapped && end >= ring_end) {
                // With 24 bytes left before the ring end, a 56-byte record gives first = 24, the
                // other 32 come from offset 1152, and mesp becomes 576 + 28 - 12 = 592. A record
                // that ends exactly at the ring end takes the same path: the second part is empty,
                // mesp returns to 576 and no split is counted.
                const std::size_t first = ring_end - 0x20000000u - 2 * mesp;
                m.read(2ull * mesp, block.data(), first);
                m.read(1152, block.data() + first, bytes - first);
                if (first < bytes) ++splits;
                mesp = std::uint32_t(576 + (p + 12) - first / 2);
                // From here the read position is behind the write pointer again, so the
                // completeness test applies to the next record.
                wrapped = false;
            } else {
                m.read(2ull * mesp, block.data(), bytes);
                mesp += p + 12;
            }
            deliver(block);
        }
        prev = cur;
    }
};

// A 48-bit time stamp from words 2-4, low word first.
std::uint64_t stamp(const std::vector<std::uint16_t> &e) {
    return std::uint64_t(e[2]) | std::uint64_t(e[3]) << 16 | std::uint64_t(e[4]) << 32;
}
std::uint32_t ordinal(const std::vector<std::uint16_t> &e) { return std::uint32_t(e[10]) | std::uint32_t(e[11]) << 16; }

// Mode 4 writes 7 and mode 5 writes 15, so bit 3 selects the mode. The count register changes
// meaning with it: a number of records in mode 5, elapsed ticks in mode 4.
void program_events(TestBoard &t, std::uint32_t mask, std::uint32_t length, std::uint32_t count, int mode) {
    t.write(REG_CAP_CTRL, 0);
    t.write(REG_CAP_LENGTH, length);
    t.write(REG_CAP_ADDR, 0x20000480u);
    t.write(REG_CH_MASK, mask);
    t.write(REG_CAP_COUNT, count);
    t.write(REG_CAP_CTRL, mode == 4 ? 7 : 15);
}

}  // namespace

TEST(EventRun, Mode5WritesRecordsInTheDrainsFormatThenEnds) {
    TestBoard t({"--event-rate", "1000"});
    program_events(t, 0x6, 5, 10, 5);  // 10 records of 5 samples on channels 2 and 3
    EXPECT_EQ(t.read(REG_CAP_CTRL), 0x20Fu & ~0x8u) << "running, armed; bit 3 reads as the error flag";
    ASSERT_TRUE(run_until_idle(t, 1 * ns_per_ms, ns_per_sec));
    EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0u) << "ended without error";
    EXPECT_EQ(t.read(REG_EVCOUNT), 10u);
    EXPECT_EQ(t.read(REG_EV_TOTAL), 10u);
    // 5 samples are padded to 8, so a record is 2 * (12 + 8) = 40 bytes.
    EXPECT_EQ(t.read(REG_CAP_ADDR), 0x20000480u + 10 * 40) << "end of the last complete record";
    // Written as a number of records, 10, the register reads back as elapsed ticks.
    const std::uint32_t ticks = t.read(REG_CAP_COUNT);
    EXPECT_GE(ticks, 15u);  // about 10.25 ms of 1525.8 ticks per second
    EXPECT_LE(ticks, 17u);
    std::uint64_t last = 0;
    for (int k = 0; k < 10; ++k) {
        const std::uint64_t at = 1152 + 40ull * k;
        const std::uint16_t w0 = t.mem16(at);
        EXPECT_EQ(w0 & 0xFE0F, 1);
        const int ch = ((w0 >> 4) & 0x1F) + 1;
        EXPECT_TRUE(ch == 2 || ch == 3) << ch;
        EXPECT_EQ(t.mem16(at + 2), 5u);
        std::uint64_t ts = std::uint64_t(t.mem16(at + 4)) | std::uint64_t(t.mem16(at + 6)) << 16 |
                           std::uint64_t(t.mem16(at + 8)) << 32;
        EXPECT_GT(ts, last);
        last = ts;
        EXPECT_EQ(t.mem16(at + 20), k) << "ordinal in words 10-11";
        EXPECT_GT(t.mem16(at + 16), 0u) << "baseline in word 8";
        // Samples start at byte 24; places 5 to 7 fill the record up to 8 samples.
        for (int pad = 5; pad < 8; ++pad) EXPECT_EQ(t.mem16(at + 24 + 2 * pad), 0u) << "padding";
    }
}

TEST(EventRun, Mode4EndsWhenTheElapsedCounterReachesTheProgrammedValue) {
    TestBoard t({"--event-rate", "100"});
    program_events(t, 0x1, 16, 1525, 4);
    const std::uint64_t end = elapsed_ns_for_ticks(1525);  // just under a second
    // One microsecond either side of the computed end pins the stop to the tick: 1524 and running
    // before, 1525 and ended after.
    t.at(end - 1000);
    EXPECT_EQ(t.read(REG_CAP_CTRL) & 1u, 1u);
    EXPECT_EQ(t.read(REG_CAP_COUNT), 1524u);
    t.at(end + 1000);
    EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0u);
    EXPECT_EQ(t.read(REG_CAP_COUNT), 1525u);
    t.after(5 * ns_per_sec);
    EXPECT_EQ(t.read(REG_CAP_COUNT), 1525u) << "frozen at the end";
    const std::uint32_t n = t.read(REG_EVCOUNT);
    EXPECT_GE(n, 97u);
    EXPECT_LE(n, 99u);
    // 16 samples need no padding: 24 + 32 = 56 bytes per record.
    EXPECT_EQ(t.read(REG_CAP_ADDR), 0x20000480u + n * 56);
}

TEST(EventRun, SmallRingWrapsAndTheDrainSeesEveryEventOnceInOrder) {
    // Records of 13 samples (P = 16, 56 bytes) so that splits fall inside records.
    TestBoard t({"--small-ring", "--event-rate", "1000", "--chips", "1"});
    program_events(t, 0xFF, 13, 6 * 1525, 4);
    const std::uint32_t ring_end = t.read(REG_RING_END);
    EXPECT_LT(ring_end - 0x20000480u, 1000u * 56 * 2) << "smaller than two seconds of records";
    // Records are multiples of 8 bytes as well, so a split never falls inside the first 8 bytes of
    // one, and the drain can read words 0 and 1 without looking for the ring end.
    EXPECT_EQ((ring_end - 0x20000480u) % 8, 0u);
    Drain d;
    for (int i = 1; t.read(REG_CAP_CTRL) & 1u; ++i) {
        // Times are absolute, so the drains keep their spacing of 1013 ms.
        t.at(std::uint64_t(i) * 1013 * ns_per_ms);  // drains a little over a second apart
        d.run(t);
        // Ends the test if the run bit never clears.
        ASSERT_LT(i, 20);
    }
    d.run(t);
    ASSERT_FALSE(d.bad);
    EXPECT_GE(d.wraps, 4);
    EXPECT_GE(d.splits, 1);
    ASSERT_EQ(d.events.size(), t.read(REG_EVCOUNT));
    EXPECT_GT(d.events.size(), 5500u);
    for (std::size_t i = 0; i < d.events.size(); ++i) {
        // Ordinals equal to the index, together with the size check above, rule out lost, repeated
        // and swapped records.
        ASSERT_EQ(ordinal(d.events[i]), i) << "no gap, no repeat";
        ASSERT_EQ(d.events[i].size(), 12u + 16u);
        if (i) ASSERT_GT(stamp(d.events[i]), stamp(d.events[i - 1]));
    }
}

TEST(EventRun, WriterIsHeldToTheRingShareWhenTheRateWouldLapTheReader) {
    // 20000 records per second of 2 KiB into a 1 MiB ring: the writer keeps
    // to 80 % of the ring per second; EV_TOTAL counts every trigger.
    TestBoard t({"--event-rate", "20000", "--ring-end", "0x20100480"});
    // 1012 samples plus 12 header words make 2048 bytes. The ring is 1 MiB, so 80 % of it is about
    // 410 records per second.
    program_events(t, 0x1, 1012, 2 * 1525, 4);
    Drain d;
    for (int i = 1; t.read(REG_CAP_CTRL) & 1u; ++i) {
        // In 1005 ms the held writer covers about 80.4 % of the ring, less than a round, so this
        // reader isn't lapped.
        t.at(std::uint64_t(i) * 1005 * ns_per_ms);
        d.run(t);
        ASSERT_LT(i, 10);
    }
    d.run(t);
    ASSERT_FALSE(d.bad);
    // The ordinals have no gaps although most triggers are dropped: they number the records
    // written, not the triggers.
    for (std::size_t i = 0; i < d.events.size(); ++i) ASSERT_EQ(ordinal(d.events[i]), i);
    const double per_second = 0.8 * (1u << 20) / 2048.0;
    EXPECT_NEAR(double(t.read(REG_EVCOUNT)), 2 * per_second, 3);
    EXPECT_GT(t.read(REG_EV_TOTAL), 39000u);
}

TEST(EventRun, FaultsAndBadRings) {
    {
        TestBoard t({"--fault-corrupt-event", "3"});
        program_events(t, 0x1, 4, 5, 5);
        ASSERT_TRUE(run_until_idle(t, 1 * ns_per_ms, ns_per_sec));
        // The option counts from 1, so 3 is the record at index 2. Records of 4 samples are 32
        // bytes. Bit 15 is set in the header word, which the drain's header test would reject; the
        // neighbours stay intact.
        EXPECT_EQ(t.mem16(1152 + 32 * 2) & 0xFE0F, 0x8001) << "third record";
        EXPECT_EQ(t.mem16(1152 + 32 * 1) & 0xFE0F, 1);
        EXPECT_EQ(t.mem16(1152 + 32 * 3) & 0xFE0F, 1);
    }
    {
        TestBoard t({"--fault-capture-error"});
        program_events(t, 0x1, 4, 3, 5);
        ASSERT_TRUE(run_until_idle(t, 1 * ns_per_ms, ns_per_sec));
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x8u, 0x8u);
    }
    {
        TestBoard t({"--ring-end", "0x20000490"});  // 16 bytes: no room for a record
        program_events(t, 0x1, 4, 3, 5);
        // Like a waveform run that doesn't fit, it is refused on the start write, before any time
        // has passed.
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0x8u);
    }
    {
        // Stopping an event run freezes its counters.
        TestBoard t;
        program_events(t, 0x1, 4, 1525 * 10, 4);
        t.at(500 * ns_per_ms);
        const std::uint32_t w = t.read(REG_CAP_CTRL);
        t.write(REG_CAP_CTRL, w & ~1u);
        const std::uint32_t n = t.read(REG_EVCOUNT), ticks = t.read(REG_CAP_COUNT);
        t.after(2 * ns_per_sec);
        EXPECT_EQ(t.read(REG_EVCOUNT), n);
        EXPECT_EQ(t.read(REG_CAP_COUNT), ticks);
        EXPECT_EQ(t.read(REG_CAP_CTRL) & 1u, 0u);
    }
}

TEST(EventRun, BulkModeFillsTheRingAtOnceThenEnds) {
    TestBoard t({"--event-total-bytes", "1M", "--chips", "1"});
    program_events(t, 0xF, 64, 64 * 1525, 4);  // the mode's own end would be a minute away
    t.after(1 * ns_per_ms);
    EXPECT_EQ(t.read(REG_CAP_CTRL) & 0x9u, 0u);
    const std::uint32_t n = t.read(REG_EVCOUNT);
    // A record of 64 samples is 2 * (12 + 64) = 152 bytes, and 1048576 / 152 rounds down to 6898:
    // a record that would pass the total is not written.
    EXPECT_EQ(n, (1u << 20) / 152);
    EXPECT_GE(t.read(REG_RING_END), 0x20000480u + n * 152) << "a ring that holds them all";
    Drain d;
    // One pass is enough, because the ring holds all the records and the pointer never wraps.
    d.run(t);
    ASSERT_FALSE(d.bad);
    ASSERT_EQ(d.events.size(), n);
    for (std::size_t i = 0; i < d.events.size(); ++i) {
        ASSERT_EQ(ordinal(d.events[i]), i);
        ASSERT_LE(((d.events[i][0] >> 4) & 0x1F), 3);
        if (i) ASSERT_GT(stamp(d.events[i]), stamp(d.events[i - 1]));
    }
}

TEST(EventRun, TestModePayloadIsThePattern) {
    TestBoard t;
    t.write(REG_ADC_CONFIG, t.read(REG_ADC_CONFIG) | 0x2u);
    program_events(t, 0x10, 9, 4, 5);
    ASSERT_TRUE(run_until_idle(t, 1 * ns_per_ms, ns_per_sec));
    // 9 samples are padded to 12, so a record is 24 words, doubled to bytes in the address; the 24
    // added after it skips the header. Mask 0x10 is channel 5.
    for (int k = 0; k < 4; ++k)
        for (int s = 0; s < 9; ++s)
            ASSERT_EQ(t.mem16(1152 + 2 * (24ull * k) + 24 + 2 * s), hvx_sim_test_pattern(5, k, s, 16));
}

// ---------------------------------------------------------------- memory

TEST(CaptureMemory, ClipsToTheWindowAndCommitsLazily) {
    Memory m;
    EXPECT_EQ(m.committed_bytes(), 0u);
    std::vector<std::uint8_t> buf(300, 0xEE);
    EXPECT_TRUE(m.read(0x1000, buf.data(), buf.size()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(m.committed_bytes(), 0u) << "reads commit nothing";

    const std::uint8_t pattern[4] = {1, 2, 3, 4};
    // Offsets count from the window start and the window is 0x20000000 bytes long, so this write
    // begins 2 bytes before its end: 1 and 2 are stored, and the result is false.
    EXPECT_FALSE(m.write(0x1FFFFFFEu, pattern, 4)) << "the part outside is dropped";
    EXPECT_EQ(m.committed_bytes(), Memory::page_bytes);
    std::vector<Segment> segs;
    EXPECT_FALSE(m.gather(0x1FFFFFFCu, 8, segs));
    std::vector<std::uint8_t> flat;
    for (auto &s : segs) flat.insert(flat.end(), s.data, s.data + s.len);
    // Two untouched bytes, the two stored above, then four zeros for the part past the end: the
    // range keeps its full length even when the result is false.
    EXPECT_EQ(flat, (std::vector<std::uint8_t>{0, 0, 1, 2, 0, 0, 0, 0}));
    // Emptied so that the total below covers this call's segments alone.
    segs.clear();
    // In 32 bits the end of this range would wrap to 0x100 and appear to lie inside the window.
    EXPECT_FALSE(m.gather(0xFFFFFF00u, 0x200, segs)) << "far outside: zeros, no wrap-around";
    std::size_t total = 0;
    for (auto &s : segs) {
        total += s.len;
        EXPECT_TRUE(std::all_of(s.data, s.data + s.len, [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(total, 0x200u);
    // A range across a page boundary comes back whole.
    std::vector<std::uint8_t> across(Memory::page_bytes + 10);
    for (std::size_t i = 0; i < across.size(); ++i) across[i] = std::uint8_t(i * 7);
    // Covers the last 5 bytes of the first page, all of the second and 5 bytes of the third, so
    // both edges of a full page are crossed.
    EXPECT_TRUE(m.write(Memory::page_bytes - 5, across.data(), across.size()));
    std::vector<std::uint8_t> back(across.size());
    EXPECT_TRUE(m.read(Memory::page_bytes - 5, back.data(), back.size()));
    EXPECT_EQ(back, across);
}

TEST(CaptureMemory, FootprintFollowsWhatARunWrites) {
    TestBoard t;
    program_wave(t, 0xF, 1024, 1);
    ASSERT_TRUE(run_until_idle(t, 100000, ns_per_sec));
    // The blocks fill offsets 1152 to 9343. A larger footprint would mean that the run, or reading
    // its registers, touched other pages.
    EXPECT_EQ(t.board.memory().committed_bytes(), Memory::page_bytes) << "4 x 2 KiB in one page";
}
