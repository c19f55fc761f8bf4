// Board-wide trigger settings: external trigger inputs and the OR trigger in
// REG_EXTTRIG, the trigger window in REG_TRIG_WINDOW. Every setter is a
// read-modify-write that changes only its own field.
#include <cstdint>

#include "hvx.h"

namespace {

constexpr std::uint32_t ortrig_bit = 1u << 31;
constexpr std::uint32_t pretrig_mask = 0x0000FFFFu;
constexpr std::uint32_t posttrig_mask = 0x3FFF0000u;
constexpr std::uint32_t fixed_bit = 1u << 30;

// The two bits of an input hold mode 3 as 1, mode 1 as 2, mode 2 as 3.
constexpr std::uint32_t field_of_mode[4] = {0, 2, 3, 1};
constexpr int mode_of_field[4] = {EXTTRIG_OFF, EXTTRIG_HIGH, EXTTRIG_RISE, EXTTRIG_FALL};

const char *const exttrig_names[4] = {"OFF", "RISE", "FALL", "HIGH"};

bool input_ok(int input) { return input >= 1 && input <= 4; }
int input_shift(int input) { return 2 * input - 2; }

}  // namespace

extern "C" {

HVX_API int hvx_exttrig_set(int input, int mode) {
    if (!input_ok(input)) {
        hvx_set_error(ERR_BAD_ARG);
        return 0;
    }
    if (mode < EXTTRIG_OFF || mode > EXTTRIG_HIGH) return 0;
    const int shift = input_shift(input);
    std::uint32_t word = hvx_reg_read(REG_EXTTRIG);
    word = (word & ~(3u << shift)) | (field_of_mode[mode] << shift);
    hvx_reg_write(REG_EXTTRIG, word);
    return 1;  // the write's result is not looked at
}

HVX_API int hvx_exttrig_get(int input) {
    if (!input_ok(input)) {
        hvx_set_error(ERR_BAD_ARG);
        return 0;
    }
    const std::uint32_t field = (hvx_reg_read(REG_EXTTRIG) >> input_shift(input)) & 3u;
    return mode_of_field[field];
}

HVX_API const char *hvx_exttrig_tostr(int mode) {
    if (mode >= EXTTRIG_OFF && mode <= EXTTRIG_HIGH) return exttrig_names[mode];
    return "Unknown";
}

HVX_API int hvx_trig_ortrig(int flag) {
    std::uint32_t word = hvx_reg_read(REG_EXTTRIG) & ~ortrig_bit;
    if (flag) word |= ortrig_bit;
    return hvx_reg_write(REG_EXTTRIG, word);
}

HVX_API int hvx_trig_is_ortrig(void) { return (hvx_reg_read(REG_EXTTRIG) & ortrig_bit) ? 1 : 0; }

HVX_API int hvx_pretrig_set(int length) {
    const std::uint32_t word = hvx_reg_read(REG_TRIG_WINDOW);
    hvx_reg_write(REG_TRIG_WINDOW, (word & ~pretrig_mask) | (std::uint32_t(length) & pretrig_mask));
    return 1;
}

HVX_API int hvx_pretrig_get(void) { return int(hvx_reg_read(REG_TRIG_WINDOW) & pretrig_mask); }

HVX_API int hvx_pretrig_max(void) {
    // Probe with an all-ones pre-trigger length, read back what the board
    // kept, then put the original word back.
    const std::uint32_t saved = hvx_reg_read(REG_TRIG_WINDOW);
    hvx_reg_write(REG_TRIG_WINDOW, saved | pretrig_mask);
    const std::uint32_t kept = hvx_reg_read(REG_TRIG_WINDOW) & pretrig_mask;
    hvx_reg_write(REG_TRIG_WINDOW, saved);
    return int(kept);
}

HVX_API int hvx_posttrig_set(int length) {
    const std::uint32_t word = hvx_reg_read(REG_TRIG_WINDOW);
    hvx_reg_write(REG_TRIG_WINDOW,
                  (word & 0xC000FFFFu) | ((std::uint32_t(length) & 0x3FFFu) << 16));
    return 1;
}

HVX_API int hvx_posttrig_get(void) { return int((hvx_reg_read(REG_TRIG_WINDOW) & posttrig_mask) >> 16); }

HVX_API int hvx_posttrig_fixed(int flag) {
    // Bits 0-29 are kept, bit 30 takes bit 0 of the flag, bit 31 goes out as 0.
    const std::uint32_t word = hvx_reg_read(REG_TRIG_WINDOW) & 0x3FFFFFFFu;
    return hvx_reg_write(REG_TRIG_WINDOW, word | ((std::uint32_t(flag) & 1u) << 30));
}

HVX_API int hvx_posttrig_is_fixed(void) { return (hvx_reg_read(REG_TRIG_WINDOW) & fixed_bit) ? 1 : 0; }

}  // extern "C"
