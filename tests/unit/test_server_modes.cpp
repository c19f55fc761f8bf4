// Server-side acquisition and status commands: the request bytes, the reply
// sizes received, the results, the length-prefixed status block (its surplus
// included) and the failure values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// Checks the acquisition and status commands from both ends: the exact bytes the peer receives,
// and the results and buffers the caller gets back. Tests install board.intercept before calling
// open(), and the replies are patterned bytes whose seed tells one block from another. Output
// buffers are mostly larger than the data and filled with 0xEE, so a write past the end is seen.
// The last tests cover resets and a library without a connection, where the disconnect counter
// tells a lost connection from one that never existed.
Bytes pattern_bytes(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 3 + (i >> 8));
    return b;
}

class ServerModes : public testing::Test {
protected:
    BoardModel board;
    std::unique_ptr<ScriptedPeer> peer;
    // Number of the peer's requests already accounted for; open() sets it past the requests that
    // opening itself makes.
    std::size_t seen = 0;

    // Kept out of SetUp so that a test can install its intercept first, and so that it can be
    // called again for a fresh peer. A failed ASSERT in here leaves only this function, not the
    // test that called it.
    void open() {
        peer = std::make_unique<ScriptedPeer>(board.handler());
        ASSERT_EQ(hvx_open(IF_REMOTE, peer->target().c_str()), 1);
        seen = peer->requests().size();
    }
    // Requests since the last call. A version request with a reply goes out
    // first, so that requests without a reply have surely been received.
    std::vector<Request> sent() {
        // Requests on one connection arrive in order, so once this one is answered all earlier
        // ones have been recorded.
        EXPECT_NE(hvx_remote_version(), 0xFFFFFFFFu);
        auto all = peer->requests();
        // Leaves out the trailing version request. If the open made 3 requests and one command
        // followed, all holds 5 and only index 3 is returned; seen then becomes 5.
        std::vector<Request> out(all.begin() + long(seen), all.end() - 1);
        seen = all.size();
        return out;
    }
};


}  // namespace

TEST_F(ServerModes, RequestBytesAndResults) {
    struct Case {
        const char *name;
        std::function<int()> call;
        Bytes bytes;
        int result;
    };
    // Each frame is the four characters, the command and a third word, low byte first, then any
    // further words. The third word is not always a payload length: evcap_start puts its first
    // argument there, and mcaheader sends 4 with nothing following. For mca_start a nonzero second
    // argument sets bit 0 of the last word and a nonzero third sets bit 1, so (5, 1, 1) ends in 3.
    // Commands that wait for no reply return the bytes sent, 12 or 20.
    std::vector<Case> cases = {
        {"evcap_start", [] { return hvx_evcap_start(5, 6, 7); },
         {'H', 'X', '1', '0', 0x0A, 1, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0}, 20},
        {"evcap_start_negative", [] { return hvx_evcap_start(-1, 0, 0x12345678); },
         {'H', 'X', '1', '0', 0x0A, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}, 20},
        {"evcap_getdata", [] { return hvx_evcap_getdata(); },
         {'H', 'X', '1', '0', 0x0D, 1, 0, 0, 0, 0, 0, 0}, 12},
        {"mca_start_flag1", [] { return hvx_mca_start(100, 1, 0); },
         {'H', 'X', '1', '0', 7, 1, 0, 0, 8, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0}, 20},
        {"mca_start_flag1_any_nonzero", [] { return hvx_mca_start(5, 7, 0); },
         {'H', 'X', '1', '0', 7, 1, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0}, 20},
        {"mca_start_flag2", [] { return hvx_mca_start(5, 0, -1); },
         {'H', 'X', '1', '0', 7, 1, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0}, 20},
        {"mca_start_both", [] { return hvx_mca_start(5, 1, 1); },
         {'H', 'X', '1', '0', 7, 1, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0}, 20},
        {"mca_start_none", [] { return hvx_mca_start(5, 0, 0); },
         {'H', 'X', '1', '0', 7, 1, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}, 20},
        {"mca_stop", [] { return hvx_mca_stop(); }, {'H', 'X', '1', '0', 8, 1, 0, 0, 0, 0, 0, 0}, 12},
        {"mca_clear", [] { return hvx_mca_clear(); }, {'H', 'X', '1', '0', 9, 1, 0, 0, 0, 0, 0, 0}, 12},
        {"clkphase", [] { return hvx_remote_clkphase(3); },
         {'H', 'X', '1', '0', 2, 1, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0}, 0x2468},
        {"evcap_status_null", [] { return hvx_evcap_status(nullptr); },
         {'H', 'X', '1', '0', 0x0C, 1, 0, 0, 0, 0, 0, 0}, 0x01020304},
        {"mcaheader", [] { std::uint8_t b[64]; return hvx_get_mcaheader(b); },
         {'H', 'X', '1', '0', 6, 1, 0, 0, 4, 0, 0, 0}, 128},
        {"get_status", [] { static std::uint8_t b[1504]; return remote_get_status(b); },
         {'H', 'X', '1', '0', 3, 1, 0, 0, 4, 0, 0, 0}, 1},
        {"upp_status", [] { static std::uint8_t b[2316]; return hvx_get_upp_status(b); },
         {'H', 'X', '1', '0', 4, 1, 0, 0, 0, 0, 0, 0}, 100},
    };
    // Answers commands 0x0102 and 0x010C with recognisable words, so those results can only come
    // from the reply. The other commands get the model's own answers.
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command == 258) return Reply::word(0x2468);
        if (r.command == 268) {
            // The result is the first word of a 48-byte block, and it is returned even when the
            // caller passes no buffer.
            Bytes b = le32s({0x01020304});
            b.resize(48, 0);
            return Reply::data(b);
        }
        return std::nullopt;
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        auto reqs = sent();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].bytes, c.bytes);
    }
}

TEST_F(ServerModes, StatusBlocksLandInTheCallersBuffer) {
    // Different seeds, so a block delivered for the wrong command would not match.
    const Bytes evstat = pattern_bytes(48, 1), header = pattern_bytes(128, 2),
                status = pattern_bytes(1504, 3);
    board.intercept = [&](const Request &r) -> std::optional<Reply> {
        if (r.command == 268) return Reply::data(evstat).in_pieces(20);
        if (r.command == 262) return Reply::data(header);
        if (r.command == 259) return Reply::data(status);
        return std::nullopt;
    };
    open();
    // 12 words for the 48-byte block and one guard word.
    int words[13];
    std::memset(words, 0xEE, sizeof words);
    hvx::core::console_capture_begin();
    // The first four pattern bytes are 1, 4, 7 and 10, so the result is 0x0A070401.
    EXPECT_EQ(hvx_evcap_status(words), int(evstat[0] | evstat[1] << 8 | evstat[2] << 16 | evstat[3] << 24));
    hvx::core::console_capture_end();  // the receive loop's '!' markers
    EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t *>(words), reinterpret_cast<std::uint8_t *>(words) + 48), evstat);
    EXPECT_EQ(words[12], int(0xEEEEEEEE));

    std::uint8_t head[80];
    std::memset(head, 0xEE, sizeof head);
    // The result counts the 128 bytes received, although the caller's buffer gets only the first
    // 64.
    EXPECT_EQ(hvx_get_mcaheader(head), 128);
    EXPECT_EQ(Bytes(head, head + 64), Bytes(header.begin(), header.begin() + 64));
    EXPECT_EQ(Bytes(head + 64, head + 80), Bytes(16, 0xEE));  // exactly 64 bytes delivered

    std::vector<std::uint8_t> block(1504 + 8, 0xEE);
    EXPECT_EQ(remote_get_status(block.data()), 1);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 1504), status);
    EXPECT_EQ(Bytes(block.begin() + 1504, block.end()), Bytes(8, 0xEE));
}

TEST_F(ServerModes, LengthPrefixedStatusBlock) {
    struct Case {
        const char *name;
        std::uint32_t len;
        int result;
        std::size_t copied;
    };
    // Result and copied part company at the edges. A length of 3000 is reported in full while the
    // copy stops at 2316. A length of 2 still gives 4, the size of the length word itself.
    // 0xFFFFFFF0 is -16 when read as signed: nothing follows the word and the result is 4, yet
    // 2316 bytes are written, zeros after the first four.
    const Case cases[] = {
        {"short", 100, 100, 100},
        {"scratch_size", 2348, 2348, 2316},
        {"copy_limit", 2316, 2316, 2316},
        {"length_word_only", 4, 4, 4},
        {"below_4", 2, 4, 2},
        {"negative", 0xFFFFFFF0u, 4, 2316},
        {"surplus", 3000, 3000, 2316},
        {"large_surplus", 100000, 100000, 2316},
    };
    // Captured by reference in the intercept, so each case sets it before making its request.
    std::uint32_t len = 0;
    board.intercept = [&](const Request &r) -> std::optional<Reply> {
        if (r.command != 260) return std::nullopt;
        Bytes b = le32s({len});
        // The length includes its own four bytes: 100 means 96 pattern bytes follow, and 4 or less
        // means none do.
        if (std::int32_t(len) > 4) {
            Bytes rest = pattern_bytes(len - 4, 9);
            b.insert(b.end(), rest.begin(), rest.end());
        }
        return Reply::data(b);
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        len = c.len;
        std::vector<std::uint8_t> buf(2316 + 16, 0xEE);
        EXPECT_EQ(hvx_get_upp_status(buf.data()), c.result);
        // The word is written whole even for length 2, which is why the comparisons below start
        // from max(copied, 4).
        EXPECT_EQ(buf[0] | buf[1] << 8 | buf[2] << 16 | std::uint32_t(buf[3]) << 24, c.len);
        // Zeros unless the reply carried data, which covers the negative length.
        Bytes expected(c.copied, 0);
        if (c.copied > 4 && std::int32_t(c.len) > 4) {
            // Every byte of the pattern depends only on its index, so a shorter run matches the
            // start of what the board sent. For 3000, 2344 bytes are made and 2312 of them
            // compared.
            Bytes rest = pattern_bytes(std::min<std::size_t>(c.len, 2348) - 4, 9);
            std::copy(rest.begin(), rest.begin() + long(c.copied - 4), expected.begin() + 4);
        }
        EXPECT_EQ(Bytes(buf.begin() + 4, buf.begin() + long(std::max<std::size_t>(c.copied, 4))),
                  Bytes(expected.begin() + 4, expected.begin() + long(std::max<std::size_t>(c.copied, 4))));
        // Everything behind the copy keeps its fill: 16 bytes at the 2316 limit, 2232 for length
        // 100.
        EXPECT_EQ(Bytes(buf.begin() + long(std::max<std::size_t>(c.copied, 4)), buf.end()),
                  Bytes(buf.size() - std::max<std::size_t>(c.copied, 4), 0xEE));
        // The connection is in step: the next request gets its own reply.
        board.set(REG_FPGA_VERSION, 0xC0DE0000u + c.len % 1000);
        // A surplus left unread on the connection would be taken for this register's value.
        EXPECT_EQ(hvx_fpga_version(), 0xC0DE0000u + c.len % 1000);
    }
}

TEST_F(ServerModes, McaDataIsTheNextBytesOnTheConnection) {
    const Bytes data = pattern_bytes(3000, 4);
    board.intercept = [&](const Request &r) -> std::optional<Reply> {
        // The data answers the getdata command, but that call returns after sending its 12 bytes
        // and leaves the reply on the connection for hvx_get_mcadata.
        if (r.command == 269) return Reply::data(data).in_pieces(1000);
        return std::nullopt;
    };
    open();
    EXPECT_EQ(hvx_evcap_getdata(), 12);
    std::vector<std::uint8_t> buf(3000);
    hvx::core::console_capture_begin();
    EXPECT_EQ(hvx_get_mcadata(buf.data(), 3000), 3000);
    hvx::core::console_capture_end();
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), data);
    // Nothing more is on its way, so a length of 0 has to return without waiting for data.
    EXPECT_EQ(hvx_get_mcadata(buf.data(), 0), 0);
}

TEST_F(ServerModes, FailedRepliesEndTheConnection) {
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command >= 256) return Reply::rst();
        return std::nullopt;
    };
    struct Case {
        const char *name;
        std::function<int()> call;
        int result;
    };
    int words[12];
    std::uint8_t head[64];
    const std::vector<Case> cases = {
        {"evcap_status", [&] { std::memset(words, 0xEE, sizeof words); return hvx_evcap_status(words); }, 9},
        {"mcaheader", [&] { std::memset(head, 0xEE, sizeof head); return hvx_get_mcaheader(head); }, -1},
        {"upp_status", [] { static std::uint8_t b[2316]; return hvx_get_upp_status(b); }, -1},
        {"clkphase", [] { return hvx_remote_clkphase(1); }, -1},
        {"get_status", [] { static std::uint8_t b[1504]; return remote_get_status(b); }, 0},
    };
    hvx_disconnected_from_target(count_disconnect);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        disconnects = 0;
        open();
        hvx::core::console_capture_begin();
        EXPECT_EQ(c.call(), c.result);
        hvx::core::console_capture_end();
        EXPECT_EQ(disconnects, 1);
        EXPECT_EQ(hvx_reg_read(REG_FPGA_VERSION), 0xFFFFFFFFu);  // the connection is gone
        EXPECT_EQ(disconnects, 1);
    }
    EXPECT_EQ(words[0], 9);
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(Bytes(head, head + 64), Bytes(64, 0));  // the cleared scratch block, nothing arrived
}

TEST_F(ServerModes, McaDataErrorLeavesTheConnectionStored) {
    board.intercept = [](const Request &r) -> std::optional<Reply> {
        if (r.command == 269) return Reply::rst();
        return std::nullopt;
    };
    open();
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
    EXPECT_EQ(hvx_evcap_getdata(), 12);
    std::uint8_t buf[16];
    hvx::core::console_capture_begin();
    EXPECT_EQ(hvx_get_mcadata(buf, 16), -1);
    hvx::core::console_capture_end();
    EXPECT_EQ(disconnects, 0);
    // The next exchange finds the broken connection and ends it.
    hvx::core::console_capture_begin();
    EXPECT_EQ(hvx_reg_read(REG_FPGA_VERSION), 0xFFFFFFFFu);
    hvx::core::console_capture_end();
    EXPECT_EQ(disconnects, 1);
}

TEST(ServerModesNoConnection, EveryCommandFailsAtItsSend) {
    disconnects = 0;
    hvx_disconnected_from_target(count_disconnect);
    int words[12] = {5, 5};
    std::uint8_t buf[2316];
    hvx::core::console_capture_begin();
    EXPECT_EQ(hvx_evcap_start(1, 2, 3), -1);
    EXPECT_EQ(hvx_evcap_getdata(), -1);
    EXPECT_EQ(hvx_mca_start(1, 1, 1), -1);
    EXPECT_EQ(hvx_mca_stop(), -1);
    EXPECT_EQ(hvx_mca_clear(), -1);
    EXPECT_EQ(hvx_evcap_status(words), 9);
    EXPECT_EQ(hvx_evcap_status(nullptr), 9);
    EXPECT_EQ(hvx_get_mcaheader(buf), -1);
    EXPECT_EQ(hvx_get_upp_status(buf), -1);
    EXPECT_EQ(hvx_remote_clkphase(1), -1);
    EXPECT_EQ(remote_get_status(buf), 0);
    EXPECT_EQ(hvx_get_mcadata(buf, 16), -1);
    hvx::core::console_capture_end();
    EXPECT_EQ(words[0], 9);
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(disconnects, 0);
}
