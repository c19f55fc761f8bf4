// Acquisition and status commands that the board server carries out by
// itself. Each is one request on the remote connection, whatever the
// interface type, with its reply (if any) received into the caller's buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/state.h"
#include "hvx.h"
#include "remote/framing.h"
#include "remote/transport.h"

namespace {

using hvx::remote::receive;
using hvx::remote::send_request;

constexpr int upp_scratch_size = 2348;
constexpr int upp_copy_limit = 2316;

// Requests without a reply: the bytes sent, or -1 when the send failed.
int send_only(std::uint32_t command, std::uint32_t third,
              std::initializer_list<std::uint32_t> payload) {
    int n = send_request(command, third, payload);
    return n > 0 ? n : -1;
}

// Receives count bytes and drops them, so that the connection stays in step.
// The receive's result as for one receive of count bytes.
int receive_discard(std::int64_t count) {
    std::uint8_t sink[4096];
    std::int64_t total = 0;
    while (count > 0) {
        int want = count > std::int64_t(sizeof sink) ? int(sizeof sink) : int(count);
        int n = receive(sink, want);
        if (n <= 0) return n;
        total += n;
        count -= n;
    }
    return static_cast<int>(total);
}

}  // namespace

extern "C" {

HVX_API int hvx_evcap_start(int a, int b, int c) {
    return send_only(CMD_EVCAP_START, std::uint32_t(a), {std::uint32_t(b), std::uint32_t(c)});
}

HVX_API int hvx_evcap_status(int *status) {
    if (send_request(CMD_EVCAP_STATUS, 0, {}) <= 0) {
        if (status != nullptr) {
            status[0] = 9;
            status[1] = 0;
        }
        return 9;
    }
    std::uint8_t scratch[48] = {};
    void *reply = status != nullptr ? static_cast<void *>(status) : scratch;
    // A reply that cannot be received reports like a failed send: the
    // connection is gone either way, and the block holds no status.
    if (receive(reply, 48) < 0) {
        if (status != nullptr) {
            status[0] = 9;
            status[1] = 0;
        }
        return 9;
    }
    return static_cast<int>(hvx::remote::get_le32(static_cast<const std::uint8_t *>(reply)));
}

HVX_API int hvx_evcap_getdata(void) { return send_only(CMD_EVCAP_GETDATA, 0, {}); }

HVX_API int hvx_get_mcadata(void *buffer, int size) {
    // Receives only: the next bytes on the connection, whatever they answer.
    return hvx::remote::receive_loop(hvx::core::state().socket, buffer, size);
}

HVX_API int hvx_get_mcaheader(void *buffer) {
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[128]());
    if (scratch == nullptr) return -1;
    if (send_request(CMD_MCA_HEADER, 4, {}) <= 0) return -1;
    const int n = receive(scratch.get(), 128);
    std::memcpy(buffer, scratch.get(), 64);
    return n < 0 ? -1 : n;
}

HVX_API int hvx_get_upp_status(void *buffer) {
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[upp_scratch_size]());
    if (scratch == nullptr) return -1;
    if (send_request(CMD_UPP_STATUS, 0, {}) <= 0) return -1;
    std::uint8_t word[4] = {0, 0, 0, 0};
    if (receive(word, 4) < 0) return -1;
    const std::int32_t len = static_cast<std::int32_t>(hvx::remote::get_le32(word));

    int got = 0;
    if (len > 4) {
        // The block's bytes beyond the scratch block are received and dropped.
        const int kept = len > upp_scratch_size ? upp_scratch_size - 4 : len - 4;
        got = receive(scratch.get() + 4, kept);
        if (got > 0 && len > upp_scratch_size) {
            const int surplus = receive_discard(std::int64_t(len) - upp_scratch_size);
            got = surplus <= 0 ? surplus : got + surplus;
        }
        if (got < 0) return -1;
    }
    const std::uint32_t copy = std::uint32_t(len) < upp_copy_limit ? std::uint32_t(len) : upp_copy_limit;
    std::memcpy(buffer, scratch.get(), copy);
    hvx::remote::put_le32(static_cast<std::uint8_t *>(buffer), std::uint32_t(len));
    return 4 + got;
}

HVX_API int hvx_mca_start(int value, int flag1, int flag2) {
    const std::uint32_t flags = (flag1 != 0 ? 1u : 0u) | (flag2 != 0 ? 2u : 0u);
    return send_only(CMD_MCA_START, 8, {std::uint32_t(value), flags});
}

HVX_API int hvx_mca_stop(void) { return send_only(CMD_MCA_STOP, 0, {}); }

HVX_API int hvx_mca_clear(void) { return send_only(CMD_MCA_CLEAR, 0, {}); }

HVX_API int hvx_remote_clkphase(int value) {
    std::uint32_t current = 0;
    if (!hvx::remote::exchange_word(CMD_CLK_PHASE, 4, {std::uint32_t(value)}, &current)) return -1;
    return static_cast<int>(current);
}

HVX_API int remote_get_status(void *buffer) {
    if (send_request(CMD_GET_STATUS, 4, {}) <= 0) return 0;
    return hvx::remote::receive(buffer, 1504) < 0 ? 0 : 1;
}

}  // extern "C"
