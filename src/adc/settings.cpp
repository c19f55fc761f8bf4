// The adc_settings record: a cache of REG_ADC_CONFIG, reloaded by every
// operation that depends on it and written back only by the test-mode switch.
#include "adc/settings.h"
#include "core/state.h"

#include <cstdint>

#include "hvx.h"

namespace {

constexpr adc_settings_t initial_settings = {
    1,      // adcnum
    100,    // clock_mhz
    1,      // divider
    1,      // bit12_low
    0,      // testmode
    0,      // upper_bits
    0.0,    // sampling_mhz: 0 until the first reload
    0,      // resolution
    {0, 0, 0, 0, 0, 0, 0, 0},  // chip_type
    {0, 0, 0, 0, 0, 0, 0, 0},  // chip_mhz
    0,      // reserved
    80,     // clock0_mhz
};

// The fields both reloads share, decoded from the word w; clock select 0
// stands for clock0.
void decode(std::uint32_t w, int clock0) {
    adc_settings_t &a = adc_settings;
    static const int clock_of_select[4] = {0, 100, 125, 100};
    int select = static_cast<int>((w >> 8) & 3u);
    a.clock_mhz = select == 0 ? clock0 : clock_of_select[select];
    a.upper_bits = static_cast<int>(w >> 29);
    a.divider = static_cast<int>((w >> 16) & 0xFFu) + 1;
    a.testmode = (w & 0x2u) != 0 ? 1 : 0;
    a.sampling_mhz = static_cast<double>(a.clock_mhz) / static_cast<double>(a.divider);
}

}  // namespace

extern "C" {
HVX_API adc_settings_t adc_settings = initial_settings;
}

namespace hvx::adc {

void adc_load_settings() {
    std::uint32_t w = hvx_reg_read(REG_ADC_CONFIG);
    adc_settings.adcnum = static_cast<int>((w >> 24) & 7u);
    adc_settings.resolution = static_cast<int>((w >> 27) & 3u);
    decode(w, 80);
}

void adc_load_settings_capture() {
    std::uint32_t w = hvx_reg_read(REG_ADC_CONFIG);
    adc_settings.adcnum = static_cast<int>((w >> 24) & 7u);
    adc_settings.resolution = static_cast<int>((w >> 27) & 3u);
    adc_settings.clock0_mhz = adc_settings.resolution == 3 ? 5 : 80;
    decode(w, adc_settings.clock0_mhz);
}

int full_scale(int resolution) {
    switch (resolution) {
    case 1: return 16383;
    case 2: return 65535;
    case 3: return 262143;
    default: return 4095;
    }
}

int bits_of(int resolution) {
    switch (resolution) {
    case 1: return 14;
    case 2: return 16;
    case 3: return 18;
    default: return 12;
    }
}

void reset_state() { adc_settings = initial_settings; }
const bool reset_registered = core::register_reset_hook(reset_state);

}  // namespace hvx::adc

extern "C" {

HVX_API int hvx_adc_getfreq(void) {
    hvx::adc::adc_load_settings();
    return adc_settings.clock_mhz / adc_settings.divider;
}

HVX_API int hvx_adc_maxch(void) { return adc_settings.adcnum * 8; }

HVX_API int hvx_adc_is_testmode(void) {
    hvx::adc::adc_load_settings();
    return adc_settings.testmode;
}

// Rewrites REG_ADC_CONFIG from freshly loaded values with the new test-mode bit.
HVX_API int hvx_adc_testmode(int enable, int) {
    hvx::adc::adc_load_settings();
    adc_settings_t &a = adc_settings;
    a.testmode = enable != 0 ? 1 : 0;
    std::uint32_t w = static_cast<std::uint32_t>(a.adcnum) << 24;
    if (a.upper_bits != 0) w |= 0x20000000u;
    if (a.clock_mhz == 100) w |= 0x100u;
    if (a.clock_mhz == 125) w |= 0x200u;
    w |= static_cast<std::uint32_t>(a.divider - 1) << 16;
    if (a.bit12_low == 0) w |= 0x1000u;
    w |= static_cast<std::uint32_t>(a.testmode) << 1;
    return hvx_reg_write(REG_ADC_CONFIG, w);
}

HVX_API double hvx_point2us(int points) {
    if (adc_settings.sampling_mhz == 0.0) return -1.0;
    return points / adc_settings.sampling_mhz;
}

HVX_API int hvx_us2point(double us) { return static_cast<int>(us * adc_settings.sampling_mhz); }

}  // extern "C"
