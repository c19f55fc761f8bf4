// Waveform capture runs against the board model: the programming order and
// values, each way a run ends with its status and messages, the lost
// connection, and the decoding of the capture state.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_model.h"
#include "core/console.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;
using Ops = std::vector<RegOp>;

namespace {

// A board whose capture control register keeps the run bit for a number of
// polls after a start value was written, then leaves end_bits behind.
class Capture : public OpenPeer {
protected:
    // Both hooks below work on this model, so a test can change a register between runs without
    // reopening.
    BoardModel board;
    int polls_while_running = 0;  // CAP_CTRL reads that still show the run bit
    std::uint32_t end_bits = 0;   // e.g. 0x8: the error bit
    // With this set, the run bit goes away only when the library itself writes the control
    // register with bit 0 clear.
    bool never_ends = false;
    // True from a write with bit 0 set until the modelled run ends. The hooks use it to tell polls
    // from the busy check made before the start.
    bool running = false;
    int reads_since_start = 0;

    // The default word means one chip, 100 MHz, divider 1 and 12 bits. The hooks are installed
    // before the peer starts, and the log is cleared last so that tests see no opening traffic.
    void open(std::uint32_t adc_config = 0x01000100) {
        board.set(REG_ADC_CONFIG, adc_config);
        board.set(REG_GPS_TIME, 1234567);
        board.set(REG_GPS_10NS, 4321);
        board.set(REG_GPS_MAXCOUNT, 99999999);
        board.on_write = [this](int index, std::uint32_t v) {
            if (index == REG_CAP_CTRL) {
                if (v & 1u) {
                    running = true;
                    reads_since_start = 0;
                } else if (running) {
                    // The write of 0 that precedes a start arrives while running is false, so it
                    // does not bring end_bits into the register. A stop during a run does, which
                    // lets a stopped run end with the error bit as well.
                    running = false;  // stopped by the library
                    board.set(REG_CAP_CTRL, v | end_bits);
                }
            }
            // Writing 1, 3 or 5 selects which 16-bit part the next read returns. Distinct values
            // per part expose a swapped order.
            if (index == REG_TIME48) board.set(REG_TIME48, v == 1 ? 0x1234 : v == 3 ? 0x5678 : 0x9ABC);
        };
        board.on_read = [this](int index) -> std::uint32_t {
            // The counter moves only while a run is active. With polls_while_running at 2, the
            // reads counted 0 and 1 still show the run bit and the third one ends the run; with 0
            // the first poll already finds it ended.
            if (index == REG_CAP_CTRL && running && !never_ends &&
                reads_since_start++ >= polls_while_running) {
                running = false;
                // Just bit 0 is dropped, so a start value of 3 leaves 2, plus end_bits.
                board.set(REG_CAP_CTRL, (board.get(REG_CAP_CTRL) & ~1u) | end_bits);
            }
            return board.get(index);
        };
        start(board.handler());
        board.clear_ops();
    }

    Ops ops_after_start() const { return board.ops_after_start(); }
    // The value written to a register while programming, or 0xBAD.
    std::uint32_t written(int index) const {
        // The first matching write wins. For the control register that is the initial 0, not the
        // start value, so the start value has to be checked by its position in the log.
        for (const RegOp &op : board.ops())
            if (op.kind == 'w' && op.index == index) return op.value;
        return 0xBAD;
    }
};

// The process callback is a plain function without a context argument, so its counter and triggers
// have to be globals.
int process_calls = 0;
int abort_at_call = -1;
int interrupt_at_call = -1;
void process_callback() {
    // Counting before comparing numbers the calls from 1, so the default of -1 never matches.
    ++process_calls;
    if (process_calls == abort_at_call) hvx_capture_abort();
    if (process_calls == interrupt_at_call) hvx_interrupt();
}

// The counters outlive a test's fixture object, so they are put back before each test to keep an
// earlier test's trigger from firing.
class CaptureCallbacks : public Capture {
protected:
    void SetUp() override {
        process_calls = 0;
        abort_at_call = -1;
        interrupt_at_call = -1;
        disconnects = 0;
    }
};

}  // namespace

// Bit 16 of the mask lies outside the 2 * 8 channels and is dropped, leaving 0x5 and a channel
// count of 2. Length 130 is programmed as 132, the next multiple of 4, while the record keeps 130.
TEST_F(Capture, ProgramsTheRunInOrderAndFillsTheRecord) {
    open(0x02030100);  // 2 chips, select 1 (100 MHz), divider 4
    polls_while_running = 2;
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x10005u, 130, 0, 3);
    EXPECT_EQ(hvx::core::console_capture_end(), "");

    // The whole log is compared, so an extra, missing or moved access fails the test. The settings
    // and GPS reads come before the busy check, and the start value is written after all the other
    // registers.
    const Ops expected = {
        R(REG_ADC_CONFIG),
        R(REG_GPS_TIME), R(REG_GPS_10NS), R(REG_GPS_MAXCOUNT),
        R(REG_CAP_CTRL),
        W(REG_CAP_CTRL, 0),
        W(REG_CAP_LENGTH, 132),
        W(REG_CAP_ADDR, 0x20000480),
        W(REG_CAP_COUNT, 3),
        W(REG_CH_MASK, 0x5),
        W(REG_TIME48, 0), W(REG_TIME48, 1), R(REG_TIME48), W(REG_TIME48, 3), R(REG_TIME48),
        W(REG_TIME48, 5), R(REG_TIME48),
        W(REG_CAP_CTRL, 3),
        R(REG_CAP_CTRL), R(REG_CAP_CTRL), R(REG_CAP_CTRL),  // two polls running, one ended
        R(REG_CAP_CTRL),                                    // the error-bit test
    };
    EXPECT_EQ(board.ops(), expected);

    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(info.mask, 0x5u);
    EXPECT_EQ(info.chnum, 2);
    EXPECT_EQ(info.length, 130);
    EXPECT_EQ(info.evnum, 0);
    EXPECT_EQ(info.count, 3);
    EXPECT_EQ(info.mode, 0);
    EXPECT_DOUBLE_EQ(info.sampling_mhz, 25.0);
    EXPECT_EQ(info.clock_mhz, 100);
    EXPECT_EQ(info.divider, 4);
    EXPECT_EQ(info.bits, 12);
    EXPECT_EQ(info.gps_time, 1234567);
    EXPECT_EQ(info.gps_10ns, 4321);
    EXPECT_EQ(info.gps_maxcount, 99999999);
    // The part read after selector 1 is the lowest 16 bits and the one after selector 5 the
    // highest.
    EXPECT_EQ(info.time48, 0x9ABC56781234ull);
    // The lower bound catches a start time left at zero or taken from a small tick counter.
    EXPECT_GT(info.start_time, 1500000000);
    EXPECT_GE(info.end_time, info.start_time);
    EXPECT_EQ(info.ev_pos, 0);
    EXPECT_EQ(info.mem_base, 0u);
}

// At 18 bits the length is doubled before rounding: 1001 becomes 2002, then 2004. The mask is cut
// to 8 channels per chip; five chips make 40 channels, more than 32 bits can hold, and then the
// mask passes whole. Modes 1 and 3 start with 1 and 19, the other modes listed with 3, and counts
// below 1 are programmed as 1.
TEST_F(Capture, LengthMaskCountAndStartValueAsProgrammed) {
    struct Case {
        const char *name;
        std::uint32_t adc_config;
        unsigned mask;
        int length, mode, count;
        std::uint32_t cap_length, ch_mask;
        int chnum;
        std::uint32_t start, cap_count;
        int bits;
    };
    const Case cases[] = {
        {"rounded_up", 0x01000100, 0xFF, 1001, 0, 1, 1004, 0xFF, 8, 3, 1, 12},
        {"multiple_of_4", 0x01000100, 0xFF, 1000, 0, 1, 1000, 0xFF, 8, 3, 1, 12},
        {"18bit_doubled_rounded", 0x19000100, 0xFF, 1001, 0, 1, 2004, 0xFF, 8, 3, 1, 18},
        {"18bit_doubled", 0x19000100, 0xFF, 1000, 0, 1, 2000, 0xFF, 8, 3, 1, 18},
        {"14bit", 0x09000100, 0x1, 7, 0, 1, 8, 0x1, 1, 3, 1, 14},
        {"16bit", 0x11000100, 0x1, 4, 0, 1, 4, 0x1, 1, 3, 1, 16},
        {"mask_16_channels", 0x02000100, 0x3FFFF, 128, 0, 1, 128, 0xFFFF, 16, 3, 1, 12},
        {"no_chip", 0x00000100, 0xFFFF, 128, 0, 1, 128, 0, 0, 3, 1, 12},
        {"32_or_more_channels", 0x05000100, 0xFFFFFFFF, 128, 0, 1, 128, 0xFFFFFFFF, 32, 3, 1, 12},
        {"mode1", 0x01000100, 0x1, 128, 1, 1, 128, 0x1, 1, 1, 1, 12},
        {"mode3", 0x01000100, 0x1, 128, 3, 1, 128, 0x1, 1, 19, 1, 12},
        {"mode2_like_0", 0x01000100, 0x1, 128, 2, 1, 128, 0x1, 1, 3, 1, 12},
        {"mode4_like_0", 0x01000100, 0x1, 128, 4, 1, 128, 0x1, 1, 3, 1, 12},
        {"mode5_like_0", 0x01000100, 0x1, 128, 5, 1, 128, 0x1, 1, 3, 1, 12},
        {"count_0_is_1", 0x01000100, 0x1, 128, 0, 0, 128, 0x1, 1, 3, 1, 12},
        {"count_negative_is_1", 0x01000100, 0x1, 128, 0, -5, 128, 0x1, 1, 3, 1, 12},
        {"count_kept", 0x01000100, 0x1, 128, 0, 500, 128, 0x1, 1, 3, 500, 12},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture was opened with another word, so the expected values come out only if each
        // run reads the configuration again.
        board.set(REG_ADC_CONFIG, c.adc_config);
        board.clear_ops();
        capture_info info = hvx_capture_execute(c.mask, c.length, c.mode, c.count);
        EXPECT_EQ(info.status, RUN_OK);
        EXPECT_EQ(written(REG_CAP_LENGTH), c.cap_length);
        EXPECT_EQ(written(REG_CH_MASK), c.ch_mask);
        EXPECT_EQ(written(REG_CAP_COUNT), c.cap_count);
        EXPECT_EQ(ops_after_start().size(), 2u);  // one poll, the error-bit test
        Ops ops = board.ops();
        // Stops before ops.size() - 3 could wrap around on a short log.
        ASSERT_GE(ops.size(), 3u);
        // polls_while_running is 0 here, so one poll and the error-bit test follow the start
        // write, which makes it third from the end.
        EXPECT_EQ(ops[ops.size() - 3], W(REG_CAP_CTRL, c.start));
        EXPECT_EQ(info.mask, c.ch_mask);
        EXPECT_EQ(info.chnum, c.chnum);
        EXPECT_EQ(info.length, c.length);
        EXPECT_EQ(info.count, int(c.cap_count));
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.bits, c.bits);
    }
}

// The run ends by itself, and the extra control read after the last poll finds bit 3 set, which
// turns the result into an error.
TEST_F(Capture, ErrorBitAtTheEndPrintsErr1) {
    open();
    end_bits = 0x8;
    polls_while_running = 1;
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x1, 128, 0, 1);
    EXPECT_EQ(hvx::core::console_capture_end(), "err1\n");
    EXPECT_EQ(info.status, RUN_ERROR);
}

TEST_F(Capture, RunInProgressIsRefusedWithoutWriting) {
    open();
    // Bit 0 marks a run the library did not start. The fixture's running flag stays false, so the
    // read hook returns this value unchanged.
    board.set(REG_CAP_CTRL, 0x3);
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x3, 100, 0, 2);
    EXPECT_EQ(hvx::core::console_capture_end(), "");
    EXPECT_EQ(board.ops(), (Ops{R(REG_ADC_CONFIG), R(REG_GPS_TIME), R(REG_GPS_10NS),
                                R(REG_GPS_MAXCOUNT), R(REG_CAP_CTRL)}));
    EXPECT_EQ(info.status, RUN_BUSY);
    EXPECT_EQ(info.mask, 0x3u);
    EXPECT_EQ(info.chnum, 2);
    EXPECT_EQ(info.length, 100);
    EXPECT_EQ(info.count, 2);
    EXPECT_EQ(info.gps_time, 1234567);
    // The refusal comes after the request and the GPS values are recorded but before these fields
    // are filled, so they stay zero.
    EXPECT_EQ(info.bits, 0);
    EXPECT_EQ(info.start_time, 0);
    EXPECT_EQ(info.end_time, 0);
    EXPECT_EQ(info.time48, 0u);
}

// The elapsed time is already above a negative limit at the first poll. The run then stops the
// board and returns without the error-bit test, so the log ends with the write of 3 with bit 0
// cleared.
TEST_F(Capture, NegativeTimeoutStopsAtTheFirstPoll) {
    open();
    never_ends = true;
    EXPECT_EQ(hvx_capture_timeout(-5), -5);
    EXPECT_EQ(hvx_capture_get_timeout(), -5);
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x1, 128, 0, 1);
    EXPECT_EQ(hvx::core::console_capture_end(), "");
    EXPECT_EQ(info.status, RUN_TIMEOUT);
    EXPECT_GT(info.end_time, 0);
    // One poll, then capture_stop: read, clear bit 0, write back.
    EXPECT_EQ(ops_after_start(), (Ops{R(REG_CAP_CTRL), R(REG_CAP_CTRL), W(REG_CAP_CTRL, 0x2)}));
}

TEST_F(Capture, TimeoutCountsFromTheStartOfTheRun) {
    open();
    // The timeout is the sole way out of this run; if it failed to fire, the test would hang
    // instead of failing.
    never_ends = true;
    hvx_capture_timeout(30);
    capture_info info = hvx_capture_execute(0x1, 128, 0, 1);
    EXPECT_EQ(info.status, RUN_TIMEOUT);
    EXPECT_EQ(hvx_capture_get_timeout(), 30);  // kept for later runs
}

// Mode 1 starts with the value 1, so the stop writes 0. The poll after it sees a board that has
// ended, yet the status is RUN_ABORTED, so the abort flag takes priority over a normal end. No
// error-bit test follows.
TEST_F(CaptureCallbacks, AbortFromTheProcessCallback) {
    open();
    never_ends = true;
    abort_at_call = 3;
    hvx_regist_process_thread(process_callback);
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x1, 128, 1, 1);
    EXPECT_EQ(hvx::core::console_capture_end(), "");
    EXPECT_EQ(info.status, RUN_ABORTED);
    EXPECT_EQ(process_calls, 3);
    EXPECT_GT(info.end_time, 0);
    // Three polls with a callback each; the third one's abort stops the board;
    // the next poll sees the flag and ends the run.
    EXPECT_EQ(ops_after_start(), (Ops{R(REG_CAP_CTRL), R(REG_CAP_CTRL), R(REG_CAP_CTRL),
                                      R(REG_CAP_CTRL), W(REG_CAP_CTRL, 0x0), R(REG_CAP_CTRL)}));
}

// A run clears an abort requested before it started. The callback count of 2 also shows that the
// poll which finds the run ended makes no callback.
TEST_F(CaptureCallbacks, AbortBeforeTheRunHasNoEffectOnIt) {
    open();
    polls_while_running = 2;
    hvx_capture_abort();
    hvx_regist_process_thread(process_callback);
    capture_info info = hvx_capture_execute(0x1, 128, 0, 1);
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(process_calls, 2);
}

// Unlike an abort, an interrupt still goes through the error-bit test, so the status depends on
// what the stopped board shows. The write hook adds end_bits on the stop: 0x2 becomes 0xA in the
// second case and gives err1.
TEST_F(CaptureCallbacks, InterruptEndsTheRunThroughTheNormalEnd) {
    struct Case {
        std::uint32_t end_bits;
        int status;
        const char *output;
    };
    const Case cases[] = {{0, RUN_OK, "#CTRL+C pushed abort\n"},
                          {0x8, RUN_ERROR, "#CTRL+C pushed abort\nerr1\n"}};
    open();
    hvx_regist_process_thread(process_callback);
    never_ends = true;
    for (const Case &c : cases) {
        process_calls = 0;
        interrupt_at_call = 2;
        end_bits = c.end_bits;
        board.clear_ops();
        hvx::core::console_capture_begin();
        capture_info info = hvx_capture_execute(0x1, 128, 0, 1);
        EXPECT_EQ(hvx::core::console_capture_end(), c.output);
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(process_calls, 2);
        // A flag left set would end the next case's run at its first poll.
        EXPECT_EQ(is_crtlc_pushed(), 0);  // the run consumed the flag
        // Third poll finds the flag: the abort's read and write, then the end test.
        EXPECT_EQ(ops_after_start(),
                  (Ops{R(REG_CAP_CTRL), R(REG_CAP_CTRL), R(REG_CAP_CTRL), R(REG_CAP_CTRL),
                       W(REG_CAP_CTRL, 0x2), R(REG_CAP_CTRL)}));
    }
}

TEST_F(CaptureCallbacks, LostConnectionEndsTheRunAtOnce) {
    open();
    never_ends = true;
    hvx_disconnected_from_target(count_disconnect);
    // A safety net only: without the mend the run would poll for ever.
    abort_at_call = 1000;
    hvx_regist_process_thread(process_callback);
    int ctrl_reads = 0;
    board.intercept = [&](const Request &r) -> std::optional<Reply> {
        // The running test keeps the busy check before the start out of the count, so the third
        // poll is the one that is reset. Other requests return nullopt and are answered by the
        // board model.
        if (r.command == 1 && r.words.at(0) == REG_CAP_CTRL && running && ++ctrl_reads == 3)
            return Reply::rst();
        return std::nullopt;
    };
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0x1, 128, 0, 1);
    EXPECT_EQ(hvx::core::console_capture_end(), "!");  // the receive loop's marker only
    // A failed register read gives 0xFFFFFFFF, as test_connect.cpp expects, and its bit 0 looks
    // like a run in progress. The loss therefore has to be noticed apart from the control word. No
    // err1 is printed either.
    EXPECT_EQ(info.status, RUN_ERROR);
    EXPECT_GT(info.end_time, 0);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(process_calls, 2);  // the polls before the loss only
}

// Without an interface the registers read as 0, so the run bit is clear at the first poll and the
// error bit is clear too, giving RUN_OK. The abort returns 0 because its write did not succeed.
TEST(CaptureNoInterface, RunEndsAtTheFirstPollWithZeroBoardFields) {
    hvx::core::console_capture_begin();
    capture_info info = hvx_capture_execute(0xFF, 100, 0, 1);
    EXPECT_EQ(hvx::core::console_capture_end(), "");
    EXPECT_EQ(info.status, RUN_OK);
    EXPECT_EQ(info.mask, 0u);  // no chip: no channel
    EXPECT_EQ(info.gps_time, 0);
    EXPECT_EQ(info.time48, 0u);
    EXPECT_EQ(hvx_capture_abort(), 0);
}

// Bit 2 wins over bit 0, so 0x5 gives 2. The field from bit 8 up changes the result only when it
// equals 2, 3 or 4 as a whole: 0x501 decodes like 0x1, and 0xF04 like 0x4 although its bits
// include those of 2 and 3. With bits 0 and 2 clear, 0x200 and 0x300 still have states of their
// own, 7 and 6.
TEST_F(Capture, StatusDecodesTheControlWord) {
    open();
    struct Case {
        std::uint32_t ctrl;
        int state;
    };
    const Case cases[] = {
        {0x201, 5}, {0x204, 5}, {0x301, 4}, {0x401, 3}, {0x200, 7}, {0x300, 6},
        {0x400, 0}, {0x5, 2},   {0x4, 2},   {0x1, 1},   {0x0, 0},   {0x501, 1},
        {0x8, 0},   {0xF04, 2},
    };
    for (const Case &c : cases) {
        board.set(REG_CAP_CTRL, c.ctrl);
        EXPECT_EQ(hvx_capture_status(), c.state) << std::hex << c.ctrl;
    }
}

// Just bit 0 is cleared, 0x713 to 0x712, and the other bits are written back as read. It works
// without a run started by the library.
TEST_F(Capture, AbortStopsTheBoardAndReportsTheWrite) {
    open();
    board.set(REG_CAP_CTRL, 0x713);
    EXPECT_EQ(hvx_capture_abort(), 1);
    EXPECT_EQ(board.ops(), (Ops{R(REG_CAP_CTRL), W(REG_CAP_CTRL, 0x712)}));
}
