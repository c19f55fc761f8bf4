#include "window_memory.h"

#include <algorithm>
#include <cstring>

namespace hvx::sim {

namespace {
// Source of zeros for untouched pages and for bytes outside the window.
alignas(64) const std::uint8_t zero_page[Memory::kPage] = {};
}  // namespace

Memory::Memory() : pages_(std::size_t(kSize >> kPageBits)) {}

std::uint8_t *Memory::writable(std::uint64_t offset) {
    auto &p = pages_[std::size_t(offset >> kPageBits)];
    if (!p) {
        p.reset(new std::uint8_t[kPage]());
        ++committed_;
    }
    return p.get() + (offset & (kPage - 1));
}

bool Memory::read(std::uint64_t offset, void *out, std::size_t len) const {
    auto *dst = static_cast<std::uint8_t *>(out);
    bool inside = true;
    while (len > 0) {
        if (offset >= kSize) {
            std::memset(dst, 0, len);
            return false;
        }
        std::size_t in_page = kPage - std::size_t(offset & (kPage - 1));
        std::size_t n = std::min(len, in_page);
        const auto &p = pages_[std::size_t(offset >> kPageBits)];
        if (p)
            std::memcpy(dst, p.get() + (offset & (kPage - 1)), n);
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
        if (offset >= kSize) return false;
        std::size_t in_page = kPage - std::size_t(offset & (kPage - 1));
        std::size_t n = std::min(len, in_page);
        std::memcpy(writable(offset), src, n);
        src += n;
        offset += n;
        len -= n;
    }
    return true;
}

void Memory::fill(std::uint64_t offset, std::uint8_t value, std::size_t len) {
    while (len > 0 && offset < kSize) {
        std::size_t in_page = kPage - std::size_t(offset & (kPage - 1));
        std::size_t n = std::min(len, in_page);
        // Zero-filling an untouched page changes nothing.
        if (value != 0 || pages_[std::size_t(offset >> kPageBits)])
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
    auto push = [&out](const std::uint8_t *p, std::size_t n) {
        if (!out.empty() && out.back().data + out.back().len == p &&
            !(out.back().data >= zero_page && out.back().data < zero_page + kPage &&
              out.back().len + n > kPage))
            out.back().len += n;
        else
            out.push_back({p, n});
    };
    while (len > 0) {
        if (offset >= kSize) {
            inside = false;
            std::size_t n = std::min(len, kPage);
            push(zero_page, n);
            len -= n;
            continue;
        }
        std::size_t in_page = kPage - std::size_t(offset & (kPage - 1));
        std::size_t n = std::min(len, in_page);
        const auto &p = pages_[std::size_t(offset >> kPageBits)];
        if (p)
            push(p.get() + (offset & (kPage - 1)), n);
        else
            push(zero_page + (offset & (kPage - 1)), n);
        offset += n;
        len -= n;
    }
    return inside;
}

}  // namespace hvx::sim
