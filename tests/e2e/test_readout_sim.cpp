// The read-out of all channels against hvx-sim: byte for byte what the
// one-channel copy gives, over channel sets, lengths off the block size,
// one and many frames (several 4 MiB pieces), 18-bit runs; and the frames a
// stopped run has stored, found from the write address it leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hvx.h"
#include "hvx_layout.h"
#include "pattern.h"
#include "sim_process.h"

using hvx::test::SimProcess;

namespace {

// The library opened on the simulator, its ADC in test mode, external
// input 1 on (a frame at every trigger period).
#define OPEN_SIM_IN_TEST_MODE(sim)                                \
    HVX_REQUIRE_SIM(sim);                                         \
    ASSERT_EQ(hvx_open(IF_REMOTE, (sim).target().c_str()), 1);    \
    ASSERT_EQ(hvx_exttrig_set(1, EXTTRIG_RISE), 1);               \
    ASSERT_EQ(hvx_adc_testmode(1, 0), 1)

struct Geometry {
    const char *name;
    std::uint32_t mask;
    int length, count;
};

class ReadoutSim : public testing::Test {
protected:
    void TearDown() override {
        if (hvx_get_interface_type() == IF_REMOTE) {
            hvx_capture_abort();
            hvx_capture_timeout(0);
            hvx_adc_testmode(0, 0);
        }
        hvx_close();
    }

    // Runs the geometry in test mode; the read-out of all channels must
    // equal the one-channel copy of each. The two start from different
    // fills, so equality also shows that every byte was written.
    static void expect_readout_equals_datacopy(const Geometry &g) {
        SCOPED_TRACE(g.name);
        const capture_info info = hvx_capture_execute(g.mask, g.length, 0, g.count);
        ASSERT_EQ(info.status, RUN_OK);
        const std::size_t per_channel = 2 * std::size_t(g.length) * std::size_t(g.count);
        std::vector<std::vector<std::uint8_t>> bulk(std::size_t(info.chnum),
                                                    std::vector<std::uint8_t>(per_channel, 0xEE));
        std::vector<void *> ptrs;
        for (auto &b : bulk) ptrs.push_back(b.data());
        ASSERT_EQ(hvx_capture_readout(&info, ptrs.data(), info.chnum), int(per_channel) * info.chnum);

        std::vector<std::uint8_t> one(per_channel);
        std::size_t k = 0;
        for (int ch = 1; ch <= 32; ++ch) {
            if (!((info.mask >> (ch - 1)) & 1u)) continue;
            std::fill(one.begin(), one.end(), 0x11);
            hvx_capture_datacopy(&info, ch, one.data());
            ASSERT_TRUE(bulk[k] == one) << "channel " << ch;
            // The first and last sample of the run, as the board stored them.
            std::uint16_t first, last;
            std::memcpy(&first, one.data(), 2);
            std::memcpy(&last, one.data() + per_channel - 2, 2);
            EXPECT_EQ(first, hvx_sim_test_pattern(ch, 0, 0, info.bits)) << ch;
            EXPECT_EQ(last, hvx_sim_test_pattern(ch, g.count - 1, g.length - 1, info.bits)) << ch;
            ++k;
        }
        ASSERT_EQ(k, bulk.size());
    }
};

}  // namespace

TEST_F(ReadoutSim, EqualsDatacopyOverGeometries) {
    SimProcess sim;  // default options: runs under Wine too
    OPEN_SIM_IN_TEST_MODE(sim);
    const Geometry cases[] = {
        {"one_channel_one_frame", 0x1, 128, 1},
        {"one_channel_short_block", 0x4, 1000, 7},
        {"three_channels", 0xB, 300, 3},
        {"length_1_many_frames", 0x4, 1, 64},
        {"all_16_channels", 0xFFFF, 129, 5},
        {"channel_16_alone_whole_blocks", 0x8000, 256, 9},
        {"four_channels_two_pieces", 0xF, 1024, 600},   // 4.9 MB: two 4 MiB pieces
        {"one_channel_in_place_pieces", 0x2, 1024, 2100},  // 4.3 MB straight into its buffer
        {"odd_length_several_pieces", 0x5, 1001, 2500},  // 10.2 MB, last blocks of 105 samples
    };
    for (const Geometry &g : cases) expect_readout_equals_datacopy(g);
}

TEST_F(ReadoutSim, EqualsDatacopyAt18Bits) {
    SimProcess sim({"--resolution", "18", "--chips", "1", "--trigger-rate", "100000"});
    OPEN_SIM_IN_TEST_MODE(sim);
    const Geometry cases[] = {
        {"three_channels_odd_length", 0x7, 257, 3},
        {"one_channel_whole_blocks", 0x10, 256, 4},
        {"all_8_channels", 0xFF, 1000, 40},
    };
    for (const Geometry &g : cases) expect_readout_equals_datacopy(g);
}

TEST_F(ReadoutSim, StoppedRunLeavesTheFramesItStoredReadable) {
    // 20,000 frames at 10 kHz take 2 s; the timeout stops the run after 100 ms.
    SimProcess sim;
    OPEN_SIM_IN_TEST_MODE(sim);
    hvx_capture_timeout(100);
    capture_info info = hvx_capture_execute(0x5, 300, 0, 20000);
    ASSERT_EQ(info.status, RUN_TIMEOUT);
    const int stored =
        int(hvx_layout_frames_stored(hvx_reg_read(REG_CAP_ADDR), info.chnum, info.length, info.count));
    ASSERT_GT(stored, 0);
    ASSERT_LT(stored, info.count);

    info.count = stored;
    const std::size_t per_channel = std::size_t(info.length) * std::size_t(stored);
    std::vector<std::uint16_t> ch1(per_channel), ch3(per_channel);
    void *ptrs[2] = {ch1.data(), ch3.data()};
    ASSERT_EQ(hvx_capture_readout(&info, ptrs, 2), int(4 * per_channel));
    for (int j = 0; j < stored; ++j)
        for (int s = 0; s < info.length; s += 37) {
            const std::size_t at = std::size_t(j) * std::size_t(info.length) + std::size_t(s);
            ASSERT_EQ(ch1[at], hvx_sim_test_pattern(1, j, s, info.bits)) << j << " " << s;
            ASSERT_EQ(ch3[at], hvx_sim_test_pattern(3, j, s, info.bits)) << j << " " << s;
        }
}
