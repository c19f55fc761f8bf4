// The request parser against golden bytes typed out from the command table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

using namespace hvx::sim;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One request as raw bytes next to what the parser has to make of it. The third field is the
// header's third word as sent, and words holds the decoded payload.
struct Golden {
    const char *name;
    Bytes bytes;
    std::uint32_t command;
    std::uint32_t third;
    std::vector<std::uint32_t> words;
};

// Every command as a client sends it.
const std::vector<Golden> &goldens() {
    // All numbers are little-endian: 0x80,4,0,0 is 0x480 and a command of 0,1,0,0 is 256. The
    // third word is not a reliable payload length: version, get_status and mca_header send 4 with
    // nothing behind it, and evcap_start sends 5 ahead of two words. The parser therefore has to
    // know the payload size per command. Command 6 carries items instead of words and has its own
    // test.
    static const std::vector<Golden> g = {
        {"version", {'H','X','1','0', 0,0,0,0, 4,0,0,0}, 0, 4, {}},
        {"reg_read_20", {'H','X','1','0', 1,0,0,0, 4,0,0,0, 20,0,0,0}, 1, 4, {20}},
        {"reg_write_20", {'H','X','1','0', 2,0,0,0, 8,0,0,0, 20,0,0,0, 0x78,0x56,0x34,0x12}, 2, 8, {20, 0x12345678}},
        {"mem_read", {'H','X','1','0', 3,0,0,0, 8,0,0,0, 0x80,4,0,0, 0,1,0,0}, 3, 8, {0x480, 256}},
        {"mem_vaddr", {'H','X','1','0', 3,0,0,0, 4,0,0,0, 0x40,0,0,0}, 3, 4, {0x40}},
        {"adc_reset", {'H','X','1','0', 0,1,0,0, 0,0,0,0}, 256, 0, {}},
        {"adc_freq_50", {'H','X','1','0', 1,1,0,0, 4,0,0,0, 50,0,0,0}, 257, 4, {50}},
        {"clk_phase", {'H','X','1','0', 2,1,0,0, 4,0,0,0, 7,0,0,0}, 258, 4, {7}},
        {"get_status", {'H','X','1','0', 3,1,0,0, 4,0,0,0}, 259, 4, {}},
        {"upp_status", {'H','X','1','0', 4,1,0,0, 0,0,0,0}, 260, 0, {}},
        {"mca_header", {'H','X','1','0', 6,1,0,0, 4,0,0,0}, 262, 4, {}},
        {"mca_start", {'H','X','1','0', 7,1,0,0, 8,0,0,0, 100,0,0,0, 3,0,0,0}, 263, 8, {100, 3}},
        {"mca_stop", {'H','X','1','0', 8,1,0,0, 0,0,0,0}, 264, 0, {}},
        {"mca_clear", {'H','X','1','0', 9,1,0,0, 0,0,0,0}, 265, 0, {}},
        {"evcap_start", {'H','X','1','0', 0x0A,1,0,0, 5,0,0,0, 6,0,0,0, 7,0,0,0}, 266, 5, {6, 7}},
        {"evcap_status", {'H','X','1','0', 0x0C,1,0,0, 0,0,0,0}, 268, 0, {}},
        {"evcap_getdata", {'H','X','1','0', 0x0D,1,0,0, 0,0,0,0}, 269, 0, {}},
    };
    return g;
}

}  // namespace

TEST(RequestParser, DecodesEveryCommandWholeAndByteByByte) {
    for (const auto &g : goldens()) {
        SCOPED_TRACE(g.name);
        RequestParser whole;
        // feed returns how many bytes it consumed, here the entire request.
        EXPECT_EQ(whole.feed(g.bytes.data(), g.bytes.size()), g.bytes.size());
        ASSERT_TRUE(whole.has_request());
        Request r = whole.take();
        EXPECT_EQ(r.command, g.command);
        EXPECT_EQ(r.third, g.third);
        EXPECT_EQ(r.words, g.words);
        EXPECT_EQ(r.wire_bytes, g.bytes.size());
        // take empties the parser: no second request is waiting and no half-read one is left.
        EXPECT_FALSE(whole.has_request());
        EXPECT_FALSE(whole.in_request());

        RequestParser trickle;
        for (std::size_t i = 0; i < g.bytes.size(); ++i) {
            // Checked ahead of each byte, so a request that counts as complete too early is
            // caught, for example evcap_start after its 12 header bytes, before its two words.
            EXPECT_FALSE(trickle.has_request()) << "complete after " << i << " bytes";
            trickle.feed(&g.bytes[i], 1);
        }
        ASSERT_TRUE(trickle.has_request());
        EXPECT_EQ(trickle.take().words, g.words);
    }
}

TEST(RequestParser, TableReadCarriesItsItemsAndPipelinedRequestsComeInOrder) {
    // Three items of 256, 256 and 100 bytes, then a register read in the same feed.
    Bytes b = {'H','X','1','0', 6,0,0,0, 24,0,0,0,
               0x80,4,0,0, 0,1,0,0,
               0x80,5,0,0, 0,1,0,0,
               0x80,6,0,0, 100,0,0,0,
               'H','X','1','0', 1,0,0,0, 4,0,0,0, 9,0,0,0};
    RequestParser p;
    // Both requests are consumed in one call, although the first has not been taken yet.
    EXPECT_EQ(p.feed(b.data(), b.size()), b.size());
    ASSERT_TRUE(p.has_request());
    Request t = p.take();
    EXPECT_EQ(t.command, 6u);
    ASSERT_EQ(t.items.size(), 3u);
    EXPECT_EQ(t.items[0].addr, 0x480u);
    EXPECT_EQ(t.items[1].addr, 0x580u);
    EXPECT_EQ(t.items[2].size, 100);
    // 12 header bytes plus 3 items of 8. The 16 bytes of the register read behind it must not be
    // counted in.
    EXPECT_EQ(t.wire_bytes, 36u);
    ASSERT_TRUE(p.has_request());
    EXPECT_EQ(p.take().words, std::vector<std::uint32_t>{9});

    // Items are decoded as they arrive: cut anywhere, in pieces of 3 and 5
    // bytes, the same items come out.
    for (std::size_t piece : {3u, 5u}) {
        RequestParser cut;
        // The buffer is 52 bytes, and neither 3 nor 5 divides a 4-byte word, so cuts fall inside
        // addresses and sizes. The min shortens the last piece: 1 byte is left for pieces of 3, 2
        // bytes for pieces of 5.
        for (std::size_t i = 0; i < b.size(); i += piece) cut.feed(&b[i], std::min(piece, b.size() - i));
        ASSERT_TRUE(cut.has_request());
        Request c = cut.take();
        ASSERT_EQ(c.items.size(), 3u) << piece;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(c.items[i].addr, t.items[i].addr) << piece;
            EXPECT_EQ(c.items[i].size, t.items[i].size) << piece;
        }
        ASSERT_TRUE(cut.has_request());
        EXPECT_EQ(cut.take().words, std::vector<std::uint32_t>{9});
    }

    // An empty table is a whole request of 12 bytes.
    Bytes empty = {'H','X','1','0', 6,0,0,0, 0,0,0,0};
    RequestParser q;
    q.feed(empty.data(), empty.size());
    // With no items to wait for, the request has to complete on the header itself.
    ASSERT_TRUE(q.has_request());
    EXPECT_TRUE(q.take().items.empty());
}

TEST(RequestParser, RefusesBadRequests) {
    // The reason is a fragment to be found in the parser's error text, so the rest of the wording
    // can change freely.
    struct Case {
        const char *name;
        Bytes bytes;
        const char *reason;
    };
    // Every case is a bare 12-byte header, so the refusal has to come from the header alone. A
    // table length of 12 is one and a half items. 0x10000000 is a multiple of 8, so it passes that
    // check and fails on size.
    const std::vector<Case> cases = {
        {"wrong magic", {'H','X','1','1', 0,0,0,0, 4,0,0,0}, "magic"},
        {"unknown command", {'H','X','1','0', 5,0,0,0, 0,0,0,0}, "unknown command 5"},
        {"unknown high command", {'H','X','1','0', 5,1,0,0, 0,0,0,0}, "unknown command 261"},
        {"reg read with third 8", {'H','X','1','0', 1,0,0,0, 8,0,0,0}, "third word 8"},
        {"mem read third 12", {'H','X','1','0', 3,0,0,0, 12,0,0,0}, "third word 12"},
        {"table not whole items", {'H','X','1','0', 6,0,0,0, 12,0,0,0}, "multiple of 8"},
        {"table too large", {'H','X','1','0', 6,0,0,0, 0,0,0,0x10}, "larger than"},
        {"version with payload length", {'H','X','1','0', 0,0,0,0, 0,0,0,0}, "third word 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser p;
        // A valid request first: it is still delivered.
        Bytes good = {'H','X','1','0', 0,0,0,0, 4,0,0,0};
        Bytes all = good;
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        // A second valid request behind the bad one shows whether the parser resumes at the next
        // magic; it must not.
        all.insert(all.end(), good.begin(), good.end());
        p.feed(all.data(), all.size());
        // Failure and a waiting request can hold at the same time, so a caller that stops at
        // failed() would lose the request that came before the bad one.
        EXPECT_TRUE(p.failed());
        EXPECT_NE(p.error().find(c.reason), std::string::npos) << p.error();
        ASSERT_TRUE(p.has_request());
        p.take();
        EXPECT_FALSE(p.has_request()) << "nothing after the bad request is taken";
        // A failed parser accepts nothing more.
        EXPECT_EQ(p.feed(good.data(), good.size()), 0u);
    }
}
