// Request framing as data: pure functions from (command, words) to bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvx::remote {

inline void put_le32(std::uint8_t *p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

inline std::uint32_t get_le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Size of the request record: magic, command, third word, five payload words.
inline constexpr std::size_t request_record_size = 32;
inline constexpr std::size_t header_size = 12;

// Writes "HX10", command, third word and nwords payload words (at most five)
// into out; returns the number of bytes to send (12 + 4 * nwords).
std::size_t frame_request(std::uint8_t *out, std::uint32_t command, std::uint32_t third,
                          const std::uint32_t *words, std::size_t nwords);

}  // namespace hvx::remote
