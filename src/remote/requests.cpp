// Request functions of the command table that the access layer, identity
// and ADC settings use. None of them looks at the interface type.
#include "remote/requests.h"

#include <cstdint>
#include <new>

#include "hvx.h"
#include "remote/framing.h"
#include "remote/transport.h"

namespace hvx::remote {

std::uint32_t remote_reg_read(int index) {
    std::uint32_t v = 0;
    if (!exchange_word(CMD_REG_READ, 4, {static_cast<std::uint32_t>(index)}, &v))
        return 0xFFFFFFFFu;
    return v;
}

int remote_reg_write(int index, std::uint32_t value) {
    return exchange_word(CMD_REG_WRITE, 8, {static_cast<std::uint32_t>(index), value}, nullptr)
               ? 1
               : 0;
}

int remote_mem_read(std::uint32_t address, std::uint32_t size, void *destination) {
    if (send_request(CMD_MEM_READ, 8, {address, size}) <= 0) return -1;
    // The reply lands straight in the caller's buffer.
    return receive(destination, static_cast<int>(size));
}

void *remote_mem_vaddr(int offset) {
    std::uint32_t v = 0;
    if (!exchange_word(CMD_MEM_READ, 4, {static_cast<std::uint32_t>(offset)}, &v)) return nullptr;
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(v));
}

}  // namespace hvx::remote

using namespace hvx::remote;

extern "C" {

HVX_API unsigned hvx_remote_version(void) {
    std::uint32_t v = 0;
    if (!exchange_word(CMD_VERSION, 4, {}, &v)) return 0xFFFFFFFFu;
    return v;
}

HVX_API int hvx_adc_freq(int mhz) {
    return exchange_word(CMD_ADC_FREQ, 4, {static_cast<std::uint32_t>(mhz)}, nullptr) ? 1 : 0;
}

HVX_API int hvx_adc_reset(void) { return exchange_word(CMD_ADC_RESET, 0, {}, nullptr) ? 1 : 0; }

// One request carrying every item and one reply with the blocks back to back.
// Nothing is sent (result 0) when the request or the reply could not be
// expressed as a signed 32-bit length, or an item size is negative: such a
// reply could not be received and the connection would fall out of step.
HVX_API int hvx_mem_read_table(void *destination, const mem_table_item *items, int count) {
    constexpr std::int64_t max_len = 0x7FFFFFFF;
    if (count < 0) return 0;
    if (count > 0 && items == nullptr) return 0;
    std::int64_t request_len = 12 + 8 * static_cast<std::int64_t>(count);
    if (request_len > max_len) return 0;
    std::int64_t reply_len = 0;
    for (int i = 0; i < count; ++i) {
        if (items[i].size < 0) return 0;
        reply_len += items[i].size;
        if (reply_len > max_len) return 0;
    }
    auto *request = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(request_len)];
    if (request == nullptr) return 0;
    frame_request(request, CMD_MEM_READ_TABLE, 8u * static_cast<std::uint32_t>(count), nullptr, 0);
    for (int i = 0; i < count; ++i) {
        put_le32(request + 12 + 8 * i, items[i].addr);
        put_le32(request + 16 + 8 * i, static_cast<std::uint32_t>(items[i].size));
    }
    int result = count;
    if (send_bytes(request, static_cast<int>(request_len)) <= 0)
        result = -1;
    else if (receive(destination, static_cast<int>(reply_len)) < 0)
        result = -1;
    delete[] request;
    return result;
}

}  // extern "C"
