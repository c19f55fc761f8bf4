// Waveform read-out: the block table of one table read, the frames laid out
// back to back in the caller's buffer, the block-by-block fallback, and run
// records whose frames could not fit a reply or the window; the read-out of
// all channels through bulk memory reads, against the one-channel copy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "acquisition/capture.h"
#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "hvx_layout.h"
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

class Readout : public OpenPeer {
protected:
    BoardModel board;
    std::size_t requests_at_open = 0;

    void open(std::size_t memory = 16384) {
        Bytes mem(memory);
        for (std::uint32_t i = 0; i < mem.size(); ++i) mem[i] = pattern(i);
        board.write_memory(0, mem.data(), mem.size());
        start(board.handler());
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
    if (net::running_under_wine())
        GTEST_SKIP() << "Wine reports a reset as an orderly close at times, when the machine is busy";
    open();
    count_disconnects();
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

// ------------------------------------------------------------------ read-out of all channels

namespace {

struct Geometry {
    const char *name;
    std::uint32_t mask;
    int chnum, length, count;
};

// Buffers for every enabled channel, filled with a byte no read-out leaves.
struct Buffers {
    std::vector<Bytes> data;
    std::vector<void *> ptrs;
    Buffers(int n, std::size_t bytes) : data(std::size_t(n), Bytes(bytes, 0xEE)) {
        for (auto &d : data) ptrs.push_back(d.data());
    }
};

std::size_t region_bytes(const Geometry &g) {
    return std::size_t(256) * std::size_t((g.length + 127) / 128) * std::size_t(g.count) * std::size_t(g.chnum);
}

}  // namespace

TEST_F(Readout, ReadoutEqualsDatacopyForEveryChannelAndReadsTheRegionOnce) {
    // Pieces of 1 KiB: every geometry but the smallest takes several, some
    // ending in the middle of a slot or a frame.
    hvx::acquisition::readout_piece_bytes = 1024;
    const Geometry cases[] = {
        {"one_channel_whole_blocks", 0x1, 1, 256, 3},  // straight into the buffer
        {"one_channel_short_last_block", 0x1, 1, 300, 2},
        {"worked_example", 0xB, 3, 300, 2},
        {"length_1", 0x3, 2, 1, 5},
        {"one_frame_four_channels", 0xF, 4, 128, 1},
        {"channel_32_and_1", 0x80000001u, 2, 129, 3},
        {"many_frames", 0x5, 2, 200, 40},
    };
    open(1152 + 40 * 2 * 2 * 256 + 4096);
    for (const Geometry &g : cases) {
        SCOPED_TRACE(g.name);
        capture_info info = record(g.mask, g.chnum, g.length, g.count);
        const std::size_t per_channel = 2 * std::size_t(g.length) * std::size_t(g.count);
        Buffers bulk(g.chnum, per_channel + 8);
        requests_at_open = peer->requests().size();
        EXPECT_EQ(hvx_capture_readout(&info, bulk.ptrs.data(), g.chnum), int(per_channel) * g.chnum);

        // Memory reads only, back to back over the region, none over 1 KiB.
        std::uint64_t next = 1152;
        for (const Request &r : new_requests()) {
            ASSERT_EQ(r.command, 3u);
            ASSERT_EQ(r.words.size(), 2u);
            EXPECT_EQ(r.words[0], next);
            EXPECT_LE(r.words[1], 1024u);
            next += r.words[1];
        }
        EXPECT_EQ(next, 1152 + region_bytes(g));

        int k = 0;
        for (int channel = 1; channel <= 32; ++channel) {
            if (!((g.mask >> (channel - 1)) & 1u)) continue;
            SCOPED_TRACE(channel);
            Bytes one(per_channel + 8, 0xEE);
            hvx_capture_datacopy(&info, channel, one.data());
            EXPECT_EQ(bulk.data[std::size_t(k++)], one);  // and nothing past the frames
        }
    }
}

TEST(ReadoutLocal, ReadoutReadsALocalWindowInPlace) {
    std::vector<std::uint8_t> window(16384);
    for (std::uint32_t i = 0; i < window.size(); ++i) window[i] = pattern(i);
    use_local_windows(nullptr, window.data());
    capture_info info = record(0xB, 3, 300, 2);
    Buffers bulk(3, 1200);
    ASSERT_EQ(hvx_capture_readout(&info, bulk.ptrs.data(), 3), 3600);
    EXPECT_EQ(bulk.data[2], expected_bytes({{1664, 256}, {2432, 256}, {3200, 88},
                                            {3968, 256}, {4736, 256}, {5504, 88}}));
}

TEST_F(Readout, ReadoutRefusesBeforeSendingAnything) {
    open();
    capture_info good = record(0x3, 2, 128, 2);
    capture_info wrong_mask = record(0x7, 2, 128, 2);        // three channels named, two counted
    capture_info past_window = record(0x3, 2, 0x40000, 0x400);  // 2 GiB of blocks
    capture_info just_past = record(0x1, 1, 128, 2097148);     // last block 128 bytes past the end
    Buffers two(2, 512);
    void *with_null[2] = {two.ptrs[0], nullptr};
    struct Case {
        const char *name;
        const capture_info *rec;
        void *const *buffers;
        int nbuf;
    };
    const Case cases[] = {
        {"null_record", nullptr, two.ptrs.data(), 2},
        {"null_buffers", &good, nullptr, 2},
        {"null_buffer_entry", &good, with_null, 2},
        {"nbuf_below_chnum", &good, two.ptrs.data(), 1},
        {"nbuf_negative", &good, two.ptrs.data(), -1},
        {"mask_disagrees_with_chnum", &wrong_mask, two.ptrs.data(), 2},
        {"region_past_the_window", &past_window, two.ptrs.data(), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hvx_capture_readout(c.rec, c.buffers, c.nbuf), -1);
    }
    Buffers one(1, 64);
    EXPECT_EQ(hvx_capture_readout(&just_past, one.ptrs.data(), 1), -1);
    capture_info no_frames = record(0x3, 2, 128, 0);
    EXPECT_EQ(hvx_capture_readout(&no_frames, two.ptrs.data(), 2), 0);

    hvx_fpga_version();  // the peer has seen everything before it
    auto reqs = new_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].command, 1u);
    EXPECT_EQ(two.data[0], Bytes(512, 0xEE));
    EXPECT_EQ(two.data[1], Bytes(512, 0xEE));
    EXPECT_EQ(hvx_connection_ok(), 1);
}

TEST_F(Readout, ReadoutFailsWhenTheConnectionGoesMidReply) {
    struct Case {
        const char *name;
        Reply reply;
        int expected_disconnects;
    };
    const Case cases[] = {
        {"closed_mid_reply", Reply::zeros(1024).closing_after(300), 0},
        {"reset_mid_reply", Reply::zeros(1024).resetting_after(300), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected_disconnects > 0 && net::running_under_wine()) continue;  // Wine at times reports a reset as an orderly close
        reset_library();
        hvx::acquisition::readout_piece_bytes = 1024;
        open();
        count_disconnects();
        int mem_reads = 0;
        // The second piece is cut short.
        board.intercept = [&](const Request &r) -> std::optional<Reply> {
            if (r.command == 3 && ++mem_reads == 2) return c.reply;
            return std::nullopt;
        };
        capture_info info = record(0x3, 2, 300, 2);
        Buffers bulk(2, 1200);
        hvx::core::console_capture_begin();
        EXPECT_EQ(hvx_capture_readout(&info, bulk.ptrs.data(), 2), -1);
        hvx::core::console_capture_end();
        EXPECT_EQ(mem_reads, 2);  // nothing is asked after the cut
        EXPECT_EQ(disconnects, c.expected_disconnects);
        EXPECT_EQ(hvx_connection_ok(), 0);
        // A read-out on the dead connection is refused at once.
        EXPECT_EQ(hvx_capture_readout(&info, bulk.ptrs.data(), 2), -1);
        EXPECT_EQ(mem_reads, 2);
        board.intercept = nullptr;
    }
}

TEST(ReadoutNoInterface, NothingOpenIsNothingAttempted) {
    capture_info info = record(0x1, 1, 128, 1);
    Buffers one(1, 256);
    EXPECT_EQ(hvx_capture_readout(&info, one.ptrs.data(), 1), 0);
    EXPECT_EQ(one.data[0], Bytes(256, 0xEE));
}

TEST(Layout, FootprintAndStoredFrames) {
    struct Case {
        const char *name;
        std::int64_t channels, length, count;
        int bits;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"worked_example", 3, 300, 2, 16, 256 * 3 * 2 * 3},
        {"18_bits_same_as_16", 3, 300, 2, 18, 256 * 3 * 2 * 3},
        {"length_1", 1, 1, 1, 12, 256},
        {"multiple_of_128", 2, 256, 4, 16, 256 * 2 * 4 * 2},
        {"no_channel", 0, 300, 2, 16, 0},
        {"count_0", 3, 300, 0, 16, 0},
        {"negative_length", 3, -1, 2, 16, 0},
        {"register_count", 32, 4096, 0xFFFFFFFF, 16, 256ull * 32 * 32 * 0xFFFFFFFFull},  // REG_CAP_COUNT as read
        {"largest", 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 16, UINT64_MAX},  // past 64 bits
        {"past_64_bits_at_the_last_step", 1, 0x7FFFFFFF, INT64_MAX, 16, UINT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hvx_layout_run_bytes(c.channels, c.length, c.count, c.bits), c.bytes);
    }
    // Block 2 of frame 1 of the third of three channels (B = 3).
    EXPECT_EQ(hvx_layout_block_offset(3, 300, 1, 2, 2), 256u * ((1 * 3 + 2) * 3 + 2));

    const std::uint32_t start = 0x20000480u, frame = 256 * 3 * 3;  // 3 channels of 300 samples
    EXPECT_EQ(hvx_layout_frames_stored(start, 3, 300, 10), 0);
    EXPECT_EQ(hvx_layout_frames_stored(start + 2 * frame - 1, 3, 300, 10), 1);  // second frame not whole
    EXPECT_EQ(hvx_layout_frames_stored(start + 2 * frame, 3, 300, 10), 2);
    EXPECT_EQ(hvx_layout_frames_stored(start + 50 * frame, 3, 300, 10), 10);  // never above count
    EXPECT_EQ(hvx_layout_frames_stored(0x20000000u, 3, 300, 10), 0);          // below the start
    EXPECT_EQ(hvx_layout_frames_stored(0xFFFFFFFFu, 3, 300, 10), 0);          // a failed read
    EXPECT_EQ(hvx_layout_frames_stored(start + frame, 0, 300, 10), 0);
}
