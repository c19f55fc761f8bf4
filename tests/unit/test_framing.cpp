// Request bytes of every command of the command table, sent by the exported
// function that owns it, against the literal bytes of the protocol; and the
// function's success result.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_model.h"
#include "hvx.h"
#include "remote/framing.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// Pairs a call of the public interface with the exact bytes it must send and the value it must
// return. The rows feed a parameterised test that opens a fresh connection, makes the call, and
// cuts its bytes out of everything the peer received. Results are widened to long long so that
// signed, unsigned and pointer results fit one table. The last test checks frame_request directly,
// without a connection.
struct Row {
    const char *name;
    std::function<long long()> call;
    Bytes golden;
    long long result;
};

// Found by the test library when it prints a parameter, so a failure shows the row's name instead
// of a dump of the structure.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// Destination for the rows whose calls fill a buffer. It is shared by them and its contents are
// not checked.
std::uint8_t scratch[4096];

// The table is built on the first call and kept for the whole run. A frame is the four characters
// HX10, then the command, a third header word and any arguments, as little-endian 32-bit words.
// The third word is not always the argument size: hvx_evcap_start sends its first argument, 5,
// there and only 6 and 7 after the header.
const std::vector<Row> &rows() {
    // hvx_mca_start folds its last two arguments into one flag word: non-zero in the second sets
    // bit 0, non-zero in the third sets bit 1, so (7, -1) sends 3. It returns 20 on success, as
    // many as the 12 header and 8 argument bytes sent; hvx_mca_stop, with no arguments, returns
    // 12.
    static const std::vector<Row> table = {
        {"version", [] { return (long long)hvx_remote_version(); },
         {'H', 'X', '1', '0', 0, 0, 0, 0, 4, 0, 0, 0}, 0x00010002},
        {"reg_read_20", [] { return (long long)hvx_reg_read(20); },
         {'H', 'X', '1', '0', 1, 0, 0, 0, 4, 0, 0, 0, 20, 0, 0, 0}, 0xCAFEBABE},
        {"reg_read_0x100000", [] { return (long long)hvx_reg_read(0x100000); },
         {'H', 'X', '1', '0', 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0x10, 0}, 0},
        {"reg_write_20", [] { return (long long)hvx_reg_write(20, 0x12345678); },
         {'H', 'X', '1', '0', 2, 0, 0, 0, 8, 0, 0, 0, 20, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}, 1},
        {"mem_read_block", [] { return (long long)hvx_mem_read(0x1FFFFF00, 0x10, scratch); },
         {'H', 'X', '1', '0', 3, 0, 0, 0, 8, 0, 0, 0, 0x00, 0xFF, 0xFF, 0x1F, 0x10, 0, 0, 0},
         0x10},
        {"mem_read_empty", [] { return (long long)hvx_mem_read(4, 0, scratch); },
         {'H', 'X', '1', '0', 3, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"mem_read_address",
         [] { return (long long)reinterpret_cast<std::uintptr_t>(hvx_mem_vaddr(0x40)); },
         {'H', 'X', '1', '0', 3, 0, 0, 0, 4, 0, 0, 0, 0x40, 0, 0, 0}, 0x20000040},
        {"mem_read_table",
         [] {
             // Each item travels as an address and a size, so two items make 16 argument bytes.
             // The odd address 0x00ABCDEF must go out unaligned as given, and the result is the
             // number of items, not the 12 bytes read.
             const mem_table_item items[2] = {{0x00001000, 8}, {0x00ABCDEF, 4}};
             return (long long)hvx_mem_read_table(scratch, items, 2);
         },
         {'H', 'X', '1', '0', 6, 0, 0, 0, 16, 0, 0, 0, 0x00, 0x10, 0, 0, 8, 0, 0, 0,
          0xEF, 0xCD, 0xAB, 0x00, 4, 0, 0, 0},
         2},
        {"mem_read_table_empty", [] { return (long long)hvx_mem_read_table(scratch, nullptr, 0); },
         {'H', 'X', '1', '0', 6, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"adc_reset", [] { return (long long)hvx_adc_reset(); },
         {'H', 'X', '1', '0', 0x00, 1, 0, 0, 0, 0, 0, 0}, 1},
        {"adc_freq_80", [] { return (long long)hvx_adc_freq(80); },
         {'H', 'X', '1', '0', 0x01, 1, 0, 0, 4, 0, 0, 0, 80, 0, 0, 0}, 1},
        {"clk_phase_minus_2", [] { return (long long)hvx_remote_clkphase(-2); },
         {'H', 'X', '1', '0', 0x02, 1, 0, 0, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}, 0},
        {"get_status", [] { return (long long)remote_get_status(scratch); },
         {'H', 'X', '1', '0', 0x03, 1, 0, 0, 4, 0, 0, 0}, 1},
        {"upp_status", [] { return (long long)hvx_get_upp_status(scratch); },
         {'H', 'X', '1', '0', 0x04, 1, 0, 0, 0, 0, 0, 0}, 100},
        {"mca_header", [] { return (long long)hvx_get_mcaheader(scratch); },
         {'H', 'X', '1', '0', 0x06, 1, 0, 0, 4, 0, 0, 0}, 128},
        {"mca_start_flag1", [] { return (long long)hvx_mca_start(100, 1, 0); },
         {'H', 'X', '1', '0', 0x07, 1, 0, 0, 8, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0}, 20},
        {"mca_start_flag2", [] { return (long long)hvx_mca_start(100, 0, 5); },
         {'H', 'X', '1', '0', 0x07, 1, 0, 0, 8, 0, 0, 0, 100, 0, 0, 0, 2, 0, 0, 0}, 20},
        {"mca_start_both", [] { return (long long)hvx_mca_start(0x01020304, 7, -1); },
         {'H', 'X', '1', '0', 0x07, 1, 0, 0, 8, 0, 0, 0, 4, 3, 2, 1, 3, 0, 0, 0}, 20},
        {"mca_stop", [] { return (long long)hvx_mca_stop(); },
         {'H', 'X', '1', '0', 0x08, 1, 0, 0, 0, 0, 0, 0}, 12},
        {"mca_clear", [] { return (long long)hvx_mca_clear(); },
         {'H', 'X', '1', '0', 0x09, 1, 0, 0, 0, 0, 0, 0}, 12},
        {"evcap_start_5_6_7", [] { return (long long)hvx_evcap_start(5, 6, 7); },
         {'H', 'X', '1', '0', 0x0A, 1, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0}, 20},
        {"evcap_status", [] { return (long long)hvx_evcap_status(nullptr); },
         {'H', 'X', '1', '0', 0x0C, 1, 0, 0, 0, 0, 0, 0}, 0},
        {"evcap_getdata", [] { return (long long)hvx_evcap_getdata(); },
         {'H', 'X', '1', '0', 0x0D, 1, 0, 0, 0, 0, 0, 0}, 12},
    };
    return table;
}

// The version request that follows each call: once its reply is in, the peer
// has recorded everything sent before it, replies or not.
const Bytes version_request = {'H', 'X', '1', '0', 0, 0, 0, 0, 4, 0, 0, 0};

class CommandBytes : public testing::TestWithParam<Row> {};

}  // namespace

TEST_P(CommandBytes, SendsTheLiteralBytesAndReturnsTheSuccessResult) {
    const Row &row = GetParam();
    BoardModel board;
    // Gives reg_read_20 a recognisable value to return; register 0x100000 is left unset and its
    // row expects 0.
    board.set(20, 0xCAFEBABE);
    ScriptedPeer peer(board.handler());
    ASSERT_EQ(hvx_open(IF_REMOTE, peer.target().c_str()), 1);
    // Opening sends requests of its own, so the row's bytes are counted from here.
    std::size_t before = peer.received().size();

    EXPECT_EQ(row.call(), row.result);
    // Besides flushing, this shows that the stream is still in step: reply bytes left unread by
    // the row's call would be taken for the version.
    ASSERT_EQ(hvx_remote_version(), board.version);

    Bytes got = peer.received();
    // The exact total is checked before slicing, so an extra or a missing byte fails here and the
    // iterators below stay in range.
    ASSERT_EQ(got.size(), before + row.golden.size() + version_request.size());
    EXPECT_EQ(Bytes(got.begin() + long(before), got.end() - long(version_request.size())),
              row.golden);
    EXPECT_EQ(hvx_get_interface_type(), IF_REMOTE);
}

INSTANTIATE_TEST_SUITE_P(CommandTable, CommandBytes, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) {
                             // The name becomes part of the test's name, so rows need unique names
                             // made of letters, digits and underscores; hence minus_2 rather than
                             // a sign.
                             return std::string(info.param.name);
                         });

TEST(Framing, FrameRequestWritesHeaderThenWordsLittleEndian) {
    std::uint8_t out[32];
    std::fill(std::begin(out), std::end(out), 0xEE);
    const std::uint32_t words[5] = {0x11223344, 0xA0B0C0D0, 1, 2, 0xFFFFFFFF};
    // Five words after the 12-byte header come to 12 + 5 * 4 = 32 bytes, exactly the size of out.
    ASSERT_EQ(hvx::remote::frame_request(out, 0x01020304, 0x0000BEEF, words, 5), 32u);
    const Bytes golden = {'H', 'X', '1', '0', 4, 3, 2, 1, 0xEF, 0xBE, 0, 0,
                          0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0,
                          1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(out, out + 32), golden);

    // Refilled so that bytes left by the first frame cannot hide a write past the header. With a
    // count of 0 the word pointer may be null, and the third header word is still written as
    // given, 4 here, although no words follow.
    std::fill(std::begin(out), std::end(out), 0xEE);
    ASSERT_EQ(hvx::remote::frame_request(out, 0, 4, nullptr, 0), 12u);
    EXPECT_EQ(out[12], 0xEE) << "nothing beyond the header is written";
}
