// The register and memory access dispatch through which every board access
// passes: interface type first, then the argument checks, then the backend
// that hvx_open chose (the remote connection or the local windows).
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
#include "remote/framing.h"

namespace hvx::core {

namespace {

constexpr int reg_read_limit = 0x8000000;
constexpr int reg_write_limit = 0x100000;

bool in_window(unsigned address, unsigned size) {
    return std::uint64_t(address) + std::uint64_t(size) < remote::window_size;
}

class RemoteBackend final : public Backend {
public:
    std::uint32_t reg_read(int index) override { return connection().reg_read(index); }
    int reg_write(int index, std::uint32_t value) override {
        return connection().reg_write(index, value);
    }
    int mem_read(std::uint32_t address, std::uint32_t size, void *destination) override {
        return connection().mem_read(address, size, destination);
    }
    // The protocol has no memory-write command. A remote write moves nothing
    // and returns 0: ending the caller's process here would lose its unsaved data.
    int mem_write(std::uint32_t, std::uint32_t, const void *) override {
        console_printf("remote_mem_write:Not implemented\n");
        return 0;
    }
    void *mem_vaddr(int offset) override { return connection().mem_vaddr(offset); }
};

class LocalBackend final : public Backend {
public:
    std::uint32_t reg_read(int index) override {
        const State &s = state();
        return s.register_window == nullptr ? 0 : s.register_window[index];
    }
    int reg_write(int index, std::uint32_t value) override {
        const State &s = state();
        if (s.register_window == nullptr) return 0;
        s.register_window[index] = value;
        return 1;
    }
    int mem_read(std::uint32_t address, std::uint32_t size, void *destination) override {
        const State &s = state();
        if (s.memory_window == nullptr) return 0;
        std::memcpy(destination, s.memory_window + (address & ~3u), size);
        return static_cast<int>(size);
    }
    int mem_write(std::uint32_t address, std::uint32_t size, const void *source) override {
        const State &s = state();
        if (s.memory_window == nullptr) return 0;
        std::memcpy(s.memory_window + (address & ~3u), source, size);
        return static_cast<int>(size);
    }
    void *mem_vaddr(int offset) override {
        std::uintptr_t base = reinterpret_cast<std::uintptr_t>(state().memory_window);
        return reinterpret_cast<void *>(
            base + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(offset)));
    }
};

RemoteBackend remote_backend;
LocalBackend local_backend;

}  // namespace

void select_interface(int type) {
    State &s = state();
    s.interface_type = type;
    s.backend = type == IF_REMOTE ? static_cast<Backend *>(&remote_backend)
                : type == IF_NONE ? nullptr
                                  : &local_backend;
}

void use_local_windows(std::uint32_t *registers, std::uint8_t *memory) {
    select_interface(IF_LOCAL);
    state().register_window = registers;
    state().memory_window = memory;
}

}  // namespace hvx::core

using hvx::core::state;

extern "C" {

HVX_API unsigned hvx_reg_read(int index) {
    hvx::core::Backend *b = state().backend;
    if (b == nullptr) return 0;
    if (index < 0 || index >= hvx::core::reg_read_limit) {
        hvx_set_error(ERR_REG_RANGE);
        return 0xFFFFFFFFu;
    }
    return b->reg_read(index);
}

HVX_API int hvx_reg_write(int index, unsigned value) {
    hvx::core::Backend *b = state().backend;
    if (b == nullptr) return 0;
    if (index < 0 || index >= hvx::core::reg_write_limit) {
        hvx_set_error(ERR_REG_RANGE);
        return 0;
    }
    return b->reg_write(index, value);
}

HVX_API int hvx_mem_read(unsigned address, unsigned size, void *destination) {
    hvx::core::Backend *b = state().backend;
    if (b == nullptr) return 0;
    if (!hvx::core::in_window(address, size)) {
        hvx::core::console_printf("Mem range overflow\n");
        hvx_set_error(ERR_MEM_RANGE);
        return 0;
    }
    return b->mem_read(address, size, destination);
}

HVX_API int hvx_mem_write(unsigned address, unsigned size, const void *source) {
    hvx::core::Backend *b = state().backend;
    if (b == nullptr) return 0;
    if (!hvx::core::in_window(address, size)) {
        hvx_set_error(ERR_MEM_RANGE);
        return 0;
    }
    return b->mem_write(address, size, source);
}

// With no interface open the address is computed as on the local path.
HVX_API void *hvx_mem_vaddr(int offset) {
    hvx::core::Backend *b = state().backend;
    return b != nullptr ? b->mem_vaddr(offset) : hvx::core::local_backend.mem_vaddr(offset);
}

// The table read has no local form: it goes to the connection whatever the
// interface type.
HVX_API int hvx_mem_read_table(void *destination, const mem_table_item *items, int count) {
    return hvx::core::connection().mem_read_table(destination, items, count);
}

HVX_API void hvx_mem_info(void *, void *) {}

}  // extern "C"
