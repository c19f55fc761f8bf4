// Waveform read-out: the block table of one table read, the frames laid out
// back to back in the caller's buffer, the block-by-block fallback, and run
// records whose frames could not fit a reply or the window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

using Items = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Window byte i of the model's memory.
std::uint8_t pattern(std::uint32_t i) { return std::uint8_t(i * 7u + (i >> 8) * 13u + 1u); }

capture_info record(std::uint32_t mask, int chnum, int length, int count) {
    capture_info info;
    std::memset(&info, 0, sizeof info);
    info.mask = mask;
    info.chnum = chnum;
    info.length = length;
    info.count = count;
    return info;
}

// The bytes a read-out of these items must leave in the buffer.
Bytes expected_bytes(const Items &items) {
    Bytes out;
    for (auto [addr, size] : items)
        for (std::uint32_t i = 0; i < size; ++i) out.push_back(pattern(addr + i));
    return out;
}

class Readout : public testing::Test {
protected:
    BoardModel board;
    std::unique_ptr<ScriptedPeer> peer;
    std::size_t requests_at_open = 0;

    void open() {
        Bytes mem(16384);
        for (std::uint32_t i = 0; i < mem.size(); ++i) mem[i] = pattern(i);
        board.write_memory(0, mem.data(), mem.size());
        peer = std::make_unique<ScriptedPeer>(board.handler());
        ASSERT_EQ(hvx_open(IF_REMOTE, peer->target().c_str()), 1);
        requests_at_open = peer->requests().size();
    }
    std::vector<Request> new_requests() const {
        auto all = peer->requests();
        return std::vector<Request>(all.begin() + long(requests_at_open), all.end());
    }
    static Items items_of(const Request &r) {
        Items out;
        for (std::size_t i = 0; i + 1 < r.words.size(); i += 2) out.push_back({r.words[i], r.words[i + 1]});
        return out;
    }
};


}  // namespace

TEST_F(Readout, WorkedExampleIsOneTableReadStraightIntoTheBuffer) {
    open();
    capture_info info = record(0xB, 3, 300, 2);
    Bytes buffer(1200 + 16, 0xEE);
    hvx_capture_datacopy(&info, 4, buffer.data());

    const Items items = {{1664, 256}, {2432, 256}, {3200, 88}, {3968, 256}, {4736, 256}, {5504, 88}};
    auto reqs = new_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, 6u);
    EXPECT_EQ(reqs[0].third, 48u);
    EXPECT_EQ(items_of(reqs[0]), items);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1200), expected_bytes(items));
    EXPECT_EQ(Bytes(buffer.begin() + 1200, buffer.end()), Bytes(16, 0xEE));  // nothing past the frames
}

TEST_F(Readout, BlockTablePerChannelAndLength) {
    struct Case {
        const char *name;
        std::uint32_t mask;
        int chnum, length, count, channel;
        Items items;
    };
    const Case cases[] = {
        {"multiple_of_128", 0x3, 2, 256, 1, 2, {{1408, 256}, {1920, 256}}},
        {"length_1", 0x1, 1, 1, 2, 1, {{1152, 2}, {1408, 2}}},
        {"last_block_short", 0x1, 1, 129, 1, 1, {{1152, 256}, {1408, 2}}},
        {"channel_not_in_mask", 0x5, 2, 128, 1, 2, {{1408, 256}}},
        {"above_highest_enabled", 0x3, 2, 128, 1, 4, {{1664, 256}}},
        {"channel_0_counts_all", 0x3, 2, 128, 1, 0, {{1664, 256}}},
        {"channel_33_counts_all", 0x3, 2, 128, 1, 33, {{1664, 256}}},
        {"channel_negative_counts_all", 0x3, 2, 128, 1, -1, {{1664, 256}}},
        {"channel_32", 0x80000001u, 2, 128, 2, 32, {{1408, 256}, {1920, 256}}},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = peer->requests().size();
        capture_info info = record(c.mask, c.chnum, c.length, c.count);
        Bytes buffer(std::size_t(2 * c.length * c.count));
        hvx_capture_datacopy(&info, c.channel, buffer.data());
        auto all = peer->requests();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(items_of(all.back()), c.items);
        EXPECT_EQ(buffer, expected_bytes(c.items));
    }
}

TEST_F(Readout, CountZeroAsksForNothingAndLeavesTheBuffer) {
    open();
    capture_info info = record(0x3, 2, 300, 0);  // as an event capture run leaves it
    Bytes buffer(64, 0xEE);
    hvx_capture_datacopy(&info, 1, buffer.data());
    hvx_fpga_version();  // a request with a reply: the peer has seen everything before it
    auto reqs = new_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].bytes, (Bytes{'H', 'X', '1', '0', 6, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
}

TEST(ReadoutLocal, BlockByBlockWhenTheTableReadIsNotAvailable) {
    // A local window: the table read goes to the (absent) remote connection
    // and fails; the single reads fill the buffer in the same layout.
    std::vector<std::uint8_t> window(16384);
    for (std::uint32_t i = 0; i < window.size(); ++i) window[i] = pattern(i);
    use_local_windows(nullptr, window.data());
    capture_info info = record(0xB, 3, 300, 2);
    Bytes buffer(1200);
    hvx_capture_datacopy(&info, 4, buffer.data());
    EXPECT_EQ(buffer, expected_bytes({{1664, 256}, {2432, 256}, {3200, 88},
                                      {3968, 256}, {4736, 256}, {5504, 88}}));
}

TEST_F(Readout, FailedTableReadEndsTheConnectionOnce) {
    open();
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command == 6) return Reply::rst();
        return std::nullopt;
    };
    capture_info info = record(0x1, 1, 256, 3);
    Bytes buffer(1536, 0xEE);
    hvx::core::console_capture_begin();
    hvx_capture_datacopy(&info, 1, buffer.data());
    hvx::core::console_capture_end();
    EXPECT_EQ(disconnects, 1);
    // The single reads fail at their send: nothing more reaches the peer.
    auto reqs = new_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, 6u);
    EXPECT_EQ(buffer, Bytes(1536, 0xEE));
}

TEST_F(Readout, FramesThatCannotFitAReplyOrTheWindowCopyNothing) {
    struct Case {
        const char *name;
        int chnum, length, count;
    };
    const Case cases[] = {
        {"reply_over_2GiB", 1, 0x10000, 0x10000},     // 8 GiB of samples
        {"reply_just_over_31_bits", 1, 0x4000, 0x10000},  // exactly 2^31 bytes
        {"blocks_past_the_window", 40000, 12800, 1},  // last block near 1 GiB
        {"negative_channel_count", -1, 128, 2},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_info info = record(0x1, c.chnum, c.length, c.count);
        Bytes buffer(64, 0xEE);  // far smaller than the frames: nothing may be written
        requests_at_open = peer->requests().size();
        hvx::core::console_capture_begin();
        hvx_capture_datacopy(&info, 1, buffer.data());
        EXPECT_EQ(hvx::core::console_capture_end(), "");
        hvx_fpga_version();  // the peer has seen everything before this one
        auto reqs = new_requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].command, 1u);
        EXPECT_EQ(buffer, Bytes(64, 0xEE));
    }
}

TEST_F(Readout, LargestFittingReadOutIsStillOneRequest) {
    // 2 channels, 4096 frames of 1000 samples: 32768 blocks in one table.
    open();
    capture_info info = record(0x3, 2, 1000, 4096);
    std::vector<std::uint8_t> buffer(2u * 1000u * 4096u);
    hvx_capture_datacopy(&info, 2, buffer.data());
    auto reqs = new_requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].words.size(), 2u * 8u * 4096u);
    // Frame 4095, block 7 (the short one): slot 4095 * 8 + 7, channel index 1.
    EXPECT_EQ(reqs[0].words[reqs[0].words.size() - 2], 1152u + 256u * ((4095u * 8u + 7u) * 2u + 1u));
    EXPECT_EQ(reqs[0].words.back(), 2u * (1000u - 896u));
}
