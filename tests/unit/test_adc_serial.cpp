// ADC serial port, chip discovery, register dump, calibration status and
// live values, against a board model with eight chip positions behind the
// serial-port registers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "adc/serial.h"
#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// The serial port of the board: REG_SPI_CS selects chips, a bit-30 write of
// REG_SPI_CTRL starts a read, REG_SPI_CTRL reads busy for a number of polls
// chosen per transfer, then REG_SPI_DATA answers the lowest selected chip
// that has the register.
struct ChipBank {
    // Register values by position, keyed by register address. A register missing from the map
    // counts as not answering, and the search moves on to the next selected chip.
    std::array<std::map<int, std::uint16_t>, 8> chips;
    // Last value written to REG_SPI_CS; bit n selects position n, so 0xFF selects all eight and
    // 0x80 just position 7.
    unsigned cs = 0;
    int addr = -1;
    int reads_started = 0;
    int busy_left = 0;
    // Busy polls before the port goes idle for the n-th read (from 1); 8 or
    // more makes that read time out.
    std::function<int(int n, int addr, unsigned cs)> busy_polls = [](int, int, unsigned) {
        return 0;
    };

    // The hooks keep pointers to this bank and to the board, so neither may be moved or copied
    // elsewhere once attached.
    void attach(BoardModel &board) {
        board.on_write = [this](int index, std::uint32_t v) {
            if (index == REG_SPI_CS) cs = v;
            // A read is started by the write that carries bit 30, for example 0x40000022 for
            // register 0x22. The second write, with the bit cleared, and write commands, which
            // carry bit 31 instead, do not count as reads.
            if (index == REG_SPI_CTRL && (v & 0x40000000u)) {
                addr = int(v & 0xFFFFu);
                // The counter is raised before the call, so busy_polls sees 1 for the first read.
                busy_left = busy_polls(++reads_started, addr, cs);
            }
        };
        board.on_read = [this, &board](int index) -> std::uint32_t {
            if (index == REG_SPI_CTRL) {
                // Each status poll uses up one busy answer: with busy_left = 2, the third poll is
                // the first to read idle.
                if (busy_left > 0) {
                    --busy_left;
                    return 0x2000u;
                }
                return 0;
            }
            if (index == REG_SPI_DATA) {
                for (int n = 0; n < 8; ++n)
                    if ((cs >> n) & 1u) {
                        auto it = chips[n].find(addr);
                        if (it != chips[n].end()) return 0xABCD0000u | it->second;
                    }
                return 0xABCD0000u;  // high bits must not reach the 16-bit result
            }
            return board.get(index);
        };
    }
};

class AdcSerial : public OpenPeer {
protected:
    BoardModel board;
    ChipBank bank;

    // The chip count is the field starting at bit 24 of adc_config, so the default means one chip
    // and 0x02000000 means two. It has to be set before start(), because opening the connection
    // loads it into the library's record. Clearing the operations afterwards keeps the traffic of
    // the opening out of the expected lists.
    void open(std::uint32_t adc_config = 0x01000100) {
        board.set(REG_ADC_CONFIG, adc_config);
        bank.attach(board);
        start(board.handler());
        board.clear_ops();
    }
    // The next request is answered with a connection reset; every later one
    // then fails at its send.
    void lose_connection() {
        board.intercept = [](const Request &) { return std::optional<Reply>(Reply::rst()); };
    }
};

// Expected register operations of one adc_spi_read that polls busy `busy`
// times before going idle (busy < 8), or times out (busy >= 8).
std::vector<RegOp> spi_read_ops(std::uint32_t addr, int busy) {
    std::vector<RegOp> ops = {W(REG_SPI_CTRL, addr | 0x40000000u), W(REG_SPI_CTRL, addr)};
    // The poll that finds the port idle counts too: busy 2 gives 3 polls, busy 7 gives 8. From
    // busy 8 on there are 8 polls and no data read.
    int polls = busy >= 8 ? 8 : busy + 1;
    for (int i = 0; i < polls; ++i) ops.push_back(R(REG_SPI_CTRL));
    if (busy < 8) ops.push_back(R(REG_SPI_DATA));
    return ops;
}

// Takes the first list by value, so calls can be chained while the caller's list stays as it was.
std::vector<RegOp> cat(std::vector<RegOp> a, const std::vector<RegOp> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 26 dump rows, typed out independently of the library's table.
struct Row {
    int address;
    const char *name;
};
// The order is that of the dump, not of the addresses: 0xFF stands between 0x05 and 0x08.
const Row dump_rows[26] = {
    {0x00, "SPI port configuration"},
    {0x01, "Chip ID (global)"},
    {0x02, "Chip grade (global)"},
    {0x04, "Device Index 2"},
    {0x05, "Device Index 1"},
    {0xFF, "Transfer"},
    {0x08, "Power modes (global)"},
    {0x09, "Clock (global)"},
    {0x0B, "Clock divide(global)"},
    {0x0C, "Enhancement control"},
    {0x0D, "Test mode (local except for PN sequence resets)"},
    {0x10, "Offset adjust (local)"},
    {0x14, "Output mode"},
    {0x15, "Output adjust"},
    {0x16, "Output phase"},
    {0x18, "VREF"},
    {0x19, "USER_PATT1_LSB (global)"},
    {0x1A, "USER_PATT1_MSB (global)"},
    {0x1B, "USER_PATT2_LSB (global)"},
    {0x1C, "USER_PATT2_MSB (global)"},
    {0x21, "Serial control (global)"},
    {0x22, "Serial channel status (local)"},
    {0x100, "Resolution/ sample rate override"},
    {0x101, "User I/O Control 2"},
    {0x102, "User I/O Control 3"},
    {0x109, "Sync"},
};

std::string row(const char *device_type, int n) {
    // Each description fills a 32-byte field and ends at its first null byte, so position 3 starts
    // at byte 96 and eight positions need 256 bytes.
    return std::string(device_type + 32 * n);
}

}  // namespace

// ---- primitives -----------------------------------------------------------

TEST_F(AdcSerial, RegrdSelectsAllChipsPulsesStartAndPollsUntilIdle) {
    open();
    bank.chips[0][0x01] = 0x90;
    bank.busy_polls = [](int, int, unsigned) { return 2; };
    EXPECT_EQ(hvx_adc_regrd(0x01), 0x90);
    EXPECT_EQ(board.ops(), cat({W(REG_SPI_CS, 0xFF)}, spi_read_ops(0x01, 2)));
}

TEST_F(AdcSerial, ReadOnTheEighthPollStillSucceeds) {
    open();
    bank.chips[0][0x22] = 0x0F;
    // Seven busy answers leave the eighth poll, the last one allowed, to find the port idle.
    bank.busy_polls = [](int, int, unsigned) { return 7; };
    unsigned short v = 0;
    // adc_spi_read does not select a chip itself, so the test does, and then drops that write from
    // the record.
    hvx_reg_write(REG_SPI_CS, 0xFF);
    board.clear_ops();
    EXPECT_EQ(hvx::adc::adc_spi_read(0x22, &v), 1);
    EXPECT_EQ(v, 0x0F);
    EXPECT_EQ(board.ops(), spi_read_ops(0x22, 7));
}

TEST_F(AdcSerial, ReadThatStaysBusyFailsAfterEightPollsAndLeavesOutput) {
    open();
    bank.chips[0][0x01] = 0x90;
    bank.busy_polls = [](int, int, unsigned) { return 100; };
    // A marker that no chip holds: if it is still there afterwards, the failed read did not store
    // anything.
    unsigned short v = 0x1234;
    EXPECT_EQ(hvx::adc::adc_spi_read(0x01, &v), 0);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(board.ops(), spi_read_ops(0x01, 8));

    // hvx_adc_regrd does not report the failure; it gives the "no answer" value.
    board.clear_ops();
    EXPECT_EQ(hvx_adc_regrd(0x01), 0xFFFF);
    EXPECT_EQ(board.ops(), cat({W(REG_SPI_CS, 0xFF)}, spi_read_ops(0x01, 8)));
}

TEST_F(AdcSerial, ReadWithoutOutputSkipsTheDataRegister) {
    open();
    // With a null output the transfer is still started and polled to its end; just the fetch of
    // the data is left out.
    EXPECT_EQ(hvx::adc::adc_spi_read(0x0D, nullptr), 1);
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{W(REG_SPI_CTRL, 0x4000000D), W(REG_SPI_CTRL, 0x0D),
                                               R(REG_SPI_CTRL)}));
}

TEST_F(AdcSerial, RegwrStrobesDataThenStartsTheWriteWithoutPolling) {
    open();
    hvx_adc_regwr(0x14, 0xAB);
    // Data and control are each written twice, first with bit 31 set and then without it, so 0xAB
    // goes out as 0x800000AB and 0xAB. The data must be in place before the control write that
    // starts the transfer.
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{W(REG_SPI_CS, 0xFF), W(REG_SPI_DATA, 0x800000AB),
                                               W(REG_SPI_DATA, 0xAB), W(REG_SPI_CTRL, 0x80000014),
                                               W(REG_SPI_CTRL, 0x14)}));
    board.clear_ops();
    hvx_adc_regwr(0x109, 0xFF);  // the value is zero-extended, the address sent as given
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{W(REG_SPI_CS, 0xFF), W(REG_SPI_DATA, 0x800000FF),
                                               W(REG_SPI_DATA, 0xFF), W(REG_SPI_CTRL, 0x80000109),
                                               W(REG_SPI_CTRL, 0x109)}));
}

// ---- discovery -------------------------------------------------------------

TEST_F(AdcSerial, EnumerateRecognisesChipsGradesAndDescribesEachPosition) {
    open(0x02000100);  // the record says 2 chips; discovery must not change that
    auto chip = [&](int n, std::uint16_t r0, std::uint16_t r1, std::uint16_t r2) {
        bank.chips[n][0x00] = r0;
        bank.chips[n][0x01] = r1;
        bank.chips[n][0x02] = r2;
    };
    chip(0, 0x18, 0xB5, 0x54);  // AD9653, 105 MHz
    chip(1, 0x00, 0x90, 0x40);  // no chip: reg0 is not 0x18
    chip(2, 0x18, 0x90, 0x40);  // AD9633, 80 MHz
    chip(3, 0x18, 0x8F, 0x60);  // AD9253, 125 MHz
    chip(4, 0x18, 0x8F, 0x70);  // AD9253, grade 7 not recognised
    chip(5, 0x18, 0x86, 0x60);  // unknown chip ID: type 0, grade still recorded
    // Position 6 answers nothing (reads 0) and keeps its old grade; position 7
    // times out on its first read and keeps what an earlier discovery found.
    adc_settings.chip_mhz[1] = 33;
    adc_settings.chip_mhz[6] = 77;
    adc_settings.chip_type[7] = 2;
    adc_settings.chip_mhz[7] = 125;
    // Times out exactly one read, that of register 0 at position 7, and answers the others at
    // once.
    bank.busy_polls = [](int, int addr, unsigned cs) { return cs == 0x80 && addr == 0 ? 8 : 0; };
    adc_settings.adcnum = 5;  // overwritten by the reload, from REG_ADC_CONFIG

    int count = -1;
    char dev[256];
    // Filled with a non-null byte, so the rows compare equal only if the library writes its own
    // terminators.
    std::memset(dev, 'x', sizeof dev);
    hvx_adc_enumerate(&count, dev);

    // Positions 0, 2, 3 and 4 are counted. Position 7 is still described from its old record, but
    // gave no answer in this run and is left out.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(adc_settings.adcnum, 2);
    const int types[8] = {3, 0, 1, 2, 2, 0, 0, 2};
    // Position 1 keeps 33 and position 6 keeps 77, because register 0 did not read 0x18. Position
    // 4 was identified but has an unknown grade, so its speed becomes 0, not the old value.
    const int mhz[8] = {105, 33, 80, 125, 0, 125, 77, 125};
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(adc_settings.chip_type[n], types[n]) << "position " << n;
        EXPECT_EQ(adc_settings.chip_mhz[n], mhz[n]) << "position " << n;
    }
    EXPECT_EQ(row(dev, 0), "AD9653(16bit) 105MHz");
    EXPECT_EQ(row(dev, 1), "none");
    EXPECT_EQ(row(dev, 2), "AD9633(12bit)  80MHz");
    EXPECT_EQ(row(dev, 3), "AD9253(14bit) 125MHz");
    EXPECT_EQ(row(dev, 4), "AD9253(14bit)   0MHz");
    EXPECT_EQ(row(dev, 5), "none");
    EXPECT_EQ(row(dev, 6), "none");
    EXPECT_EQ(row(dev, 7), "AD9253(14bit) 125MHz");
    EXPECT_EQ(board.get(REG_SPI_CS), 0x80u);

    // Sequence: one reload, then per position its select and three reads
    // (only one, timed out, for position 7).
    std::vector<RegOp> want = {R(REG_ADC_CONFIG)};
    // Registers 1 and 2 are read even where register 0 already rules out a chip; just a timeout
    // cuts the sequence short.
    for (int n = 0; n < 7; ++n) {
        want.push_back(W(REG_SPI_CS, 1u << n));
        for (std::uint32_t a : {0u, 1u, 2u}) want = cat(want, spi_read_ops(a, 0));
    }
    want.push_back(W(REG_SPI_CS, 0x80));
    want = cat(want, spi_read_ops(0, 8));
    EXPECT_EQ(board.ops(), want);
}

TEST_F(AdcSerial, EnumerateWithoutCountPointerStillFillsRowsAndRecord) {
    open();
    bank.chips[2][0x00] = 0x18;
    bank.chips[2][0x01] = 0x90;
    bank.chips[2][0x02] = 0x40;
    char dev[256];
    hvx_adc_enumerate(nullptr, dev);
    EXPECT_EQ(row(dev, 2), "AD9633(12bit)  80MHz");
    EXPECT_EQ(row(dev, 0), "none");
    EXPECT_EQ(adc_settings.chip_type[2], 1);
    EXPECT_EQ(adc_settings.chip_mhz[2], 80);
}

TEST_F(AdcSerial, GetinfoDiscoversAndStoresClockAndDividerOnly) {
    open();
    // Changed after the connection was opened, so the expected clock and divider can come only
    // from a reload inside the call.
    board.set(REG_ADC_CONFIG, 0x01020200);  // select 2 (125 MHz), divider field 2
    bank.chips[0][0x00] = 0x18;
    bank.chips[0][0x01] = 0xB5;
    // The grade is in the upper digit: 6 means 125 MHz here as with 0x60 in the discovery test,
    // and the lower digit makes no difference.
    bank.chips[0][0x02] = 0x64;
    // The last two elements are markers showing that the call stores no more than two values.
    int info[4] = {-1, -1, -7, -7};
    hvx_adc_getinfo(info);
    EXPECT_EQ(info[0], 125);
    // The divider is one more than its register field: field 2 gives 3.
    EXPECT_EQ(info[1], 3);
    EXPECT_EQ(info[2], -7);
    EXPECT_EQ(adc_settings.chip_type[0], 3);
    EXPECT_EQ(adc_settings.chip_mhz[0], 125);
}

// ---- dump and calibration status --------------------------------------------

TEST_F(AdcSerial, RegdumpPrintsEveryRowInOrderWithCrLf) {
    open();
    // Gives the rows recognisable values that can be recomputed by hand: 0xFF * 7 = 0x6F9, which
    // is cut to F9.
    for (const Row &r : dump_rows) bank.chips[0][r.address] = std::uint16_t((r.address * 7) & 0xFF);
    bank.chips[0][0x109] = 0x1F3;  // a value wider than two digits is printed whole
    hvx::core::console_capture_begin();
    hvx_adc_regdump();
    std::string out = hvx::core::console_capture_end();

    std::string want =
        "ADCReg(0x  0) = 00  SPI port configuration\r\n"
        "ADCReg(0x  1) = 07  Chip ID (global)\r\n"
        "ADCReg(0x  2) = 0E  Chip grade (global)\r\n"
        "ADCReg(0x  4) = 1C  Device Index 2\r\n"
        "ADCReg(0x  5) = 23  Device Index 1\r\n"
        "ADCReg(0x FF) = F9  Transfer\r\n"
        "ADCReg(0x  8) = 38  Power modes (global)\r\n"
        "ADCReg(0x  9) = 3F  Clock (global)\r\n"
        "ADCReg(0x  B) = 4D  Clock divide(global)\r\n"
        "ADCReg(0x  C) = 54  Enhancement control\r\n"
        "ADCReg(0x  D) = 5B  Test mode (local except for PN sequence resets)\r\n"
        "ADCReg(0x 10) = 70  Offset adjust (local)\r\n"
        "ADCReg(0x 14) = 8C  Output mode\r\n"
        "ADCReg(0x 15) = 93  Output adjust\r\n"
        "ADCReg(0x 16) = 9A  Output phase\r\n"
        "ADCReg(0x 18) = A8  VREF\r\n"
        "ADCReg(0x 19) = AF  USER_PATT1_LSB (global)\r\n"
        "ADCReg(0x 1A) = B6  USER_PATT1_MSB (global)\r\n"
        "ADCReg(0x 1B) = BD  USER_PATT2_LSB (global)\r\n"
        "ADCReg(0x 1C) = C4  USER_PATT2_MSB (global)\r\n"
        "ADCReg(0x 21) = E7  Serial control (global)\r\n"
        "ADCReg(0x 22) = EE  Serial channel status (local)\r\n"
        "ADCReg(0x100) = 00  Resolution/ sample rate override\r\n"
        "ADCReg(0x101) = 07  User I/O Control 2\r\n"
        "ADCReg(0x102) = 0E  User I/O Control 3\r\n"
        "ADCReg(0x109) = 1F3  Sync\r\n";
    EXPECT_EQ(out, want);

    // The chips are selected once for the whole dump, not again for each row.
    std::vector<RegOp> ops = {W(REG_SPI_CS, 0xFF)};
    for (const Row &r : dump_rows) ops = cat(ops, spi_read_ops(std::uint32_t(r.address), 0));
    EXPECT_EQ(board.ops(), ops);
}

TEST_F(AdcSerial, RegdumpStopsAtTheFirstUnansweredRead) {
    open();
    // The fifth read is that of register 0x05, so four rows are printed before the message.
    bank.busy_polls = [](int n, int, unsigned) { return n == 5 ? 8 : 0; };
    hvx::core::console_capture_begin();
    hvx_adc_regdump();
    EXPECT_EQ(hvx::core::console_capture_end(),
              "ADCReg(0x  0) = 00  SPI port configuration\r\n"
              "ADCReg(0x  1) = 00  Chip ID (global)\r\n"
              "ADCReg(0x  2) = 00  Chip grade (global)\r\n"
              "ADCReg(0x  4) = 00  Device Index 2\r\n"
              "No response from ADCREG.\r\n");
    EXPECT_EQ(bank.reads_started, 5);
}

TEST_F(AdcSerial, CalstatPrintsOneLinePerChannelFromTheRecordedChipCount) {
    open(0x03000000);
    // Each channel has two bits and is OK when both are set. The low half 0xFFF3 ends in binary
    // 0011: channel 0 has 11 and is OK, channel 1 has 00 and is NG. The high half 0x0003 leaves
    // just channel 8 OK.
    board.set(REG_CAL_STATUS, 0x0003FFF3);      // chip 0: low half, chip 1: high half
    // The lowest digit E is binary 1110, so channel 16 has 10, and one set bit is not enough. The
    // upper half would belong to a fourth chip and is not printed.
    board.set(REG_CAL_STATUS + 1, 0xFFFF3FFE);  // chip 2: low half
    board.set(REG_ADC_CONFIG, 0);               // not reloaded: still three chips
    hvx::core::console_capture_begin();
    hvx_adc_calstat();
    EXPECT_EQ(hvx::core::console_capture_end(),
              "CH0 OK \nCH1 NG \nCH2 OK \nCH3 OK \nCH4 OK \nCH5 OK \nCH6 OK \nCH7 OK \n"
              "CH8 OK \nCH9 NG \nCH10 NG \nCH11 NG \nCH12 NG \nCH13 NG \nCH14 NG \nCH15 NG \n"
              "CH16 NG \nCH17 OK \nCH18 OK \nCH19 OK \nCH20 OK \nCH21 OK \nCH22 OK \nCH23 NG \n");
    // The status word is read once per chip, so the word shared by chips 0 and 1 is read twice.
    EXPECT_EQ(board.ops(),
              (std::vector<RegOp>{R(REG_CAL_STATUS), R(REG_CAL_STATUS), R(REG_CAL_STATUS + 1)}));
}

// ---- live value ---------------------------------------------------------------

TEST_F(AdcSerial, ValSelectsTheChannelThenReadsItsValue) {
    open(0x02000000);  // 16 channels
    board.set(REG_ADC_VALUE, 0x0ABC);
    EXPECT_EQ(hvx_adc_val(1), 0x0ABC);
    EXPECT_EQ(hvx_adc_val(16), 0x0ABC);
    // Channels are numbered from 1 for the caller and from 0 in REG_CH_SELECT, so 16 is written as
    // 15. The select has to come before the value is read.
    EXPECT_EQ(board.ops(), (std::vector<RegOp>{W(REG_CH_SELECT, 0), R(REG_ADC_VALUE),
                                               W(REG_CH_SELECT, 15), R(REG_ADC_VALUE)}));
}

TEST_F(AdcSerial, ValRefusesChannelsOutsideTheRange) {
    open(0x02000000);
    // Two chips give channels 1 to 16, so 0 and 17 are the nearest values outside on either side.
    for (int ch : {0, -1, 17}) {
        hvx_set_error(123);
        EXPECT_EQ(hvx_adc_val(ch), -2) << ch;
        EXPECT_EQ(hvx_get_error(), ERR_BAD_ARG) << ch;
    }
    // The channel is checked before the select is written, so a refused call does not disturb the
    // board.
    EXPECT_TRUE(board.ops().empty());
}

// ---- without a board --------------------------------------------------------------

TEST(AdcSerialNoInterface, ChipsReadZeroSoNothingIsFoundAndTheDumpShowsZeros) {
    char dev[256];
    int count = -1;
    // With no interface a register reads 0, which the status poll takes as idle. The reads
    // therefore succeed with value 0, and register 0 does not match 0x18.
    hvx_adc_enumerate(&count, dev);
    EXPECT_EQ(count, 0);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(row(dev, n), "none") << n;

    hvx::core::console_capture_begin();
    hvx_adc_regdump();
    std::string out = hvx::core::console_capture_end();
    std::string want;
    for (const Row &r : dump_rows) {
        char line[128];
        // The width 3 pads with blanks, giving "0x  0" and "0x100" as in the typed-out dump above.
        std::snprintf(line, sizeof line, "ADCReg(0x%3X) = 00  %s\r\n", unsigned(r.address), r.name);
        want += line;
    }
    EXPECT_EQ(out, want);
}

TEST_F(AdcSerial, AfterTheConnectionIsLostEveryPortReadTimesOut) {
    open(0x02000000);
    adc_settings.chip_type[3] = 1;  // found earlier: kept, described, not counted
    adc_settings.chip_mhz[3] = 80;
    lose_connection();
    EXPECT_EQ(hvx_adc_regrd(0x01), 0xFFFF);

    hvx::core::console_capture_begin();
    hvx_adc_regdump();
    EXPECT_EQ(hvx::core::console_capture_end(), "No response from ADCREG.\r\n");

    // The reload at the start of discovery reads 0xFFFFFFFF: 7 chips.
    adc_settings.adcnum = 2;
    hvx::core::console_capture_begin();
    // The status words read as all ones, so both bits of every channel are set and the lines say
    // OK although nothing answered.
    hvx_adc_calstat();
    std::string cal = hvx::core::console_capture_end();
    EXPECT_EQ(cal.substr(0, 16), "CH0 OK \nCH1 OK \n");
    EXPECT_EQ(cal.find("NG"), std::string::npos);
    // Two chips give 16 lines: channels 0 to 9 take 8 characters each and 10 to 15 take 9, 134 in
    // all.
    EXPECT_EQ(cal.size(), std::string("CH0 OK \n").size() * 10 + std::string("CH10 OK \n").size() * 6);

    char dev[256];
    int count = -1;
    hvx_adc_enumerate(&count, dev);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(adc_settings.adcnum, 7);
    EXPECT_EQ(row(dev, 0), "none");
    // The failed reads leave the record of position 3 alone, and its description is built from
    // that record.
    EXPECT_EQ(row(dev, 3), "AD9633(12bit)  80MHz");

    // Channel 1 is in range, so the failed register read comes back as -1, distinct from the -2 of
    // a refused channel.
    EXPECT_EQ(hvx_adc_val(1), -1);
}
