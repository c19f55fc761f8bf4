// The server's own modes on the board model: MCA histogram, server-side
// event capture, status blocks, clock phase.
#include <gtest/gtest.h>

#include <numeric>

#include "board_fixture.h"
#include "dispatch.h"

using namespace hvx::sim;
using namespace hvx::sim::test;

namespace {
// Index i is in 32-bit words, so word(h, 32) starts at byte 128. There is no bounds check: callers
// have to know that the block holds at least 4 * i + 4 bytes, which is why sizes are asserted
// before words are read.
std::uint32_t word(const std::vector<std::uint8_t> &b, std::size_t i) { return get_le32(&b[4 * i]); }
}  // namespace

TEST(Mca, HistogramFillsWhileRunningAndFollowsTheHeaderWhenAsked) {
    TestBoard t({"--event-rate", "1000"});  // 16 channels
    auto h = t.board.mca_header(t.now);
    ASSERT_EQ(h.size(), mca_header_bytes) << "no histogram attached before a start asks for it";
    EXPECT_EQ(word(h, 0), mca_magic);
    EXPECT_EQ(word(h, 1), 0u);

    t.board.mca_start(256, 0x1, t.now);
    t.after(2 * ns_per_sec);
    h = t.board.mca_header(t.now);
    // 16 channels of 256 bins at 4 bytes each add 16384 bytes. This has to be an ASSERT, because
    // the loops below index that far.
    ASSERT_EQ(h.size(), mca_header_bytes + 16 * 256 * 4);
    EXPECT_EQ(word(h, 1), 1u);
    EXPECT_EQ(word(h, 2), 256u);
    EXPECT_EQ(word(h, 3), 16u);
    EXPECT_EQ(word(h, 4), 16u * 256 * 4);
    EXPECT_EQ(word(h, 5), 1u);
    EXPECT_EQ(word(h, 6), 2000u);
    EXPECT_EQ(word(h, 7), 2000u);  // live ms
    EXPECT_EQ(word(h, 8), 256u);
    std::uint64_t sum = 0;
    std::vector<std::uint64_t> per_channel(16, 0);
    for (std::size_t i = 0; i < 16 * 256; ++i) {
        sum += word(h, 32 + i);
        per_channel[i / 256] += word(h, 32 + i);
    }
    // 1000 events per second for 2 s, and one event adds one count to one bin.
    EXPECT_EQ(sum, 2000u);
    // An even spread would give 2000 / 16 = 125 per channel; 50 leaves room for the random draw.
    for (auto c : per_channel) EXPECT_GT(c, 50u) << "counts spread over the channels";
    // Pulse heights lie between 5 % and 60 % of full scale: no counts at the top.
    std::uint64_t top = 0;
    // 60 % of 256 bins ends near bin 154, so bins from 200 up have to stay empty. Counts lie
    // channel after channel, hence ch * 256 + b.
    for (int ch = 0; ch < 16; ++ch)
        for (int b = 200; b < 256; ++b) top += word(h, 32 + std::size_t(ch * 256 + b));
    EXPECT_EQ(top, 0u);

    t.board.mca_stop(t.now);
    // Had the clock gone on running through the stop, word 6 would read 5000 here.
    t.after(3 * ns_per_sec);
    h = t.board.mca_header(t.now);
    EXPECT_EQ(word(h, 1), 0u);
    EXPECT_EQ(word(h, 6), 2000u) << "frozen while stopped";
    EXPECT_EQ(word(h, 7), 2000u);
    t.board.mca_clear(t.now);
    h = t.board.mca_header(t.now);
    EXPECT_EQ(word(h, 6), 0u);
    std::uint64_t after_clear = 0;
    for (std::size_t i = 0; i < 16 * 256; ++i) after_clear += word(h, 32 + i);
    EXPECT_EQ(after_clear, 0u);

    // A start without flag bit 0 sends the header alone; restarting keeps counting.
    t.board.mca_start(256, 0, t.now);
    // The clear set the counter to 0, so one second of running gives 1000. The counter moves
    // although no histogram is sent.
    t.after(ns_per_sec);
    h = t.board.mca_header(t.now);
    EXPECT_EQ(h.size(), mca_header_bytes);
    EXPECT_EQ(word(h, 4), 0u);
    EXPECT_EQ(word(h, 6), 1000u);
}

TEST(ServerEventCapture, CollectsRecordsUntilTheLimitAndHandsThemOut) {
    TestBoard t({"--event-rate", "1000"});
    std::vector<std::uint8_t> st(evcap_status_bytes);
    t.board.evcap_status(st.data(), t.now);
    EXPECT_EQ(word(st, 0), 0u);

    t.board.evcap_start(0x3, 6, 5, t.now);  // channels 1-2, 6 samples, stop after 5
    t.board.evcap_status(st.data(), t.now);
    EXPECT_EQ(word(st, 0), 1u);
    t.after(ns_per_sec);
    t.board.evcap_status(st.data(), t.now);
    EXPECT_EQ(word(st, 0), 0u) << "ended after 5 events";
    EXPECT_EQ(word(st, 1), 5u);
    EXPECT_EQ(word(st, 2), 5u);
    // A record is 24 bytes of header plus the samples padded to a multiple of 4: 6 become 8, so 24
    // + 16 = 40 bytes.
    EXPECT_EQ(word(st, 3), 5u * 40);
    EXPECT_EQ(word(st, 6), 0x3u);
    EXPECT_EQ(word(st, 7), 6u);
    EXPECT_EQ(word(st, 8), 5u);

    // The reply is a 4-byte length, 200 here, followed by the records themselves.
    auto data = t.board.evcap_getdata(t.now);
    ASSERT_EQ(data.size(), 4u + 5 * 40);
    EXPECT_EQ(word(data, 0), 200u);
    for (int k = 0; k < 5; ++k) {
        const std::uint8_t *r = data.data() + 4 + 40 * k;
        // The mask 0xFE0F drops bits 4-8, the zero-based channel, so the test holds for either
        // channel; the next line checks that field by itself.
        EXPECT_EQ(get_le16(r) & 0xFE0F, 1);
        EXPECT_LE((get_le16(r) >> 4) & 0x1F, 1);
        EXPECT_EQ(get_le16(r + 2), 6);
        EXPECT_EQ(get_le16(r + 20), k);
    }
    EXPECT_EQ(t.board.evcap_getdata(t.now).size(), 4u) << "handed out once";
    t.board.evcap_status(st.data(), t.now);
    // Word 2 falls from 5 to 0 once the records are fetched, while word 9 rises by the 200 bytes
    // handed out.
    EXPECT_EQ(word(st, 2), 0u);
    EXPECT_EQ(word(st, 9), 200u);

    // Without a limit it runs until a start with mask 0 stops it.
    t.board.evcap_start(0x1, 0, 0, t.now);
    t.after(ns_per_sec / 2);
    t.board.evcap_start(0, 0, 0, t.now);
    t.after(ns_per_sec);
    t.board.evcap_status(st.data(), t.now);
    EXPECT_EQ(word(st, 0), 0u);
    // Half a second at 1000 per second. Had the stop not worked, the further second would have
    // brought it to about 1500.
    EXPECT_NEAR(double(word(st, 1)), 500, 2);
    EXPECT_EQ(word(st, 3), word(st, 1) * 24) << "records of 24 bytes without payload";
}

TEST(StatusBlocks, StatusAndLengthPrefixedBlock) {
    TestBoard t;
    // The select comes before the trigger write because it picks the channel that the value
    // belongs to: index 2, found again at word 24 + 4 * 2.
    t.write(REG_CH_SELECT, 2);
    t.write(REG_TRIG, 0x0011ABCD);
    std::vector<std::uint8_t> b(status_bytes);
    t.board.status_block(b.data(), t.now);
    EXPECT_EQ(word(b, 0), status_magic);
    EXPECT_EQ(word(b, 2), fpga_version);
    EXPECT_EQ(word(b, 3), t.read(REG_ADC_CONFIG));
    EXPECT_EQ(word(b, 4), 100000u);  // kHz
    EXPECT_EQ(word(b, 24 + 4 * 2), 0x0011ABCDu);

    auto u = t.board.upp_status(t.now);
    ASSERT_EQ(u.size(), 2348u);
    EXPECT_EQ(word(u, 0), 2348u);
    EXPECT_EQ(word(u, 1), status_magic);
    // Longer than the usual block, shorter, just the prefix, and two lengths below the prefix. The
    // block is never under 4 bytes, yet the prefix repeats the configured length, so 2 gives 4
    // bytes that say 2.
    for (std::int64_t len : {3000, 100, 4, 2, 0}) {
        Options o = options_from({"--upp-status-len", std::to_string(len).c_str()});
        Board board(o, 0, unix_start);
        auto v = board.upp_status(0);
        EXPECT_EQ(v.size(), std::size_t(std::max<std::int64_t>(4, len)));
        EXPECT_EQ(std::int64_t(word(v, 0)), len);
    }
}

TEST(ServerCommands, DispatchAnswersClockPhaseVersionAndAddressQuery) {
    TestBoard t;
    // Builds the Request by hand and passes it straight to dispatch, so the parser plays no part
    // in these checks.
    auto ask = [&](std::uint32_t cmd, std::uint32_t third, std::vector<std::uint32_t> words) {
        Request r;
        r.command = cmd;
        r.third = third;
        r.words = std::move(words);
        return dispatch(t.board, r, t.now, true);
    };
    auto o = ask(CMD_CLK_PHASE, 4, {12});
    EXPECT_EQ(o.reply.bytes, (std::vector<std::uint8_t>{12, 0, 0, 0}));
    // An argument of all ones is a query: the answer is still the 12 set before.
    EXPECT_EQ(ask(CMD_CLK_PHASE, 4, {0xFFFFFFFFu}).reply.bytes, (std::vector<std::uint8_t>{12, 0, 0, 0}));
    // With a third word of 4 the read answers an address instead of data: 0x40 becomes 0x20000040,
    // sent low byte first.
    EXPECT_EQ(ask(CMD_MEM_READ, 4, {0x40}).reply.bytes, (std::vector<std::uint8_t>{0x40, 0, 0, 0x20}));
    o = ask(CMD_REG_WRITE, 8, {20, 3});
    EXPECT_EQ(o.log, "CMD_REG_WRITE 20 (REG_CAP_CTRL) = 0x00000003");
    o = ask(CMD_ADC_FREQ, 4, {50});
    EXPECT_EQ(get_le32(o.reply.bytes.data()), t.read(REG_ADC_CONFIG));
    EXPECT_DOUBLE_EQ(t.board.sampling_mhz(), 50.0);
}
