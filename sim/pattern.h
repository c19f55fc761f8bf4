/* The sample pattern hvx-sim stores in ADC test mode (REG_ADC_CONFIG bit 1),
 * so that a read-out can be checked sample by sample.
 *
 *   channel  channel number, from 1
 *   frame    frame index within the waveform run, from 0 (for event records:
 *            the event's ordinal within the run, from 0)
 *   sample   sample index within the frame (or the record's payload), from 0
 *   bits     resolution in bits: 12, 14, 16 or 18
 *
 * The value is a ramp along the frame whose offset depends on the channel and
 * the frame:  (sample + 97 * frame + 1009 * channel) mod 2^b,  with b = bits
 * for 12, 14 and 16 bits. Memory words are 16 bits wide: at 18 bits the
 * simulator stores the 16 most significant bits of each sample, and the
 * pattern is then defined on the stored word directly (b = 16). Any other
 * `bits` value is taken as 16.
 *
 * Usable from C and C++; it needs nothing but <stdint.h>. */
#ifndef HVX_SIM_PATTERN_H
#define HVX_SIM_PATTERN_H

#include <stdint.h>

static inline uint16_t hvx_sim_test_pattern(int channel, int frame, int sample, int bits) {
    uint32_t b = (bits == 12 || bits == 14) ? (uint32_t)bits : 16u;
    uint32_t mask = (1u << b) - 1u;
    uint32_t v = (uint32_t)sample + 97u * (uint32_t)frame + 1009u * (uint32_t)channel;
    return (uint16_t)(v & mask);
}

#endif
