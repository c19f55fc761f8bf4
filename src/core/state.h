// Process-wide library state: the interface chosen by hvx_open, the one
// remote connection, the last error, the process callback and the local
// windows. Other subsystems own only the state their own area names
// (adc_settings, capture timeout and running flag, generator state).
#pragma once

#include <atomic>
#include <cstdint>

#include "hvx.h"
#include "remote/connection.h"

namespace hvx::core {

// The access interface behind the register and memory functions: the remote
// connection or the local windows, chosen by hvx_open.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::uint32_t reg_read(int index) = 0;
    virtual int reg_write(int index, std::uint32_t value) = 0;
    virtual int mem_read(std::uint32_t address, std::uint32_t size, void *destination) = 0;
    virtual int mem_write(std::uint32_t address, std::uint32_t size, const void *source) = 0;
    virtual void *mem_vaddr(int offset) = 0;
};

struct State {
    int interface_type = IF_NONE;
    Backend *backend = nullptr;  // null while the interface type is IF_NONE
    int last_error = 0;
    hvx_callback process_callback = nullptr;
    unsigned driver_version = 0;
    std::uint32_t *register_window = nullptr;  // only a local open would map it
    std::uint8_t *memory_window = nullptr;     // 0x20000000 bytes when mapped
    remote::Connection connection;
};

State &state();
inline remote::Connection &connection() { return state().connection; }

// Stores the interface type and picks its backend: the connection for
// IF_REMOTE, none for IF_NONE, the local windows for any other value.
void select_interface(int type);

// The local interface over windows the caller provides, as a local open that
// mapped them would leave it (tests and fuzz harnesses; never exported).
void use_local_windows(std::uint32_t *registers, std::uint8_t *memory);

// The interrupt flag: raised from signal or console handlers, so it is a
// lock-free atomic rather than a member of the plain state record.
extern std::atomic<int> interrupt_flag;

// Restores the initial values of the library state and runs every reset hook
// that a subsystem registered (the connection is closed without the
// disconnect callback). Used by the tests between cases; never exported.
void reset_library_state();
using ResetHook = void (*)();
// Registers a subsystem's reset; returns true so that it can initialise a
// namespace-scope constant.
bool register_reset_hook(ResetHook hook);

}  // namespace hvx::core
