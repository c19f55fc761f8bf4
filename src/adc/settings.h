#pragma once

namespace hvx::adc {

// General reload of adc_settings from REG_ADC_CONFIG.
void adc_load_settings();
// The reload of the capture runs: clock select 0 means clock0_mhz.
void adc_load_settings_capture();
// Largest sample code and bits per sample of a resolution code (4095/12 for unknown codes).
int full_scale(int resolution);
int bits_of(int resolution);

void reset_state();

}  // namespace hvx::adc
