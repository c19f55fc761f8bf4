// Waveform read-out: one channel's frames out of the interleaved 256-byte
// blocks of the capture memory, with one table read (one request, one reply
// straight into the caller's buffer), or block by block when that fails.
#include <cstdint>
#include <memory>
#include <new>

#include "acquisition/capture.h"
#include "hvx.h"

namespace {

using hvx::acquisition::capture_start_offset;
using hvx::acquisition::window_size;

constexpr std::int64_t max_len = 0x7FFFFFFF;

// Index of channel among the enabled channels: the set bits of mask below
// its own bit. A channel outside 1..32 counts every bit.
int channel_index(std::uint32_t mask, int channel) {
    int k = 0;
    for (int i = 0; i < 32 && i != channel - 1; ++i)
        if ((mask >> i) & 1u) ++k;
    return k;
}

// The block table of one read-out, frame by frame, block by block.
struct Geometry {
    std::int64_t n = 0;       // enabled channels
    std::int64_t k = 0;       // the channel's index among them
    std::int64_t blocks = 0;  // blocks per channel per frame
    std::int64_t length = 0;  // samples per frame
    std::int64_t count = 0;   // frames
};

// Window byte address and byte count of block b of frame j.
inline std::uint32_t block_addr(const Geometry &g, std::int64_t j, std::int64_t b) {
    return static_cast<std::uint32_t>(capture_start_offset + 256 * ((j * g.blocks + b) * g.n + g.k));
}
inline std::int32_t block_size(const Geometry &g, std::int64_t b) {
    std::int64_t left = g.length - 128 * b;
    return static_cast<std::int32_t>(left >= 128 ? 256 : 2 * left);
}

// True when every block lies inside the window and the whole read-out fits a
// signed 32-bit reply and request: only then is anything copied.
bool fits(const Geometry &g) {
    if (g.n < 0) return false;
    if (g.count <= 0 || g.length <= 0) return true;  // nothing to fetch
    if (g.blocks * g.count > (max_len - 12) / 8) return false;
    if (2 * g.length > max_len / g.count) return false;
    // Addresses grow with j and b: the last block of the last frame ends highest.
    const std::int64_t last_b = g.blocks - 1;
    const std::int64_t end = capture_start_offset +
                             256 * (((g.count - 1) * g.blocks + last_b) * g.n + g.k) +
                             block_size(g, last_b);
    return end <= static_cast<std::int64_t>(window_size);
}

}  // namespace

extern "C" {

HVX_API void hvx_capture_datacopy(const capture_info *rec, int channel, void *buffer) {
    if (rec == nullptr) return;
    Geometry g;
    g.k = channel_index(rec->mask, channel);
    g.n = rec->chnum;
    g.length = rec->length;
    g.count = rec->count;
    g.blocks = (g.length + 127) / 128;
    if (!fits(g)) return;
    // A negative block count asks the table read for nothing at all.
    if (g.blocks * g.count < 0) return;
    const std::int64_t frames = g.count > 0 && g.length > 0 ? g.count : 0;
    const std::int64_t entries = g.blocks * frames;

    auto *out = static_cast<std::uint8_t *>(buffer);
    std::unique_ptr<mem_table_item[]> table(entries > 0 ? new (std::nothrow) mem_table_item[entries]
                                                        : nullptr);
    if (table != nullptr || entries == 0) {
        mem_table_item *item = table.get();
        for (std::int64_t j = 0; j < frames; ++j) {
            for (std::int64_t b = 0; b < g.blocks; ++b, ++item) {
                item->addr = block_addr(g, j, b);
                item->size = block_size(g, b);
            }
        }
        const int result = hvx_mem_read_table(buffer, table.get(), static_cast<int>(entries));
        table.reset();
        if (result == entries) return;
    }

    // Block by block into the same layout; the single results are not looked at.
    std::int64_t position = 0;
    for (std::int64_t j = 0; j < frames; ++j) {
        for (std::int64_t b = 0; b < g.blocks; ++b) {
            const std::int32_t size = block_size(g, b);
            hvx_mem_read(block_addr(g, j, b), static_cast<unsigned>(size), out + position);
            position += size;
        }
    }
}

// Channel by channel through hvx_capture_datacopy; a connection that is not
// whole after any channel fails the whole read-out.
HVX_API int hvx_capture_readout(const capture_info *rec, void *const *buffers, int nbuf) {
    if (rec == nullptr || buffers == nullptr || nbuf < 0 || nbuf != rec->chnum) return -1;
    if (hvx_get_interface_type() == IF_REMOTE && !hvx_connection_ok()) return -1;
    for (int i = 0; i < nbuf; ++i)
        if (buffers[i] == nullptr) return -1;
    Geometry g;
    g.n = rec->chnum;
    g.length = rec->length;
    g.count = rec->count;
    g.blocks = (g.length + 127) / 128;
    if (g.count <= 0 || g.length <= 0 || nbuf == 0) return 0;
    g.k = g.n - 1;  // the last channel's blocks lie highest
    if (!fits(g)) return -1;
    const std::int64_t per_channel = 2 * g.length * g.count;
    if (per_channel * g.n > max_len) return -1;
    int k = 0;
    for (int channel = 1; channel <= 32 && k < nbuf; ++channel) {
        if (((rec->mask >> (channel - 1)) & 1u) == 0) continue;
        hvx_capture_datacopy(rec, channel, buffers[k++]);
        if (hvx_get_interface_type() == IF_REMOTE && !hvx_connection_ok()) return -1;
    }
    if (k != nbuf) return -1;
    return static_cast<int>(per_channel * g.n);
}

}  // extern "C"
