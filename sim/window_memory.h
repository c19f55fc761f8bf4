// The 512 MiB capture memory window, committed lazily in 64 KiB pages: a
// page is committed (zero-filled) on its first write, and reads of untouched
// pages are zeros, so the footprint follows what was written. Every access
// is clipped to the window; the part of a range outside it reads as zeros and
// is never written.
//
// The pages lie in one reserved address range, in window order, page-aligned
// and backed by huge pages where the system offers them: memory is committed
// only where it is first written (platform/sim_memory.h), a read-out's 256-byte blocks
// never straddle more cache lines than they must, and a bulk read of written
// memory is one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol.h"

namespace hvx::sim {

struct Segment {
    const std::uint8_t *data;
    std::size_t len;
};

class Memory {
public:
    static constexpr std::uint64_t window_size = window_bytes;
    static constexpr std::size_t page_bits = 16;
    static constexpr std::size_t page_bytes = std::size_t(1) << page_bits;

    Memory();
    ~Memory();
    Memory(Memory &&other) noexcept;
    Memory &operator=(Memory &&other) noexcept;
    Memory(const Memory &) = delete;
    Memory &operator=(const Memory &) = delete;

    // Copy out `len` bytes from window byte `offset`; bytes outside the window
    // (and in untouched pages) read as 0. Returns false when part of the range
    // lay outside the window.
    bool read(std::uint64_t offset, void *out, std::size_t len) const;
    // Copy in; bytes outside the window are dropped. False when any were.
    bool write(std::uint64_t offset, const void *in, std::size_t len);
    void fill(std::uint64_t offset, std::uint8_t value, std::size_t len);

    std::uint16_t read16(std::uint64_t offset) const;
    void write16(std::uint64_t offset, std::uint16_t v);

    // Appends segments that together hold `len` bytes from `offset`: pointers
    // into the pages, or into a shared zero page for untouched pages and for
    // the part outside the window. Adjacent pieces are merged. The pointers
    // stay valid for the life of the Memory (pages are never released).
    // Returns false when part of the range lay outside the window.
    bool gather(std::uint64_t offset, std::size_t len, std::vector<Segment> &out) const;

    // Writable pointer to window byte `offset`, valid up to the end of its
    // page (commits the page).
    std::uint8_t *writable(std::uint64_t offset);

    std::size_t committed_bytes() const { return committed_ * page_bytes; }

private:
    const std::uint8_t *page(std::size_t index) const {
        return present_[index] ? region_ + index * page_bytes : nullptr;
    }

    std::uint8_t *region_ = nullptr;  // window_size bytes reserved, written only where committed
    std::vector<bool> present_;       // pages written so far
    std::size_t committed_ = 0;
};

}  // namespace hvx::sim
