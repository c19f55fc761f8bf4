#pragma once

#include <cstdint>

namespace hvx::acquisition {

// Set when a run starts polling; cleared only by hvx_capture_abort.
extern int capture_running;
extern int capture_timeout_ms;

// Read REG_CAP_CTRL, clear bit 0, write it back; the write's result.
int capture_stop();
// Set bits among bits 0 .. min(hvx_adc_maxch(), 32) - 1.
int mask_bitcount(std::uint32_t mask);

void reset_state();

}  // namespace hvx::acquisition
