// The receive loop, the failure path and the table read: partial deliveries
// and their '!' markers, a peer that closes or resets in the middle of a
// reply, a send that fails, the disconnect callback and what stays behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "remote/connection.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::core::console_capture_begin;
using hvx::core::console_capture_end;

namespace {


// A source of bytes that delivers exactly the scripted pieces: each entry is
// the result of one receive call (bytes delivered, 0 closed, -1 error).
struct Deliveries {
    std::vector<int> script;
    std::vector<int> asked;  // the length each call asked for
    std::uint8_t next = 1;   // byte value sequence, to check placement
    std::size_t call = 0;

    // Takes the context as a plain pointer, so one static function can serve any script. It stores
    // at most len bytes but returns the scripted count unchanged. With {3, 5} the first call
    // writes 1 to 3 and the second 4 to 8, so a piece put at the wrong offset shows up as a wrong
    // byte value.
    static int recv(void *context, void *data, int len) {
        auto *d = static_cast<Deliveries *>(context);
        d->asked.push_back(len);
        // A loop that asks more often than the script allows gets an error here and ends instead
        // of spinning; the extra call still shows in asked.
        if (d->call >= d->script.size()) return -1;
        int n = d->script[d->call++];
        for (int i = 0; i < n && i < len; ++i) static_cast<std::uint8_t *>(data)[i] = d->next++;
        return n;
    }
};

// A board model on a scripted peer with the connection open and the
// disconnect counter registered.
class Remote : public testing::Test {
protected:
    // Declared before peer, so it is destroyed after it: the peer answers through this model's
    // handler until it is gone.
    BoardModel board;
    std::unique_ptr<ScriptedPeer> peer;

    // The peer has to be listening before the open. The ASSERT keeps a test body from running
    // without a connection.
    void SetUp() override {
        disconnects = 0;
        peer = std::make_unique<ScriptedPeer>(board.handler());
        ASSERT_EQ(hvx_open(IF_REMOTE, peer->target().c_str()), 1);
        hvx_disconnected_from_target(count_disconnect);
    }
    // Answer every later request with r.
    void answer_all(Reply r) {
        // r is captured by value because the handler uses it long after this call has returned.
        // Tests call this after SetUp, so the open's own requests still get the model's normal
        // answers.
        board.intercept = [r](const Request &) { return std::optional<Reply>(r); };
    }
    bool connected() const { return socket_stored(); }
};

}  // namespace

// The mark count follows the calls, not the bytes. In closed_after_three, 3 of 8 bytes arrive (one
// mark), then the call for the other 5 returns 0 (second mark). The result is that last 0, not the
// 3 bytes already stored.
TEST(ReceiveLoop, MarksEveryDeliveryThatLeavesBytesOutstanding) {
    struct Case {
        const char *name;
        std::vector<int> script;
        int count;
        int result;
        std::string marks;
        std::vector<int> asked;
    };
    const Case cases[] = {
        {"whole", {8}, 8, 8, "", {8}},
        {"two_pieces", {3, 5}, 8, 8, "!", {8, 5}},
        {"four_pieces", {1, 1, 1, 5}, 8, 8, "!!!", {8, 7, 6, 5}},
        {"closed_after_three", {3, 0}, 8, 0, "!!", {8, 5}},
        {"error_after_three", {3, -1}, 8, -1, "!!", {8, 5}},
        {"closed_at_once", {0}, 8, 0, "!", {8}},
        {"error_at_once", {-1}, 4, -1, "!", {4}},
        {"nothing_asked", {}, 0, 0, "", {}},
        {"negative_count", {}, -5, 0, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Deliveries d;
        d.script = c.script;
        std::uint8_t buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        console_capture_begin();
        int n = hvx::remote::receive_loop_with(Deliveries::recv, &d, buf, c.count);
        EXPECT_EQ(console_capture_end(), c.marks);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(d.asked, c.asked);
        // Pieces land one after another; the bytes that arrived stay in place.
        int delivered = int(d.next) - 1;
        // next starts at 1 and moves on by one per stored byte, so next - 1 is the number
        // delivered and byte i must hold i + 1. The 0xEE fill then proves that the byte after the
        // last piece was left alone.
        for (int i = 0; i < delivered; ++i) EXPECT_EQ(buf[i], i + 1) << "byte " << i;
        EXPECT_EQ(buf[delivered], 0xEE);
    }
}

TEST_F(Remote, RealSocketDeliversPiecesLikeTheFake) {
    // The peer pauses between pieces; each piece that leaves bytes outstanding
    // gives a '!', the last one none (coalesced pieces give fewer marks).
    board.set(5, 0xA1B2C3D4);
    board.intercept = [&](const Request &r) -> std::optional<Reply> {
        if (r.command != CMD_REG_READ) return std::nullopt;
        // Four one-byte pieces: the first three leave bytes outstanding, so three marks at most.
        // TCP may join neighbouring pieces, which is why the test checks a range and not an exact
        // string.
        return Reply::word(0xA1B2C3D4).in_pieces(1);
    };
    console_capture_begin();
    EXPECT_EQ(hvx_reg_read(5), 0xA1B2C3D4u);
    std::string marks = console_capture_end();
    EXPECT_GE(marks.size(), 1u);
    EXPECT_LE(marks.size(), 3u);
    EXPECT_EQ(marks.find_first_not_of('!'), std::string::npos) << marks;
    EXPECT_EQ(disconnects, 0);
}

TEST_F(Remote, MemoryReadInPiecesArrivesWholeInTheCallersBuffer) {
    std::vector<std::uint8_t> pattern(10000);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 7 + 3);
    board.write_memory(0x4000, pattern.data(), pattern.size());
    board.intercept = [&](const Request &r) -> std::optional<Reply> {
        if (r.command != CMD_MEM_READ) return std::nullopt;
        // Pieces of 3000, 3000, 3000 and 1000 bytes. The marks are captured but not compared,
        // since their number depends on how the stream is split on arrival.
        return Reply::data(pattern).in_pieces(3000);
    };
    std::vector<std::uint8_t> out(10000, 0);
    console_capture_begin();
    EXPECT_EQ(hvx_mem_read(0x4000, 10000, out.data()), 10000);
    console_capture_end();
    EXPECT_EQ(out, pattern);
    EXPECT_TRUE(connected());
}

TEST_F(Remote, PeerClosingMidReplyIsNotAFailedExchange) {
    // The word travels low byte first, so the two bytes sent before the close are 0x11 and 0x22,
    // which read back as 0x00002211.
    answer_all(Reply::word(0x44332211).closing_after(2));
    console_capture_begin();
    unsigned v = hvx_reg_read(3);
    EXPECT_EQ(console_capture_end(), "!!");  // the partial piece and the closing call
    EXPECT_EQ(v, 0x00002211u) << "the bytes that arrived; the rest read as 0";
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(connected()) << "the connection stays stored until an exchange fails";
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
}

// An orderly close counts as success even when the reply is cut short: a caller can't tell from
// these results that only one byte came. Only the memory read shows it, by returning 0 instead of
// 64.
TEST_F(Remote, PeerClosingMidBlockKeepsTheSuccessResultOfEachRequest) {
    struct Case {
        const char *name;
        std::function<long long()> call;
        long long result;
    };
    std::uint8_t buf[64];
    const Case cases[] = {
        {"reg_write", [] { return (long long)hvx_reg_write(4, 1); }, 1},
        {"adc_freq", [] { return (long long)hvx_adc_freq(50); }, 1},
        {"adc_reset", [] { return (long long)hvx_adc_reset(); }, 1},
        // The memory read returns the receive loop's own result: 0.
        {"mem_read", [&] { return (long long)hvx_mem_read(0, 64, buf); }, 0},
        {"table", [&] {
             mem_table_item it[1] = {{0, 64}};
             return (long long)hvx_mem_read_table(buf, it, 1);
         }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own board and peer because the one before ended with its connection
        // closed. The open below replaces the connection still stored from SetUp or the previous
        // case.
        BoardModel b;
        b.intercept = [](const Request &r) -> std::optional<Reply> {
            // The intercept is in place before the open here, so register reads must pass through
            // or the open itself would meet the closing reply.
            if (r.command == CMD_REG_READ) return std::nullopt;  // the open's reload
            return Reply::zeros(64).closing_after(1);
        };
        ScriptedPeer p(b.handler());
        ASSERT_EQ(hvx_open(IF_REMOTE, p.target().c_str()), 1);
        disconnects = 0;
        console_capture_begin();
        EXPECT_EQ(c.call(), c.result);
        console_capture_end();
        EXPECT_EQ(disconnects, 0);
        EXPECT_TRUE(connected());
    }
}

TEST_F(Remote, ResetMidReplyFailsEachRequestWithItsFailureResult) {
    if (net::running_under_wine())
        GTEST_SKIP() << "Wine reports a reset as an orderly close at times, when the machine is busy";
    struct Case {
        const char *name;
        std::function<long long()> call;
        // Wide enough to keep the two failure values apart: an unsigned 0xFFFFFFFF stays positive,
        // while an int -1 stays negative.
        long long failure;
    };
    std::uint8_t buf[64];
    const Case cases[] = {
        {"version", [] { return (long long)hvx_remote_version(); }, 0xFFFFFFFFLL},
        {"reg_read", [] { return (long long)hvx_reg_read(1); }, 0xFFFFFFFFLL},
        {"reg_write", [] { return (long long)hvx_reg_write(4, 1); }, 0},
        {"mem_read", [&] { return (long long)hvx_mem_read(0, 64, buf); }, -1},
        {"mem_vaddr", [] { return (long long)(std::uintptr_t)hvx_mem_vaddr(0x40); }, 0},
        {"table", [&] {
             mem_table_item it[1] = {{0, 64}};
             return (long long)hvx_mem_read_table(buf, it, 1);
         }, -1},
        {"adc_freq", [] { return (long long)hvx_adc_freq(50); }, 0},
        {"adc_reset", [] { return (long long)hvx_adc_reset(); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoardModel b;
        ScriptedPeer p(b.handler());
        ASSERT_EQ(hvx_open(IF_REMOTE, p.target().c_str()), 1);
        // Set only after the open has succeeded, so no request type needs an exception and the
        // call under test is the first to be reset.
        b.intercept = [](const Request &) { return std::optional<Reply>(Reply::rst()); };
        disconnects = 0;
        console_capture_begin();
        EXPECT_EQ(c.call(), c.failure);
        // One mark: the first receive call fails with the whole reply outstanding, and the loop
        // doesn't try again.
        EXPECT_EQ(console_capture_end(), "!");
        EXPECT_EQ(disconnects, 1);
        EXPECT_FALSE(connected());
        EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
        EXPECT_TRUE(p.wait_closed());
    }
}

TEST_F(Remote, AfterAFailedExchangeLaterRequestsFailAtTheSendWithoutTheCallback) {
    answer_all(Reply::rst());
    console_capture_begin();
    EXPECT_EQ(hvx_reg_read(1), 0xFFFFFFFFu);
    console_capture_end();
    ASSERT_EQ(disconnects, 1);
    // Taken after the failed exchange, so the comparison at the end shows that the three later
    // requests put no byte on the wire.
    const std::size_t sent = peer->received().size();

    EXPECT_EQ(hvx_reg_read(1), 0xFFFFFFFFu);
    EXPECT_EQ(hvx_reg_write(1, 1), 0);
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
    EXPECT_EQ(net_startups(), 0) << "the start-up was balanced once";
    EXPECT_EQ(peer->received().size(), sent);
}

TEST_F(Remote, TheCallbackRunsBeforeTheSocketIsClosed) {
    static bool stored_during_callback = false;
    // The initializer of a static runs only once per process, so this assignment is what resets
    // the flag when the test is repeated. The flag is static so that the lambda can reach it
    // without a capture and still convert to a plain function pointer.
    stored_during_callback = false;
    hvx_disconnected_from_target(
        [] { stored_during_callback = socket_stored(); });
    answer_all(Reply::rst());
    console_capture_begin();
    EXPECT_EQ(hvx_reg_read(1), 0xFFFFFFFFu);
    console_capture_end();
    EXPECT_TRUE(stored_during_callback);
    EXPECT_FALSE(connected());
}

// Same failure results as after a lost connection, but with none ever opened: the interface type
// stays IF_NONE and no disconnect is reported, as there was nothing to lose.
TEST(RemoteNoConnection, RequestsFailAtTheSendWithoutTheCallback) {
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
    std::uint8_t buf[8];
    mem_table_item it[1] = {{0, 8}};
    EXPECT_EQ(hvx_remote_version(), 0xFFFFFFFFu);
    EXPECT_EQ(hvx_mem_read_table(buf, it, 1), -1);
    EXPECT_EQ(hvx_adc_freq(10), 0);
    EXPECT_EQ(hvx_adc_reset(), 0);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(hvx_get_interface_type(), IF_NONE);
    EXPECT_EQ(net_startups(), 0);
}

TEST_F(Remote, TableReadSendsOneRequestAndLandsBlocksInItemOrder) {
    std::vector<std::uint8_t> mem(0x3000);
    // Mixing in the high byte makes the blocks differ: the one at 0x2000 starts with 0x20, the one
    // at 0x0100 with 0x01. A plain i would repeat every 256 bytes and hide swapped blocks.
    for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = std::uint8_t(i ^ (i >> 8));
    board.write_memory(0, mem.data(), mem.size());
    // Neither sorted by address nor all aligned, so a read that reorders or rounds the items would
    // fail. The sizes add up to 256 + 256 + 100 = 612 bytes.
    const mem_table_item items[3] = {{0x2000, 256}, {0x0100, 256}, {0x1003, 100}};
    std::vector<std::uint8_t> out(612 + 4, 0xEE);
    const std::size_t before = peer->requests().size();

    // The result is the number of items, not of bytes.
    EXPECT_EQ(hvx_mem_read_table(out.data(), items, 3), 3);

    auto reqs = peer->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const Request &r = reqs.back();
    // A 12-byte header plus three items of 8 bytes; the header's third word carries the table's 24
    // bytes alone.
    EXPECT_EQ(r.bytes.size(), 36u);
    EXPECT_EQ(r.third, 24u);
    EXPECT_EQ(r.words, (std::vector<std::uint32_t>{0x2000, 256, 0x0100, 256, 0x1003, 100}));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 256, mem.begin() + 0x2000));
    EXPECT_TRUE(std::equal(out.begin() + 256, out.begin() + 512, mem.begin() + 0x0100));
    EXPECT_TRUE(std::equal(out.begin() + 512, out.begin() + 612, mem.begin() + 0x1003));
    EXPECT_EQ(out[612], 0xEE) << "nothing beyond the summed sizes";
}

TEST_F(Remote, TableReadThatCannotBeFramedOrReceivedSendsNothing) {
    struct Case {
        const char *name;
        std::vector<mem_table_item> items;
        int count;
    };
    // The counts that don't match the item lists rely on refusal before the items are read:
    // request_length_overflows passes one item with a count of 0x10000000. In negative_size the
    // sum, 16 - 4 = 12, looks valid, so each size has to be checked and not just the total.
    const Case cases[] = {
        {"negative_count", {{0, 4}}, -1},
        {"request_length_overflows", {{0, 4}}, 0x10000000},  // 12 + 8 * count > 2^31 - 1
        {"sizes_sum_overflows", {{0, 0x7FFFFFFF}, {0, 1}}, 2},
        {"negative_size", {{0, 16}, {0, -4}}, 2},
        {"null_items", {}, 3},
    };
    std::uint8_t buf[16];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = peer->received().size();
        // A refused table returns 0, unlike the -1 of an exchange that failed, and the connection
        // stays usable.
        EXPECT_EQ(hvx_mem_read_table(buf, c.items.empty() ? nullptr : c.items.data(), c.count), 0);
        // The next exchange still works: nothing was sent, nothing is owed.
        EXPECT_EQ(hvx_remote_version(), board.version);
        // Exactly the 12 bytes of the version request, which is a header without payload; a single
        // stray byte from the refused table would show here.
        EXPECT_EQ(peer->received().size(), before + 12);
    }
    EXPECT_EQ(disconnects, 0);
}
