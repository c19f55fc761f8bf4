/*
 * Backs a large byte window with one reserved address range, where a page takes up memory only
 * once something is stored in it. Reads, writes, fills and gathers cut their range at page
 * boundaries and handle one piece per pass. The present_ flags decide whether a piece comes from
 * region_ or is zeros, and writable alone commits a page and sets its flag. The range loops test
 * each offset against window_size first, because writable and page do not.
 */
#include "window_memory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/sim_memory.h"

namespace hvx::sim {

namespace {
// Source of zeros for untouched pages and for bytes outside the window.
alignas(64) const std::uint8_t zero_page[Memory::page_bytes] = {};
}  // namespace

// One flag per page: 512 MiB in 64 KiB pages makes 8192 entries.
Memory::Memory() : present_(std::size_t(window_size >> page_bits), false) {
    // Reserved, not committed: a page is committed on its first write and
    // reads as zeros until then.
    void *p = mem::reserve(std::size_t(window_size));
    if (!p) throw std::bad_alloc();
    region_ = static_cast<std::uint8_t *>(p);
}

Memory::~Memory() {
    if (region_) mem::release(region_, std::size_t(window_size));
}

Memory::Memory(Memory &&other) noexcept
    : region_(other.region_), present_(std::move(other.present_)), committed_(other.committed_) {
    other.region_ = nullptr;
    // A moved-from vector has no guaranteed content, so the flags are rebuilt at full size: reads
    // of the emptied object stay within bounds and give zeros without touching its null region_.
    other.present_.assign(std::size_t(window_size >> page_bits), false);
    other.committed_ = 0;
}

Memory &Memory::operator=(Memory &&other) noexcept {
    if (this != &other) {
        std::swap(region_, other.region_);
        std::swap(present_, other.present_);
        std::swap(committed_, other.committed_);
    }
    return *this;
}

std::uint8_t *Memory::writable(std::uint64_t offset) {
    const std::size_t index = std::size_t(offset >> page_bits);
    if (!present_[index]) {
        // A failed commit throws before the flag and the count change, so the page still counts as
        // untouched.
        if (!mem::commit(region_ + (std::size_t(index) << page_bits), page_bytes)) throw std::bad_alloc();
        present_[index] = true;  // the region's bytes there are still zeros
        ++committed_;
    }
    return region_ + offset;
}

bool Memory::read(std::uint64_t offset, void *out, std::size_t len) const {
    auto *dst = static_cast<std::uint8_t *>(out);
    bool inside = true;
    while (len > 0) {
        if (offset >= window_size) {
            std::memset(dst, 0, len);
            return false;
        }
        // For offset 0x1FFF0 and len 0x20, in_page is 0x10: the first pass copies 16 bytes, the
        // second the other 16 from 0x20000.
        std::size_t in_page = page_bytes - std::size_t(offset & (page_bytes - 1));
        std::size_t n = std::min(len, in_page);
        if (const std::uint8_t *p = page(std::size_t(offset >> page_bits)))
            std::memcpy(dst, p + (offset & (page_bytes - 1)), n);
        else
            std::memset(dst, 0, n);
        dst += n;
        offset += n;
        len -= n;
    }
    return inside;
}

bool Memory::write(std::uint64_t offset, const void *in, std::size_t len) {
    const auto *src = static_cast<const std::uint8_t *>(in);
    while (len > 0) {
        // Bytes stored by earlier passes stay, so false does not mean that nothing was written.
        if (offset >= window_size) return false;
        std::size_t in_page = page_bytes - std::size_t(offset & (page_bytes - 1));
        std::size_t n = std::min(len, in_page);
        std::memcpy(writable(offset), src, n);
        src += n;
        offset += n;
        len -= n;
    }
    return true;
}

void Memory::fill(std::uint64_t offset, std::uint8_t value, std::size_t len) {
    while (len > 0 && offset < window_size) {
        std::size_t in_page = page_bytes - std::size_t(offset & (page_bytes - 1));
        std::size_t n = std::min(len, in_page);
        // Zero-filling an untouched page changes nothing.
        if (value != 0 || present_[std::size_t(offset >> page_bits)])
            std::memset(writable(offset), value, n);
        offset += n;
        len -= n;
    }
}

std::uint16_t Memory::read16(std::uint64_t offset) const {
    std::uint8_t b[2];
    read(offset, b, 2);
    return get_le16(b);
}

void Memory::write16(std::uint64_t offset, std::uint16_t v) {
    std::uint8_t b[2];
    put_le16(b, v);
    write(offset, b, 2);
}

bool Memory::gather(std::uint64_t offset, std::size_t len, std::vector<Segment> &out) const {
    bool inside = true;
    // Merges a piece that begins where the last segment ends, even one left in out by an earlier
    // call. Two whole untouched pages stay two segments, as the second starts at zero_page again,
    // not at its end.
    auto push = [&out](const std::uint8_t *p, std::size_t n) {
        if (!out.empty() && out.back().data + out.back().len == p &&
            !(out.back().data >= zero_page && out.back().data < zero_page + page_bytes &&
              out.back().len + n > page_bytes))
            out.back().len += n;
        else
            out.push_back({p, n});
    };
    while (len > 0) {
        if (offset >= window_size) {
            // offset can stay as it is, since the rest is outside too; 0x18000 such bytes become
            // segments of 0x10000 and 0x8000.
            inside = false;
            std::size_t n = std::min(len, page_bytes);
            push(zero_page, n);
            len -= n;
            continue;
        }
        std::size_t in_page = page_bytes - std::size_t(offset & (page_bytes - 1));
        std::size_t n = std::min(len, in_page);
        if (const std::uint8_t *p = page(std::size_t(offset >> page_bits)))
            push(p + (offset & (page_bytes - 1)), n);
        else
            push(zero_page + (offset & (page_bytes - 1)), n);
        offset += n;
        len -= n;
    }
    return inside;
}

}  // namespace hvx::sim
