#pragma once

#include <cstdint>

#include "hvx.h"
#include "remote/framing.h"

namespace hvx::acquisition {

// Set when a run starts polling; cleared only by hvx_capture_abort.
extern int capture_running;
extern int capture_timeout_ms;

// Board address of the capture memory window's byte 0, and where runs start
// writing (window byte 1152, word 576).
inline constexpr std::uint32_t mem_base = 0x20000000u;
inline constexpr std::uint32_t capture_start_addr = 0x20000480u;
inline constexpr std::uint32_t capture_start_offset = 1152;
inline constexpr int ring_start_word = 576;
using remote::window_size;  // the capture memory window

// REG_CAP_CTRL bits: the run bit (reads 1 while a run is in progress), the
// error bit tested when a run ends, and the bit that makes the library stop
// an event run.
inline constexpr std::uint32_t ctrl_run_bit = 0x1;
inline constexpr std::uint32_t ctrl_error_bit = 0x8;
inline constexpr std::uint32_t ctrl_stop_bit = 0x10;

// The opening both kinds of run share: the record cleared to zero, the
// capture reload of the ADC settings, the mask cut to the existing channels,
// and mask, chnum, length and evnum (0) filled in.
capture_info open_run_record(std::uint32_t mask, int length);
// sampling_mhz, clock_mhz and divider from adc_settings, then the GPS time
// at the start of the run (gps_time, gps_10ns, gps_maxcount).
void take_clock_and_gps(capture_info &run);
// The busy test: another run is in progress while the board's run bit reads 1.
bool run_in_progress();

// Read REG_CAP_CTRL, clear bit 0, write it back; the write's result.
int capture_stop();
// hvx_capture_status's decoding of a REG_CAP_CTRL word: a state from 0 to 7.
int capture_state(std::uint32_t ctrl);
// Set bits among bits 0 .. min(hvx_adc_maxch(), 32) - 1.
int mask_bitcount(std::uint32_t mask);
// mask restricted to the channels that exist (all 32 bits with 32 or more).
std::uint32_t truncate_mask(std::uint32_t mask);
// True when the interface is remote and its connection is gone: a failed
// exchange has ended it (every later register read only reports 0xFFFFFFFF),
// or the peer closed it in the middle of a reply (the replies read since
// then, and those to come, are incomplete).
bool connection_lost();

// State of one event capture run's drains.
struct DrainState {
    int mesp = ring_start_word;                      // word position of the next event to hand over
    std::uint32_t prev_capture_addr = capture_start_addr;  // write address seen by the previous drain
    int evcount = 0;                                 // records examined
    // The writer has passed the ring end, but the walk stopped before it
    // could follow: the next drain walks as wrapped again.
    bool wrap_pending = false;
};

// What a walk may look at: window bytes [2 * mesp, 2 * mesp + a_len) and,
// when the writer has wrapped, window bytes [1152, 1152 + b_len) of the ring
// start. The two may lie anywhere in the caller's memory; when b follows a
// directly, a record split at the ring end is handed over in place.
struct RingBytes {
    const std::uint8_t *a = nullptr;
    std::uint32_t a_len = 0;
    const std::uint8_t *b = nullptr;
    std::uint32_t b_len = 0;
};

// Walks the records of bytes from st.mesp, hands each complete one to
// callback and advances st (mesp, evcount, wrap_pending). ring_end_off is the
// ring end as a window byte offset. 1, or 0 when it met a corrupted record.
int walk_records(DrainState &st, const RingBytes &bytes, bool wrapped, std::uint32_t ring_end_off,
                 hvx_event_callback callback, void *user);

// One drain of the event ring: reads the board's write address and ring end,
// reaches the new span (in place on a local window, one bulk read over the
// network) and walks it. 1, or 0 when it met a corrupted record.
int ring_drain(DrainState &st, hvx_event_callback callback, void *user);

// The next stored event of a finished run, as hvx_evcap_get_next returns it.
int next_stored_event(capture_info &run, capture_event &ev, void *data);

// Releases the drain's host copy of the ring (kept between drains of a run).
void release_drain_buffer();

// A remote drain fetches a new span longer than this in pieces of this size,
// one table read each, walking each before the next (4 MiB; tests lower it).
extern std::uint32_t drain_piece_bytes;

// hvx_capture_readout fetches a run's region in pieces of at most this many
// bytes, one memory read each (4 MiB; tests lower it).
extern std::uint32_t readout_piece_bytes;

void reset_state();

}  // namespace hvx::acquisition
