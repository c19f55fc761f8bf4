/*
 * hvx_layout.h - where a waveform run's frames lie in the capture memory.
 *
 * Header only, plain C (compiles as C and C++), no library call: the library's
 * read-out, the command-line tool and the simulator all take the layout from
 * here.
 *
 * A run stores its frames from window byte HVX_LAYOUT_DATA_START (board
 * address 0x20000480) in blocks of 256 bytes = 128 samples. With n enabled
 * channels and B = ceil(length / 128) blocks per channel per frame, block b
 * of frame j of the k-th enabled channel (ascending channel order, from 0)
 * lies at
 *
 *     HVX_LAYOUT_DATA_START + 256 * ((j * B + b) * n + k)
 *
 * Every resolution stores one 16-bit word per sample (18-bit samples as their
 * 16 most significant bits), so the resolution does not change the layout.
 * The last block of a frame holds length - 128 * (B - 1) samples; the rest of
 * it belongs to the run and is not data.
 */
#ifndef HVX_LAYOUT_H
#define HVX_LAYOUT_H

#include <stdint.h>

#define HVX_LAYOUT_DATA_START 1152u      /* window byte of a run's first block */
#define HVX_LAYOUT_BLOCK_BYTES 256u      /* one block: 128 samples of 16 bits */
#define HVX_LAYOUT_BLOCK_SAMPLES 128u
#define HVX_LAYOUT_WINDOW_BYTES 0x20000000u /* the capture memory window */

/* The arguments are 64-bit so that both the run record's int fields and the
 * board's unsigned 32-bit register values pass without loss. */

/* a * b, or UINT64_MAX when the product does not fit 64 bits. */
static inline uint64_t hvx_layout_mul(uint64_t a, uint64_t b) {
    return (a != 0u && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

/* Blocks per channel per frame, ceil(length / 128); 0 when length <= 0. */
static inline uint64_t hvx_layout_blocks(int64_t length) {
    return length > 0 ? ((uint64_t)length + 127u) / 128u : 0u;
}

/* Bytes of capture memory that a waveform run takes from
 * HVX_LAYOUT_DATA_START on: 256 * ceil(length / 128) * count * channels.
 * channels: the number of enabled channels (capture_info.chnum); count: the
 * frames (capture_info.count, or the programmed REG_CAP_COUNT); bits: the
 * sample resolution (12, 14, 16 or 18), which does not change the footprint
 * (see above). 0 when channels, length or count is not positive; UINT64_MAX
 * when the product does not fit 64 bits. */
static inline uint64_t hvx_layout_run_bytes(int64_t channels, int64_t length, int64_t count, int bits) {
    (void)bits;
    if (channels <= 0 || length <= 0 || count <= 0) return 0u;
    return hvx_layout_mul(hvx_layout_mul(hvx_layout_mul(hvx_layout_blocks(length), HVX_LAYOUT_BLOCK_BYTES),
                                         (uint64_t)channels),
                          (uint64_t)count);
}

/* Byte offset from HVX_LAYOUT_DATA_START of block `block` of frame `frame` of
 * the k-th of `channels` enabled channels, for frames of `length` samples;
 * for blocks inside a run whose hvx_layout_run_bytes fits the window. */
static inline uint64_t hvx_layout_block_offset(int64_t channels, int64_t length, uint64_t frame,
                                               uint64_t block, int64_t k) {
    const uint64_t slot = frame * hvx_layout_blocks(length) + block;
    return HVX_LAYOUT_BLOCK_BYTES * (slot * (uint64_t)channels + (uint64_t)k);
}

/* Frames a run has stored completely, from the write address the board
 * reports in REG_CAP_ADDR (18) after the run has ended or been stopped: the
 * whole frames between board address 0x20000480 and that address, at most
 * count. 0 for a run without data and for an address outside the window,
 * such as the 0xFFFFFFFF of a failed register read. */
static inline int64_t hvx_layout_frames_stored(uint32_t write_addr, int64_t channels, int64_t length,
                                               int64_t count) {
    const uint64_t frame_bytes = hvx_layout_run_bytes(channels, length, 1, 0);
    const uint32_t start = 0x20000000u + HVX_LAYOUT_DATA_START;
    uint64_t frames;
    if (frame_bytes == 0u || count <= 0 || write_addr < start) return 0;
    if (write_addr > 0x20000000u + HVX_LAYOUT_WINDOW_BYTES) return 0;
    frames = (uint64_t)(write_addr - start) / frame_bytes;
    return frames < (uint64_t)count ? (int64_t)frames : count;
}

#endif /* HVX_LAYOUT_H */
