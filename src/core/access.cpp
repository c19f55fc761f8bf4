// The register and memory access dispatch through which every board access
// passes: interface type first, then the argument checks, then one remote
// request or the local windows.
//
// The local windows are mapped only by a local open, which always fails, so
// the local paths normally find no window. Then register reads give 0,
// register writes and memory reads and writes move nothing and return 0, and
// hvx_mem_vaddr gives the offset itself as the pointer value.
#include <cstdint>
#include <cstring>

#include "core/console.h"
#include "core/state.h"
#include "hvx.h"
#include "remote/requests.h"

namespace {

using hvx::core::state;

constexpr int reg_read_limit = 0x8000000;
constexpr int reg_write_limit = 0x100000;
constexpr std::uint64_t window_size = 0x20000000;

bool in_window(unsigned address, unsigned size) {
    return std::uint64_t(address) + std::uint64_t(size) < window_size;
}

}  // namespace

extern "C" {

HVX_API unsigned hvx_reg_read(int index) {
    const hvx::core::State &s = state();
    if (s.interface_type == IF_NONE) return 0;
    if (index < 0 || index >= reg_read_limit) {
        hvx_set_error(ERR_REG_RANGE);
        return 0xFFFFFFFFu;
    }
    if (s.interface_type == IF_REMOTE) return hvx::remote::remote_reg_read(index);
    if (s.register_window == nullptr) return 0;
    return s.register_window[index];
}

HVX_API int hvx_reg_write(int index, unsigned value) {
    const hvx::core::State &s = state();
    if (s.interface_type == IF_NONE) return 0;
    if (index < 0 || index >= reg_write_limit) {
        hvx_set_error(ERR_REG_RANGE);
        return 0;
    }
    if (s.interface_type == IF_REMOTE) return hvx::remote::remote_reg_write(index, value);
    if (s.register_window == nullptr) return 0;
    s.register_window[index] = value;
    return 1;
}

HVX_API int hvx_mem_read(unsigned address, unsigned size, void *destination) {
    const hvx::core::State &s = state();
    if (s.interface_type == IF_NONE) return 0;
    if (!in_window(address, size)) {
        hvx::core::console_printf("Mem range overflow\n");
        hvx_set_error(ERR_MEM_RANGE);
        return 0;
    }
    if (s.interface_type == IF_REMOTE)
        return hvx::remote::remote_mem_read(address, size, destination);
    if (s.memory_window == nullptr) return 0;
    std::memcpy(destination, s.memory_window + (address & ~3u), size);
    return static_cast<int>(size);
}

// The protocol has no memory-write command. A remote write moves nothing and
// returns 0: ending the caller's process here would lose its unsaved data.
HVX_API int hvx_mem_write(unsigned address, unsigned size, const void *source) {
    const hvx::core::State &s = state();
    if (s.interface_type == IF_NONE) return 0;
    if (!in_window(address, size)) {
        hvx_set_error(ERR_MEM_RANGE);
        return 0;
    }
    if (s.interface_type == IF_REMOTE) {
        hvx::core::console_printf("remote_mem_write:Not implemented\n");
        return 0;
    }
    if (s.memory_window == nullptr) return 0;
    std::memcpy(s.memory_window + (address & ~3u), source, size);
    return static_cast<int>(size);
}

HVX_API void *hvx_mem_vaddr(int offset) {
    const hvx::core::State &s = state();
    if (s.interface_type == IF_REMOTE) return hvx::remote::remote_mem_vaddr(offset);
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(s.memory_window);
    return reinterpret_cast<void *>(base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(offset)));
}

HVX_API void hvx_mem_info(void *, void *) {}

}  // extern "C"
