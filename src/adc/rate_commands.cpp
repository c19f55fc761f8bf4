// The two ADC commands that the board server carries out: thin shims over
// the connection's members.
#include "core/state.h"
#include "hvx.h"

extern "C" {

// 1 once the 4-byte reply arrived; 0 when the exchange failed.
HVX_API int hvx_adc_freq(int mhz) { return hvx::core::connection().adc_freq(mhz); }

// 1 once the 4-byte reply arrived; 0 when the exchange failed.
HVX_API int hvx_adc_reset(void) { return hvx::core::connection().adc_reset(); }

}  // extern "C"
