// Waveform read-out: one channel's frames out of the interleaved 256-byte
// blocks of the capture memory, with one table read (one request, one reply
// straight into the caller's buffer), or block by block when that fails
// (ChannelCopy); and every channel at once, the run's region fetched in large
// memory reads and de-interleaved on the host (BulkReadout).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "acquisition/capture.h"
#include "hvx.h"
#include "hvx_layout.h"

namespace {

using hvx::acquisition::capture_start_offset;
using hvx::acquisition::window_size;

using hvx::remote::max_len;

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

namespace hvx::acquisition {

std::uint32_t readout_piece_bytes = 4u << 20;

namespace {

// One fetch of n bytes from window byte offset into out: true only when all
// of them arrived and, remotely, the connection is still whole (a peer that
// closed mid-reply leaves the rest of out unfilled).
bool fetch(std::uint64_t offset, std::uint32_t n, std::uint8_t *out) {
    if (hvx_mem_read(static_cast<unsigned>(offset), n, out) != static_cast<int>(n)) return false;
    return hvx_get_interface_type() != IF_REMOTE || hvx_connection_ok() == 1;
}

}  // namespace

// The copy of one channel's frames (hvx_capture_datacopy): its block table
// sent in one table read straight into the caller's buffer, or, when that
// does not deliver every block, the same blocks one memory read each.
class ChannelCopy {
public:
    ChannelCopy(const capture_info &run, int channel, void *buffer)
        : out_(static_cast<std::uint8_t *>(buffer)) {
        g_.k = channel_index(run.mask, channel);
        g_.n = run.chnum;
        g_.length = run.length;
        g_.count = run.count;
        g_.blocks = (g_.length + 127) / 128;
    }

    void execute() {
        if (!fits(g_)) return;
        // A negative block count asks the table read for nothing at all.
        if (g_.blocks * g_.count < 0) return;
        frames_ = g_.count > 0 && g_.length > 0 ? g_.count : 0;
        if (by_table()) return;
        block_by_block();
    }

private:
    // True when the table read delivered every block. Without memory for
    // the table nothing is sent.
    bool by_table() {
        const std::int64_t entries = g_.blocks * frames_;
        std::unique_ptr<mem_table_item[]> table(entries > 0 ? new (std::nothrow) mem_table_item[entries]
                                                            : nullptr);
        if (table == nullptr && entries != 0) return false;
        mem_table_item *item = table.get();
        for (std::int64_t j = 0; j < frames_; ++j) {
            for (std::int64_t b = 0; b < g_.blocks; ++b, ++item) {
                item->addr = block_addr(g_, j, b);
                item->size = block_size(g_, b);
            }
        }
        const int result = hvx_mem_read_table(out_, table.get(), static_cast<int>(entries));
        return result == entries;
    }

    // Block by block into the same layout; the single results are not looked at.
    void block_by_block() {
        std::int64_t position = 0;
        for (std::int64_t j = 0; j < frames_; ++j) {
            for (std::int64_t b = 0; b < g_.blocks; ++b) {
                const std::int32_t size = block_size(g_, b);
                hvx_mem_read(block_addr(g_, j, b), static_cast<unsigned>(size), out_ + position);
                position += size;
            }
        }
    }

    Geometry g_;
    std::uint8_t *out_;
    std::int64_t frames_ = 0;
};

// The read-out of every enabled channel of a run. The run's region (its
// blocks from window byte 1152 on, hvx_layout_run_bytes long) is fetched in
// pieces of readout_piece_bytes with one memory read each, into one staging
// buffer, and each piece's blocks are copied to their channels' buffers.
class BulkReadout {
public:
    BulkReadout(const capture_info &run, void *const *buffers)
        : run_(run), buffers_(buffers), channels_(run.chnum),
          blocks_(std::uint32_t(hvx_layout_blocks(run.length))) {}

    // Bytes delivered over all channels, 0 with nothing to read or no
    // interface open, -1 for a record that does not fit or a failed fetch.
    int execute() {
        if (!record_consistent()) return -1;
        if (hvx_get_interface_type() == IF_NONE) return 0;
        if (hvx_get_interface_type() == IF_REMOTE && hvx_connection_ok() != 1) return -1;
        if (run_.count <= 0 || run_.length <= 0 || channels_ == 0) return 0;
        region_ = hvx_layout_run_bytes(channels_, run_.length, run_.count, run_.bits);
        // Whole blocks from byte 1152 never end exactly at the window end,
        // the one range the memory read would refuse inside the window.
        if (region_ > window_size - HVX_LAYOUT_DATA_START) return -1;
        // At most the region, so well inside an int.
        const std::int64_t delivered = 2 * std::int64_t(run_.length) * run_.count * channels_;
        bool ok = false;
        if (channels_ == 1 && run_.length % HVX_LAYOUT_BLOCK_SAMPLES == 0)
            ok = read_in_place();
        else if (reserve_staging())
            ok = read_staged();
        else
            ok = read_per_channel();  // no staging buffer: one table read per channel
        return ok ? static_cast<int>(delivered) : -1;
    }

private:
    // The mask names as many channels as chnum counts, as every run record
    // does: buffers[k] is the k-th enabled channel.
    bool record_consistent() const {
        return channels_ >= 0 && std::popcount(run_.mask) == channels_;
    }

    std::uint32_t piece_bytes() const {
        // Whole blocks, at least one.
        const std::uint32_t p = readout_piece_bytes & ~(HVX_LAYOUT_BLOCK_BYTES - 1);
        return p > 0 ? p : HVX_LAYOUT_BLOCK_BYTES;
    }

    bool reserve_staging() {
        const std::uint64_t n = region_ < piece_bytes() ? region_ : piece_bytes();
        staging_.reset(new (std::nothrow) std::uint8_t[n]);
        return staging_ != nullptr;
    }

    // One channel whose frames are whole blocks: the region is the channel's
    // frames back to back, read straight into its buffer.
    bool read_in_place() {
        auto *out = static_cast<std::uint8_t *>(buffers_[0]);
        for (std::uint64_t at = 0; at < region_;) {
            const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(piece_bytes(), region_ - at));
            if (!fetch(HVX_LAYOUT_DATA_START + at, n, out + at)) return false;
            at += n;
        }
        return true;
    }

    bool read_staged() {
        Cursor c;
        for (std::uint64_t at = 0; at < region_;) {
            const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(piece_bytes(), region_ - at));
            if (!fetch(HVX_LAYOUT_DATA_START + at, n, staging_.get())) return false;
            deinterleave(staging_.get(), n / HVX_LAYOUT_BLOCK_BYTES, c);
            at += n;
        }
        return true;
    }

    // Where the next block of the region goes: channel k, block b of frame j.
    struct Cursor {
        int k = 0;
        std::uint32_t b = 0;
        std::int64_t j = 0;
    };

    // Copies count consecutive blocks of the region, starting at the cursor,
    // to their channels' buffers, only the samples of the frame.
    void deinterleave(const std::uint8_t *piece, std::uint32_t count, Cursor &c) const {
        const std::uint32_t last_bytes =
            2u * std::uint32_t(run_.length - std::int64_t(HVX_LAYOUT_BLOCK_SAMPLES) * (blocks_ - 1));
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t n = c.b + 1 == blocks_ ? last_bytes : HVX_LAYOUT_BLOCK_BYTES;
            auto *out = static_cast<std::uint8_t *>(buffers_[c.k]);
            std::memcpy(out + 2 * (c.j * run_.length) + HVX_LAYOUT_BLOCK_BYTES * std::int64_t(c.b),
                        piece + std::size_t(i) * HVX_LAYOUT_BLOCK_BYTES, n);
            if (++c.k < channels_) continue;
            c.k = 0;
            if (++c.b < blocks_) continue;
            c.b = 0;
            ++c.j;
        }
    }

    // Channel by channel through hvx_capture_datacopy.
    bool read_per_channel() {
        const bool remote = hvx_get_interface_type() == IF_REMOTE;
        int k = 0;
        for (int channel = 1; channel <= 32 && k < channels_; ++channel) {
            if (((run_.mask >> (channel - 1)) & 1u) == 0) continue;
            hvx_capture_datacopy(&run_, channel, buffers_[k++]);
            if (remote && hvx_connection_ok() != 1) return false;
        }
        return true;
    }

    const capture_info &run_;
    void *const *buffers_;
    int channels_;
    std::uint32_t blocks_;
    std::uint64_t region_ = 0;
    std::unique_ptr<std::uint8_t[]> staging_;
};

}  // namespace hvx::acquisition

extern "C" {

HVX_API void hvx_capture_datacopy(const capture_info *rec, int channel, void *buffer) {
    if (rec == nullptr) return;
    hvx::acquisition::ChannelCopy(*rec, channel, buffer).execute();
}

HVX_API int hvx_capture_readout(const capture_info *rec, void *const *buffers, int nbuf) {
    if (rec == nullptr || buffers == nullptr || nbuf < 0 || nbuf != rec->chnum) return -1;
    for (int i = 0; i < nbuf; ++i)
        if (buffers[i] == nullptr) return -1;
    return hvx::acquisition::BulkReadout(*rec, buffers).execute();
}

}  // extern "C"
