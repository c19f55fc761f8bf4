// Trigger settings gate the waveform runs of the board model: what fires a
// frame, where the trigger's crossing lies in it, and REG_RATE following the
// same rule as the frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "pattern.h"
#include "synth.h"

using namespace hvx::sim;
using namespace hvx::sim::test;

namespace {

constexpr std::uint32_t start_addr = 0x20000480u;
constexpr std::uint64_t period_ns = 100000;  // the default --trigger-rate, 10 kHz

enum : int { OFF = 0, UPPER = 1, LOWER = 2, CROSS = 3, RISE = 5, FALL = 6, LINKAGE = 7, USER = 8 };

// The trigger word the library's hvx_trig_set writes.
void set_trigger(TestBoard &t, int ch, int type, std::uint32_t level) {
    t.write(REG_CH_SELECT, std::uint32_t(ch - 1));
    t.write(REG_TRIG, std::uint32_t(type) << 16 | (level & 0xFFFFu) | ((level >> 16) & 3u) << 26);
}

// A level `fs` of full scale plus `sigmas` noise deviations above the
// channel's baseline.
std::uint32_t level_above_base(int ch, int bits, double fs, double sigmas = 0) {
    return std::uint32_t(std::lround(baseline_level(ch, bits) + fs * full_scale(bits) + sigmas * noise_sigma(bits)));
}

// Starts a waveform run as the library programs it (length a multiple of 4).
void start_run(TestBoard &t, std::uint32_t mask, std::uint32_t length, std::uint32_t count) {
    t.write(REG_CAP_CTRL, 0);
    t.write(REG_CAP_LENGTH, length);
    t.write(REG_CAP_ADDR, start_addr);
    t.write(REG_CAP_COUNT, count);
    t.write(REG_CH_MASK, mask);
    t.write(REG_CAP_CTRL, 3);
}

std::uint64_t frames_written(TestBoard &t, std::uint32_t mask, std::uint32_t length) {
    const std::uint64_t frame_bytes = 256ull * ((length + 127) / 128) * std::uint64_t(std::popcount(mask));
    return (t.read(REG_CAP_ADDR) - start_addr) / frame_bytes;
}

// Frame j of `ch` as the read-out finds it.
std::vector<std::uint16_t> frame(TestBoard &t, std::uint32_t mask, std::uint32_t length, std::uint64_t j, int ch) {
    const std::uint64_t n = std::uint64_t(std::popcount(mask)), blocks = (length + 127) / 128;
    const std::uint64_t k = std::uint64_t(std::popcount(mask & ((1u << (ch - 1)) - 1)));
    std::vector<std::uint16_t> out(length);
    for (std::uint32_t s = 0; s < length; ++s)
        out[s] = t.mem16(capture_start + 256 * ((j * blocks + s / 128) * n + k) + 2 * (s % 128));
    return out;
}

bool run_until_idle(TestBoard &t, std::uint64_t limit_ns) {
    const std::uint64_t end = t.now + limit_ns;
    while (t.read(REG_CAP_CTRL) & 1u) {
        if (t.now > end) return false;
        t.after(period_ns / 4);
    }
    return true;
}

}  // namespace

TEST(TriggerGating, NothingFiresAFrameWithoutAnInputOrATriggerThatPasses) {
    struct Case {
        const char *name;
        std::uint32_t exttrig;
        int ch, type;
        double above_fs, above_sigma;
    };
    const double pulse_top = 0.6;  // the largest amplitude, of full scale
    const Case cases[] = {
        {"every trigger off", 0, 1, OFF, 0, 0},
        {"the OR flag alone", 0x80000000u, 1, OFF, 0, 0},
        {"only bits above the inputs", 0x7FFFFF00u, 1, OFF, 0, 0},
        {"RISE above the pulses", 0, 1, RISE, pulse_top + 0.01, 0},
        {"UPPER above the pulses", 0, 2, UPPER, pulse_top + 0.01, 0},
        {"FALL above the pulses", 0, 1, FALL, pulse_top + 0.01, 0},
        {"FALL within the baseline noise", 0, 1, FALL, 0, 2},
        {"LINKAGE alone", 0, 1, LINKAGE, 0, 4},
        {"a trigger on a channel outside the run", 0, 3, RISE, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBoard t;
        t.write(REG_EXTTRIG, c.exttrig);
        set_trigger(t, c.ch, c.type, level_above_base(c.ch, 16, c.above_fs, c.above_sigma));
        start_run(t, 0x3, 128, 1);
        t.after(ns_per_sec);  // 10000 trigger periods
        EXPECT_EQ(t.read(REG_CAP_CTRL), 0x203u) << "still running, armed";
        EXPECT_EQ(t.read(REG_CAP_ADDR), start_addr) << "no frame";
        if (c.ch <= 2) EXPECT_EQ(t.read(REG_RATE), 0u) << "the rate counter lets nothing through either";
        t.write(REG_CAP_CTRL, t.read(REG_CAP_CTRL) & ~1u);  // the library's stop at its timeout
        EXPECT_EQ(t.read(REG_CAP_CTRL), 0x202u) << "stopped while armed";
        EXPECT_EQ(t.board.memory().committed_bytes(), 0u);
    }
}

// Any input on fires at every trigger period, whatever the channel triggers
// say, with the frames of the signal as synthesized for the seed.
TEST(TriggerGating, AnExternalInputOnFiresEveryPeriodWithTheSeedsFrames) {
    struct Case {
        std::uint32_t exttrig;
        int rise_above_pulses_on;  // a channel trigger that alone would fire nothing (0: none)
    };
    const Case cases[] = {{0x2u, 0}, {0x3u << 2, 0}, {0x1u << 4, 0}, {0x2u << 6, 0}, {0x80000002u, 1}};
    constexpr std::uint32_t mask = 0x5, length = 200, pre = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE("REG_EXTTRIG " + std::to_string(c.exttrig));
        TestBoard t({"--seed", "5"});
        t.write(REG_EXTTRIG, c.exttrig);
        t.write(REG_TRIG_WINDOW, pre);
        if (c.rise_above_pulses_on) set_trigger(t, c.rise_above_pulses_on, RISE, level_above_base(1, 16, 0.7));
        start_run(t, mask, length, 4);
        t.after(3 * period_ns + period_ns / 2);
        EXPECT_EQ(frames_written(t, mask, length), 3u) << "one frame per period";
        ASSERT_TRUE(run_until_idle(t, ns_per_sec));
        for (std::uint64_t j = 0; j < 4; ++j)
            for (int ch : {1, 3}) {
                std::vector<std::uint16_t> want(length);
                Rng rng(make_key(5, 1, j, std::uint64_t(ch)));  // seed 5, run 1, frame j
                synth_waveform(rng, ch, 16, int(pre), want.data(), length);
                EXPECT_EQ(frame(t, mask, length, j, ch), want) << "frame " << j << " channel " << ch;
            }
    }
}

// The triggering channel's level crossing lies on the pre-trigger position
// in every frame: the sample there is the first at or beyond the level.
TEST(TriggerGating, TheCrossingLiesOnThePreTriggerPosition) {
    struct Case {
        const char *name;
        std::initializer_list<const char *> args;
        int bits, ch, type;
        double above_fs, above_sigma;
        std::uint32_t pre_field, length;
    };
    const Case cases[] = {
        {"RISE", {}, 16, 1, RISE, 0.30, 0, 100, 512},
        {"UPPER, pre-trigger 0 (1/8 of the frame)", {}, 16, 2, UPPER, 0.50, 0, 0, 1024},
        {"CROSS, at the rising edge", {}, 16, 2, CROSS, 0.20, 0, 64, 256},
        {"USER, as UPPER", {}, 16, 1, USER, 0.25, 0, 64, 256},
        {"RISE just above the noise (12 bits)", {"--chip-types", "AD9633,AD9633"}, 12, 3, RISE, 0, 4, 64, 256},
        {"FALL on the pulse's tail", {}, 16, 1, FALL, 0.20, 0, 300, 1000},
        {"LOWER below the smallest pulse", {}, 16, 1, LOWER, 0.02, 0, 200, 1024},
        {"FALL with the pulse begun before the frame", {}, 16, 2, FALL, 0.10, 0, 5, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBoard t(c.args);
        ASSERT_EQ(t.board.resolution_bits(), c.bits);
        const std::uint32_t level = level_above_base(c.ch, c.bits, c.above_fs, c.above_sigma);
        const std::uint32_t pre = c.pre_field ? c.pre_field : c.length / 8;
        const std::uint32_t mask = 0x3u | 1u << (c.ch - 1);  // channels 1 and 2 and the triggering one
        t.write(REG_TRIG_WINDOW, c.pre_field);
        set_trigger(t, c.ch, c.type, level);
        start_run(t, mask, c.length, 30);
        ASSERT_TRUE(run_until_idle(t, 10 * ns_per_sec));
        const bool rising = c.type != FALL && c.type != LOWER;
        for (std::uint64_t j = 0; j < 30; ++j) {
            const auto s = frame(t, mask, c.length, j, c.ch);
            if (rising) {
                ASSERT_GE(s[pre], level) << "frame " << j;
                ASSERT_LT(*std::max_element(s.begin(), s.begin() + pre), level) << "frame " << j << ": crossed before";
            } else {
                ASSERT_LE(s[pre], level) << "frame " << j;
                ASSERT_GT(s[pre - 1], level) << "frame " << j;
            }
        }
    }
}

// All pulses of a frame start at the same trigger time: the channel without
// a trigger rises in the same sample as the one that fired.
TEST(TriggerGating, OtherChannelsKeepTheirPlaceRelativeToTheTrigger) {
    TestBoard t;
    constexpr std::uint32_t mask = 0x3, length = 256, pre = 100;
    t.write(REG_TRIG_WINDOW, pre);
    set_trigger(t, 1, RISE, level_above_base(1, 16, 0.35));
    start_run(t, mask, length, 20);
    ASSERT_TRUE(run_until_idle(t, 10 * ns_per_sec));
    // A pulse's first sample above baseline + 1 % of full scale (17 noise
    // deviations) is the one after its start, whatever its amplitude.
    auto rise_at = [&](const std::vector<std::uint16_t> &s, int ch) {
        const double th = baseline_level(ch, 16) + 0.01 * full_scale(16);
        return std::find_if(s.begin(), s.end(), [&](std::uint16_t v) { return v > th; }) - s.begin();
    };
    for (std::uint64_t j = 0; j < 20; ++j) {
        const auto a = rise_at(frame(t, mask, length, j, 1), 1);
        EXPECT_EQ(rise_at(frame(t, mask, length, j, 2), 2), a) << "frame " << j;
        EXPECT_GE(a, std::ptrdiff_t(pre) - 8) << "the crossing lies on the pulse's rising edge";
        EXPECT_LE(a, std::ptrdiff_t(pre));
    }
}

// With two channels' triggers passing, the one that crosses its level first
// fires: the other has not crossed before the pre-trigger position (up to a
// tie in the same sample).
TEST(TriggerGating, TheFirstChannelToCrossTriggers) {
    TestBoard t;
    constexpr std::uint32_t mask = 0x3, length = 256, pre = 100;
    const std::uint32_t level[2] = {level_above_base(1, 16, 0.20), level_above_base(2, 16, 0.20)};
    t.write(REG_TRIG_WINDOW, pre);
    set_trigger(t, 1, RISE, level[0]);
    set_trigger(t, 2, RISE, level[1]);
    start_run(t, mask, length, 40);
    ASSERT_TRUE(run_until_idle(t, 10 * ns_per_sec));
    int both = 0;
    for (std::uint64_t j = 0; j < 40; ++j) {
        int fired = 0, reached = 0;
        for (int ch : {1, 2}) {
            const auto s = frame(t, mask, length, j, ch);
            const std::uint32_t L = level[ch - 1];
            EXPECT_LT(*std::max_element(s.begin(), s.begin() + pre - 1), L) << "frame " << j << " channel " << ch;
            if (s[pre] >= L && s[pre - 1] < L) ++fired;
            if (*std::max_element(s.begin(), s.end()) >= L) ++reached;
        }
        EXPECT_GE(fired, 1) << "frame " << j;
        if (reached == 2) ++both;
    }
    EXPECT_GT(both, 10) << "frames in which both channels passed";
}

// REG_RATE and the frames follow one rule: the share of the trigger periods
// that give a frame equals REG_RATE over the pulse rate behind it.
TEST(TriggerGating, RateCounterAndFramesFollowTheLevelAlike) {
    struct Case {
        int type;
        double above_fs, above_sigma, share;  // expected share of pulses passed
    };
    const double lo = 0.05, hi = 0.60, mid = (lo + hi) / 2;
    const Case cases[] = {
        {RISE, hi + 0.01, 0, 0.0},  {RISE, 0, 4, 1.0},  {RISE, mid, 0, 0.5}, {UPPER, lo + 0.75 * (hi - lo), 0, 0.25},
        {FALL, hi + 0.01, 0, 0.0},  {FALL, 0, 2, 0.0},  {FALL, 0, 4, 1.0},   {LOWER, mid, 0, 0.5},
    };
    constexpr std::uint64_t periods = 4000;
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " level +" + std::to_string(c.above_fs) + " FS +" +
                     std::to_string(c.above_sigma) + " sigma");
        TestBoard t({"--event-rate", "1000"});
        set_trigger(t, 1, c.type, level_above_base(1, 16, c.above_fs, c.above_sigma));
        double rate = 0;
        for (int i = 0; i < 20; ++i) rate += t.read(REG_RATE) / 20.0;
        EXPECT_NEAR(rate / 1000, c.share, 0.02);
        start_run(t, 0x1, 128, std::uint32_t(periods + 10));
        t.after(periods * period_ns + period_ns / 2);
        const double share = double(frames_written(t, 0x1, 128)) / periods;
        if (c.share == 0.0 || c.share == 1.0)
            EXPECT_EQ(share, c.share);
        else
            EXPECT_NEAR(share, rate / 1000, 0.04);
    }
}

// In test mode the frames hold the pattern, frame by frame of the run, while
// a channel trigger still decides which periods give one.
TEST(TriggerGating, TestModeKeepsThePatternWhileTheTriggerGates) {
    TestBoard t;
    t.write(REG_ADC_CONFIG, t.read(REG_ADC_CONFIG) | 0x2u);
    set_trigger(t, 2, RISE, level_above_base(2, 16, 0.35));  // passes about 45 % of the pulses
    constexpr std::uint32_t mask = 0x6, length = 300;
    start_run(t, mask, length, 2000);
    t.after(1000 * period_ns + period_ns / 2);
    const std::uint64_t frames = frames_written(t, mask, length);
    EXPECT_GT(frames, 350u);
    EXPECT_LT(frames, 550u);
    std::size_t bad = 0;
    for (std::uint64_t j = 0; j < frames; ++j)
        for (int ch : {2, 3}) {
            const auto s = frame(t, mask, length, j, ch);
            for (std::uint32_t i = 0; i < length; ++i)
                if (s[i] != hvx_sim_test_pattern(ch, int(j), int(i), 16)) ++bad;
        }
    EXPECT_EQ(bad, 0u);
}
