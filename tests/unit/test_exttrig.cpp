// External trigger inputs, the OR trigger and the trigger window: each
// setter a read-modify-write of its own field, the mode/field mapping, the
// pre-trigger probe that restores the word, refusals and failed accesses.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "board_model.h"
#include "hvx.h"
#include "library_fixture.h"
#include "scripted_peer.h"

using namespace hvx::test;

namespace {

// Checks the external trigger, OR trigger and trigger window calls against a board model that logs
// register accesses. Many tests preload a word with board.set, which leaves no entry in the log,
// make a library call, and compare the stored word or the exact sequence of reads and writes. The
// failure tests run either with no interface open or with a peer that resets the connection.
class ExtTrig : public OpenPeer {
protected:
    BoardModel board;

    void SetUp() override {
        start(board.handler());
        // Opening reads a register of its own, which would otherwise stand at the head of every
        // sequence compared below.
        board.clear_ops();
    }
    void lose_connection() {
        // Each later request is answered with a reset in place of the model's reply, so the
        // connection breaks at the next register access, not inside this call.
        board.intercept = [](const Request &) { return std::optional<Reply>(Reply::rst()); };
    }
};

using Ops = std::vector<RegOp>;

}  // namespace

// ---- external inputs and OR trigger -------------------------------------------

TEST_F(ExtTrig, ModesMapToTheirFieldValuesPerInput) {
    EXPECT_EQ(hvx_exttrig_set(1, EXTTRIG_RISE), 1);
    EXPECT_EQ(board.ops(), (Ops{R(REG_EXTTRIG), W(REG_EXTTRIG, 0x02)}));
    EXPECT_EQ(hvx_exttrig_set(2, EXTTRIG_FALL), 1);
    EXPECT_EQ(hvx_exttrig_set(3, EXTTRIG_HIGH), 1);
    EXPECT_EQ(hvx_exttrig_set(4, EXTTRIG_OFF), 1);
    // Each input owns two bits, input 1 the lowest: RISE is 2, FALL is 3 shifted by 2 (0x0C), HIGH
    // is 1 shifted by 4 (0x10). Together they give 0x1E, and OFF adds nothing.
    EXPECT_EQ(board.get(REG_EXTTRIG), 0x1Eu);
    EXPECT_EQ(hvx_trig_ortrig(1), 1);
    EXPECT_EQ(board.get(REG_EXTTRIG), 0x8000001Eu);
    EXPECT_EQ(hvx_exttrig_get(1), EXTTRIG_RISE);
    EXPECT_EQ(hvx_exttrig_get(2), EXTTRIG_FALL);
    EXPECT_EQ(hvx_exttrig_get(3), EXTTRIG_HIGH);
    EXPECT_EQ(hvx_exttrig_get(4), EXTTRIG_OFF);
    EXPECT_EQ(hvx_trig_is_ortrig(), 1);
}

TEST_F(ExtTrig, SettersChangeOnlyTheirOwnBits) {
    // Starting from set bits shows what a setter clears. OFF for input 3 clears bits 4 and 5, so
    // the low byte goes from 0xFF to 0xCF; HIGH for input 4 then leaves 01 in bits 6 and 7, giving
    // 0x4F.
    board.set(REG_EXTTRIG, 0x7FFFFFFF);
    EXPECT_EQ(hvx_exttrig_set(3, EXTTRIG_OFF), 1);
    EXPECT_EQ(board.get(REG_EXTTRIG), 0x7FFFFFCFu);
    EXPECT_EQ(hvx_exttrig_set(4, EXTTRIG_HIGH), 1);
    EXPECT_EQ(board.get(REG_EXTTRIG), 0x7FFFFF4Fu);
    EXPECT_EQ(hvx_trig_ortrig(2), 1);  // any non-zero flag sets bit 31
    EXPECT_EQ(board.get(REG_EXTTRIG), 0xFFFFFF4Fu);
    EXPECT_EQ(hvx_trig_ortrig(0), 1);
    EXPECT_EQ(board.get(REG_EXTTRIG), 0x7FFFFF4Fu);
    EXPECT_EQ(hvx_trig_is_ortrig(), 0);
}

TEST_F(ExtTrig, GetMapsEveryFieldValueBack) {
    // Indexed by field value, whose order is not that of the mode numbers: field 1 is HIGH, while
    // mode 1 is named RISE. A getter that returned the raw field would fail here.
    const int mode_of_field[4] = {EXTTRIG_OFF, EXTTRIG_HIGH, EXTTRIG_RISE, EXTTRIG_FALL};
    for (int input = 1; input <= 4; ++input)
        for (std::uint32_t field = 0; field < 4; ++field) {
            // The other inputs hold the complementary field, so a wrong shift shows.
            std::uint32_t word = 0xFFFFFF00u;
            // For input 2 and field 1 the others hold 2, so the low byte is 0x02 + 0x04 + 0x20 +
            // 0x80 = 0xA6, under upper bits that are all ones.
            for (int j = 1; j <= 4; ++j)
                word |= (j == input ? field : field ^ 3u) << (2 * j - 2);
            board.set(REG_EXTTRIG, word);
            EXPECT_EQ(hvx_exttrig_get(input), mode_of_field[field])
                << "input " << input << " field " << field;
        }
}

TEST_F(ExtTrig, BadInputsSetTheErrorBadModesDoNot) {
    for (int input : {0, 5, -1}) {
        // 123 is a marker: it shows whether the call replaced the stored error or left it alone.
        hvx_set_error(123);
        EXPECT_EQ(hvx_exttrig_set(input, EXTTRIG_RISE), 0) << input;
        EXPECT_EQ(hvx_get_error(), ERR_BAD_ARG) << input;
        hvx_set_error(123);
        EXPECT_EQ(hvx_exttrig_set(input, 9), 0) << input;  // the input is checked first
        EXPECT_EQ(hvx_get_error(), ERR_BAD_ARG) << input;
        hvx_set_error(123);
        // Mode 0 is also OFF, so the return value alone does not reveal the refusal; the stored
        // error does.
        EXPECT_EQ(hvx_exttrig_get(input), 0) << input;
        EXPECT_EQ(hvx_get_error(), ERR_BAD_ARG) << input;
    }
    for (int mode : {4, -1}) {
        hvx_set_error(123);
        EXPECT_EQ(hvx_exttrig_set(1, mode), 0) << mode;
        EXPECT_EQ(hvx_get_error(), 123) << mode;
    }
    // Refusals come before any register access, so not even the read half of the read-modify-write
    // is sent.
    EXPECT_TRUE(board.ops().empty());
}

TEST(ExtTrigNames, ModeNames) {
    EXPECT_STREQ(hvx_exttrig_tostr(0), "OFF");
    EXPECT_STREQ(hvx_exttrig_tostr(1), "RISE");
    EXPECT_STREQ(hvx_exttrig_tostr(2), "FALL");
    EXPECT_STREQ(hvx_exttrig_tostr(3), "HIGH");
    EXPECT_STREQ(hvx_exttrig_tostr(4), "Unknown");
    EXPECT_STREQ(hvx_exttrig_tostr(-1), "Unknown");
}

// ---- trigger window --------------------------------------------------------------

TEST_F(ExtTrig, WindowFieldsComposeTheWord) {
    EXPECT_EQ(hvx_pretrig_set(1000), 1);
    EXPECT_EQ(hvx_posttrig_set(3000), 1);
    EXPECT_EQ(hvx_posttrig_fixed(1), 1);
    // 1000 is 0x3E8 in the low 16 bits, 3000 is 0xBB8 from bit 16 up, and the fixed flag is bit
    // 30.
    EXPECT_EQ(board.get(REG_TRIG_WINDOW), 0x4BB803E8u);
    EXPECT_EQ(board.ops(), (Ops{R(REG_TRIG_WINDOW), W(REG_TRIG_WINDOW, 0x000003E8),
                                R(REG_TRIG_WINDOW), W(REG_TRIG_WINDOW, 0x0BB803E8),
                                R(REG_TRIG_WINDOW), W(REG_TRIG_WINDOW, 0x4BB803E8)}));
    EXPECT_EQ(hvx_pretrig_get(), 1000);
    EXPECT_EQ(hvx_posttrig_get(), 3000);
    EXPECT_EQ(hvx_posttrig_is_fixed(), 1);
}

TEST_F(ExtTrig, LengthsAreCutToTheirFieldWidths) {
    hvx_pretrig_set(0x12345);
    EXPECT_EQ(board.get(REG_TRIG_WINDOW), 0x2345u);
    // The post-trigger field is 14 bits wide, so 0x4000 loses its only set bit and becomes 0; it
    // is not clamped to 16383.
    hvx_posttrig_set(0x4000);
    EXPECT_EQ(hvx_posttrig_get(), 0);
    hvx_posttrig_set(0x4001);
    EXPECT_EQ(hvx_posttrig_get(), 1);
    // Only the low 16 bits of -1 are kept, and the post-trigger length of 1 from the call before
    // stays above them.
    hvx_pretrig_set(-1);
    EXPECT_EQ(board.get(REG_TRIG_WINDOW), 0x0001FFFFu);
}

TEST_F(ExtTrig, SettersKeepTheOtherBitsAndFixedClearsBit31) {
    struct Case {
        const char *name;
        int (*call)();
        std::uint32_t written;
    };
    // The fixed setter clears bits 30 and 31, then puts only the lowest bit of its flag in bit 30.
    // A flag of 2 therefore counts as off, unlike in hvx_trig_ortrig. The length setters keep both
    // top bits.
    const Case cases[] = {
        {"fixed(0)", [] { return hvx_posttrig_fixed(0); }, 0x3FFFFFFF},
        {"fixed(1)", [] { return hvx_posttrig_fixed(1); }, 0x7FFFFFFF},
        {"fixed(2)", [] { return hvx_posttrig_fixed(2); }, 0x3FFFFFFF},
        {"posttrig_set(0)", [] { return hvx_posttrig_set(0); }, 0xC000FFFF},
        {"posttrig_set(5)", [] { return hvx_posttrig_set(5); }, 0xC005FFFF},
        {"pretrig_set(0)", [] { return hvx_pretrig_set(0); }, 0xFFFF0000},
    };
    for (const Case &c : cases) {
        board.set(REG_TRIG_WINDOW, 0xFFFFFFFF);
        board.clear_ops();
        EXPECT_EQ(c.call(), 1) << c.name;
        EXPECT_EQ(board.ops(), (Ops{R(REG_TRIG_WINDOW), W(REG_TRIG_WINDOW, c.written)})) << c.name;
    }
}

TEST_F(ExtTrig, PretrigMaxProbesAndRestoresTheWord) {
    // A board that keeps only 12 bits of the pre-trigger length.
    board.on_write = [&](int index, std::uint32_t v) {
        // The log keeps the value as sent, while a later read sees bits 12 to 15 cleared, so a
        // probe of 0xFFFF reads back as 0x0FFF.
        if (index == REG_TRIG_WINDOW) board.set(index, v & 0xFFFF0FFFu);
    };
    board.set(REG_TRIG_WINDOW, 0x40C80064);
    EXPECT_EQ(hvx_pretrig_max(), 0x0FFF);
    // The first read saves the word, the probe fills only the low 16 bits, the second read shows
    // which of them stuck, and the last write puts the saved word back.
    EXPECT_EQ(board.ops(), (Ops{R(REG_TRIG_WINDOW), W(REG_TRIG_WINDOW, 0x40C8FFFF),
                                R(REG_TRIG_WINDOW), W(REG_TRIG_WINDOW, 0x40C80064)}));
    EXPECT_EQ(board.get(REG_TRIG_WINDOW), 0x40C80064u);

    board.on_write = nullptr;
    board.set(REG_TRIG_WINDOW, 0x80000000);
    EXPECT_EQ(hvx_pretrig_max(), 65535);
    EXPECT_EQ(board.get(REG_TRIG_WINDOW), 0x80000000u);
}

// ---- failures ----------------------------------------------------------------------

TEST(ExtTrigNoInterface, GettersGiveZeroAndOnlyWriteResultsFail) {
    // A result of 1 from this setter, or from the two length setters, does not prove that anything
    // was written; the OR trigger and fixed setters do report the failed access.
    EXPECT_EQ(hvx_exttrig_set(1, EXTTRIG_RISE), 1);
    EXPECT_EQ(hvx_exttrig_get(1), 0);
    EXPECT_EQ(hvx_trig_ortrig(1), 0);
    EXPECT_EQ(hvx_trig_is_ortrig(), 0);
    EXPECT_EQ(hvx_pretrig_set(10), 1);
    EXPECT_EQ(hvx_posttrig_set(10), 1);
    EXPECT_EQ(hvx_posttrig_fixed(1), 0);
    EXPECT_EQ(hvx_pretrig_get(), 0);
    EXPECT_EQ(hvx_posttrig_get(), 0);
    EXPECT_EQ(hvx_posttrig_is_fixed(), 0);
    EXPECT_EQ(hvx_pretrig_max(), 0);
}

TEST_F(ExtTrig, AfterTheConnectionIsLostTheAllOnesWordFlowsThroughTheFields) {
    lose_connection();
    EXPECT_EQ(hvx_exttrig_set(1, EXTTRIG_RISE), 1);
    EXPECT_EQ(hvx_trig_ortrig(1), 0);
    EXPECT_EQ(hvx_posttrig_fixed(1), 0);
    EXPECT_EQ(hvx_pretrig_set(1), 1);
    // A failed read yields 0xFFFFFFFF, which the getters slice like a real word: two bits give 3,
    // sixteen give 65535 and fourteen give 16383. Callers cannot tell these from valid settings by
    // the value.
    EXPECT_EQ(hvx_exttrig_get(1), EXTTRIG_FALL);  // field value 3
    EXPECT_EQ(hvx_trig_is_ortrig(), 1);
    EXPECT_EQ(hvx_pretrig_get(), 65535);
    EXPECT_EQ(hvx_posttrig_get(), 16383);
    EXPECT_EQ(hvx_posttrig_is_fixed(), 1);
    EXPECT_EQ(hvx_pretrig_max(), 65535);
}
