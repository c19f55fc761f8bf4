// Per-channel trigger: type, level (raw and in volts), gcap flag, counters.
// Every per-channel register sits behind REG_CH_SELECT: each operation
// writes ch - 1 there first and never restores it.
#include <cmath>
#include <cstdint>

#include "adc/settings.h"
#include "hvx.h"

namespace {

constexpr std::uint32_t gcap_bit = 1u << 28;
constexpr std::uint32_t gcap_field = 0xF0000000u;  // bits 28-31 all count as the flag when read
constexpr int bad_channel = 9;

bool channel_ok(int ch) { return ch >= 1 && ch <= hvx_adc_maxch(); }

// ch - 1 without overflow for any int, as the unchecked gcap calls pass it.
void select_channel(int ch) { hvx_reg_write(REG_CH_SELECT, unsigned(ch) - 1u); }

// Full-scale code of the resolution as last reloaded.
int full_scale() { return hvx::adc::full_scale(adc_settings.resolution); }

int counter(int ch, int reg) {
    if (!channel_ok(ch)) {
        hvx_set_error(ERR_BAD_ARG);
        return bad_channel;
    }
    select_channel(ch);
    return int(hvx_reg_read(reg));
}

const char *const trig_names[8] = {"OFF", "UPPER", "LOWER", "CROSS",
                                   "DISCRI", "RISE", "FALL", "LINKAGE"};

}  // namespace

extern "C" {

HVX_API int hvx_trig_set(int ch, int type, int level) {
    if (!channel_ok(ch)) {
        hvx_set_error(ERR_BAD_ARG);
        return 0;
    }
    if (type < TRIG_OFF || type > TRIG_USER) return 0;
    const std::uint32_t lv = std::uint32_t(level);
    // Level bits 0-15 to word bits 0-15, level bits 16-17 to word bits 26-27;
    // the gcap flag and the unused bits go out as 0.
    const std::uint32_t word =
        (std::uint32_t(type) << 16) | (lv & 0xFFFFu) | (((lv >> 16) & 3u) << 26);
    select_channel(ch);
    hvx_reg_write(REG_TRIG, word);
    return 1;
}

HVX_API int hvx_trig_set_voltage(int ch, int type, double level) {
    const int f = full_scale();
    // Clamped in double before the conversion, so that no value (huge,
    // infinite or not a number) reaches an out-of-range integer conversion.
    const double x = (level + 0.5) * f;
    int code;
    if (!(x >= 0.0))
        code = 0;  // negative or not a number
    else if (x >= double(f))
        code = f;
    else
        code = int(x);  // truncation toward zero
    return hvx_trig_set(ch, type, code);
}

HVX_API int hvx_trig_gettype(int ch) {
    if (!channel_ok(ch)) {
        hvx_set_error(ERR_BAD_ARG);
        return bad_channel;
    }
    select_channel(ch);
    const unsigned field = (hvx_reg_read(REG_TRIG) >> 16) & 0xFu;
    return field <= 7 ? int(field) : TRIG_USER;
}

HVX_API int hvx_trig_getadcval(int ch) {
    if (!channel_ok(ch)) return 0;
    select_channel(ch);
    // The two halves of the level come from two separate reads.
    const std::uint32_t low = hvx_reg_read(REG_TRIG) & 0xFFFFu;
    const std::uint32_t high = (hvx_reg_read(REG_TRIG) >> 26) & 3u;
    return int(low | (high << 16));
}

HVX_API double hvx_trig_getvoltage(int ch) {
    const int f = full_scale();
    const int code = hvx_trig_getadcval(ch);
    return double(code) / f - 0.5;
}

HVX_API int hvx_trig_set_gcap(int ch, int flag) {
    select_channel(ch);
    std::uint32_t word = hvx_reg_read(REG_TRIG) & ~gcap_bit;
    if (flag) word |= gcap_bit;
    return hvx_reg_write(REG_TRIG, word);
}

HVX_API int hvx_trig_get_gcap(int ch) {
    select_channel(ch);
    return (hvx_reg_read(REG_TRIG) & gcap_field) ? 1 : 0;
}

HVX_API int hvx_trig_pedestal(int ch) { return counter(ch, REG_PEDESTAL); }
HVX_API int hvx_trig_rate(int ch) { return counter(ch, REG_RATE); }
HVX_API int hvx_trig_pulseheight(int ch) { return counter(ch, REG_PULSEHEIGHT); }

HVX_API const char *hvx_trig_tostr(int type) {
    if (type >= 0 && type <= 7) return trig_names[type];
    return "USER";
}

}  // extern "C"
