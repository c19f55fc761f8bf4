/*
 * Lays a request out byte by byte, so the wire order does not depend on the host; the cap of five
 * words keeps it within request_record_size.
 */
#include "remote/framing.h"

namespace hvx::remote {

std::size_t frame_request(std::uint8_t *out, std::uint32_t command, std::uint32_t third,
                          const std::uint32_t *words, std::size_t nwords) {
    if (nwords > 5) nwords = 5;
    out[0] = 'H';
    out[1] = 'X';
    out[2] = '1';
    out[3] = '0';
    put_le32(out + 4, command);
    put_le32(out + 8, third);
    for (std::size_t i = 0; i < nwords; ++i) put_le32(out + header_size + 4 * i, words[i]);
    return header_size + 4 * nwords;
}

}  // namespace hvx::remote
