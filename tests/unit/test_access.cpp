// Register and memory access dispatch: the no-interface results, the range
// checks and their error codes, the remote memory write, the local paths
// with and without a mapped window, and the last error code.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using hvx::core::console_capture_begin;
using hvx::core::console_capture_end;

namespace {

// Opens a remote connection to a scripted peer that answers from the board model, so a test can
// check both the result of a call and the requests it caused.
class RemoteAccess : public testing::Test {
protected:
    BoardModel board;
    // Declared after board and therefore destroyed before it, as the peer's handler answers from
    // the board.
    std::unique_ptr<ScriptedPeer> peer;

    void SetUp() override {
        peer = std::make_unique<ScriptedPeer>(board.handler());
        ASSERT_EQ(hvx_open(IF_REMOTE, peer->target().c_str()), 1);
        // 77 is a marker: finding it later proves that a call left the last error alone.
        hvx_set_error(77);
    }
    // Requests that reached the peer; a version exchange first makes sure
    // everything sent before has been recorded.
    std::vector<Request> sent_after(std::size_t before) {
        EXPECT_EQ(hvx_remote_version(), board.version);
        auto all = peer->requests();
        // The version request just made is the last entry and is cut off. With before = 5 and one
        // request from the call under test, the list holds 7 entries and entry 5 is returned.
        std::vector<Request> out(all.begin() + long(before), all.end() - 1);
        return out;
    }
};

}  // namespace

TEST(NoInterface, AccessReturnsZeroWithoutTrafficOrErrorCode) {
    // The calls below include indexes and addresses that are refused on an open interface. The
    // code 123 surviving them shows that no range test ran.
    hvx_set_error(123);
    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const mem_table_item it[1] = {{0, 8}};
    console_capture_begin();
    EXPECT_EQ(hvx_get_interface_type(), IF_NONE);
    EXPECT_EQ(hvx_reg_read(5), 0u);
    EXPECT_EQ(hvx_reg_read(-1), 0u);
    EXPECT_EQ(hvx_reg_write(5, 1), 0);
    EXPECT_EQ(hvx_reg_write(0x100000, 1), 0);
    EXPECT_EQ(hvx_mem_read(0, 8, buf), 0);
    EXPECT_EQ(hvx_mem_read(0x1FFFFFFF, 8, buf), 0);
    EXPECT_EQ(hvx_mem_write(0, 8, buf), 0);
    EXPECT_EQ(hvx_mem_vaddr(0x40), reinterpret_cast<void *>(0x40));
    hvx_mem_info(buf, buf);
    EXPECT_EQ(console_capture_end(), "") << "the interface test comes before the range tests";
    EXPECT_EQ(hvx_get_error(), 123);
    EXPECT_EQ(buf[0], 1);
    // The table read goes to the connection whatever the interface type.
    EXPECT_EQ(hvx_mem_read_table(buf, it, 1), -1);
    // Not even the table read, which does go to the connection, starts the network layer.
    EXPECT_EQ(net_startups(), 0);
}

TEST(LastError, StoresAnyCodeAndNamesTheKnownOnes) {
    // Relies on the library having been reset before this case, which the listener in the test
    // program does.
    EXPECT_EQ(hvx_get_error(), 0);
    hvx_set_error(123);
    EXPECT_EQ(hvx_get_error(), 123);
    EXPECT_EQ(hvx_fpga_version(), 0u);  // a call that succeeds leaves it alone
    EXPECT_EQ(hvx_get_error(), 123);
    EXPECT_STREQ(hvx_error_tostr(0), "ERR_REG_RANGE");
    EXPECT_STREQ(hvx_error_tostr(1), "ERR_MEM_RANGE");
    EXPECT_STREQ(hvx_error_tostr(4), "ERR_BAD_ARG");
    EXPECT_STREQ(hvx_error_tostr(2), "Unknown");
    EXPECT_STREQ(hvx_error_tostr(-1), "Unknown");
}

TEST_F(RemoteAccess, RegisterIndexBoundsDifferForReadAndWrite) {
    struct Case {
        const char *name;
        bool write;
        int index;
        bool sent;
    };
    // Reads are accepted up to 0x7FFFFFF but writes just up to 0xFFFFF, so index 0x100000 appears
    // twice: sent as a read, refused as a write.
    const Case cases[] = {
        {"read_negative", false, -1, false},       {"read_last", false, 0x7FFFFFF, true},
        {"read_past_end", false, 0x8000000, false}, {"read_0x100000", false, 0x100000, true},
        {"write_negative", true, -1, false},       {"write_last", true, 0xFFFFF, true},
        {"write_0x100000", true, 0x100000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, since a refused one leaves ERR_REG_RANGE behind.
        hvx_set_error(77);
        const std::size_t before = peer->requests().size();
        if (c.write) {
            EXPECT_EQ(hvx_reg_write(c.index, 5), c.sent ? 1 : 0);
        } else {
            unsigned v = hvx_reg_read(c.index);
            // A refused read gives all ones while a refused write gives 0. The value of an
            // accepted read is left to the next test.
            if (!c.sent) EXPECT_EQ(v, 0xFFFFFFFFu);
        }
        EXPECT_EQ(hvx_get_error(), c.sent ? 77 : ERR_REG_RANGE);
        auto sent = sent_after(before);
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(sent[0].command, c.write ? unsigned(CMD_REG_WRITE) : unsigned(CMD_REG_READ));
            EXPECT_EQ(sent[0].words.at(0), std::uint32_t(c.index));
        }
    }
}

TEST_F(RemoteAccess, RegisterReadAndWriteReachTheBoard) {
    board.set(33, 0x89ABCDEF);
    EXPECT_EQ(hvx_reg_read(33), 0x89ABCDEFu);
    EXPECT_EQ(hvx_reg_write(34, 0xFEEDF00D), 1);
    EXPECT_EQ(board.get(34), 0xFEEDF00Du);
}

TEST_F(RemoteAccess, MemoryRangeMustEndBelowTheWindowEnd) {
    struct Case {
        const char *name;
        unsigned address, size;
        bool accepted;
    };
    // The end, address plus size, must stay below 0x20000000: 0x1FFFFF00 + 256 reaches it and is
    // refused, + 255 gives 0x1FFFFFFF and passes. 0xFFFFFF00 + 0x200 would wrap to 0x100 in 32
    // bits and look valid, so the sum must not be taken that way.
    const Case cases[] = {
        {"ends_exactly_at_end", 0x1FFFFF00, 256, false},
        {"ends_one_below", 0x1FFFFF00, 255, true},
        {"no_wrap_around", 0xFFFFFF00, 0x200, false},
        {"huge_size", 0, 0xFFFFFFFF, false},
        {"empty_at_start", 0, 0, true},
    };
    // Large enough for the biggest accepted case, 255 bytes; the refused sizes must not touch the
    // buffer.
    std::vector<std::uint8_t> buf(512);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvx_set_error(77);
        const std::size_t before = peer->requests().size();
        console_capture_begin();
        int n = hvx_mem_read(c.address, c.size, buf.data());
        std::string out = console_capture_end();
        if (c.accepted) {
            EXPECT_EQ(n, int(c.size));
            EXPECT_EQ(out, "");
            EXPECT_EQ(hvx_get_error(), 77);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(out, "Mem range overflow\n");
            EXPECT_EQ(hvx_get_error(), ERR_MEM_RANGE);
        }
        // The accepted empty read counts as well: it returns 0 but still sends one request.
        EXPECT_EQ(sent_after(before).size(), c.accepted ? 1u : 0u);
    }
}

TEST_F(RemoteAccess, MemoryReadReturnsTheBoardBytes) {
    const std::uint8_t pattern[7] = {9, 8, 7, 6, 5, 4, 3};
    // Odd address and odd length on purpose: the remote path returns the bytes from exactly this
    // address, whereas the local path rounds the address down.
    board.write_memory(0x123457, pattern, sizeof pattern);
    std::uint8_t out[7] = {};
    EXPECT_EQ(hvx_mem_read(0x123457, 7, out), 7);
    EXPECT_EQ(0, std::memcmp(out, pattern, 7));
}

TEST_F(RemoteAccess, MemoryWriteMovesNothingAndKeepsTheProcessAndConnection) {
    const std::uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::size_t before = peer->requests().size();

    console_capture_begin();
    // The in-range write reports itself on the console and leaves the error code alone; the
    // out-of-range one below does the reverse.
    EXPECT_EQ(hvx_mem_write(0x100, 8, src), 0);
    EXPECT_EQ(console_capture_end(), "remote_mem_write:Not implemented\n");
    EXPECT_EQ(hvx_get_error(), 77);

    console_capture_begin();
    // 0x1FFFFFFC + 4 is exactly 0x20000000, the first end that is refused.
    EXPECT_EQ(hvx_mem_write(0x1FFFFFFC, 4, src), 0);
    EXPECT_EQ(console_capture_end(), "") << "the range test comes first and prints nothing";
    EXPECT_EQ(hvx_get_error(), ERR_MEM_RANGE);

    EXPECT_EQ(sent_after(before).size(), 0u);
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
}

TEST_F(RemoteAccess, VaddrAsksTheServerForTheAddress) {
    EXPECT_EQ(hvx_mem_vaddr(0x40), reinterpret_cast<void *>(std::uintptr_t(0x20000040)));
    board.intercept = [](const Request &) { return std::optional<Reply>(Reply::word(0xFFFFFFF0)); };
    // Zero-extended to pointer width.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(hvx_mem_vaddr(-16)), std::uintptr_t(0xFFFFFFF0u));
}

TEST(LocalAccess, WithNoWindowMappedAccessIsHarmless) {
    // Type 7 is no named interface here, yet it is stored and behaves like IF_LOCAL.
    for (int type : std::vector<int>{IF_LOCAL, 7}) {
        SCOPED_TRACE(type);
        // Both types run inside one test case, so the per-case reset does not separate them.
        reset_library();
        // The return value 0 does not mean the type was rejected; the next line shows that it was
        // recorded.
        EXPECT_EQ(hvx_open(type, "127.0.0.1"), 0);
        ASSERT_EQ(hvx_get_interface_type(), type);
        std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(hvx_reg_read(3), 0u);
        EXPECT_EQ(hvx_reg_write(3, 5), 0);
        EXPECT_EQ(hvx_mem_read(0, 8, buf), 0);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(hvx_mem_write(0, 8, buf), 0);
        EXPECT_EQ(hvx_mem_vaddr(0x40), reinterpret_cast<void *>(0x40));
        // The range checks still apply.
        EXPECT_EQ(hvx_reg_read(-1), 0xFFFFFFFFu);
        EXPECT_EQ(hvx_get_error(), ERR_REG_RANGE);
        EXPECT_EQ(net_startups(), 0);
    }
}

TEST(LocalAccess, MappedWindowsAreReadAndWrittenInPlace) {
    std::vector<std::uint32_t> regs(64, 0);
    std::vector<std::uint8_t> mem(256, 0);
    // Every byte holds its own offset, so a copied value tells where it came from.
    for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = std::uint8_t(i);
    // The library works directly on these two vectors, so they must not be resized or destroyed
    // while it still uses them.
    use_local_windows(regs.data(), mem.data());
    EXPECT_EQ(hvx_open(IF_LOCAL, nullptr), 0);

    regs[12] = 0xABCD0123;
    EXPECT_EQ(hvx_reg_read(12), 0xABCD0123u);
    EXPECT_EQ(hvx_reg_write(13, 0x55AA55AA), 1);
    EXPECT_EQ(regs[13], 0x55AA55AAu);

    // The copy starts at the address rounded down to a multiple of 4.
    std::uint8_t out[4] = {};
    // 0x13 is rounded down to 0x10, so the four bytes are those at 0x10 to 0x13 and the requested
    // one arrives last.
    EXPECT_EQ(hvx_mem_read(0x13, 4, out), 4);
    EXPECT_EQ(out[0], 0x10);
    EXPECT_EQ(out[3], 0x13);
    const std::uint8_t src[3] = {0xF1, 0xF2, 0xF3};
    // 0x22 is rounded down to 0x20, so the three bytes land at 0x20 to 0x22 and 0x23 keeps its old
    // value.
    EXPECT_EQ(hvx_mem_write(0x22, 3, src), 3);
    EXPECT_EQ(mem[0x20], 0xF1);
    EXPECT_EQ(mem[0x22], 0xF3);
    EXPECT_EQ(mem[0x23], 0x23);
    EXPECT_EQ(hvx_mem_vaddr(0x10), mem.data() + 0x10);
}
