// Process-wide library state: the one connection and what belongs to it.
// Other subsystems own only the state their own area names (adc_settings,
// capture timeout and running flag, generator state).
#pragma once

#include <atomic>
#include <cstdint>

#include "hvx.h"
#include "platform/platform.h"

namespace hvx::core {

struct State {
    int interface_type = IF_NONE;
    platform::Socket socket = platform::invalid_socket;
    int last_error = 0;
    hvx_callback disconnect_callback = nullptr;
    hvx_callback process_callback = nullptr;
    unsigned driver_version = 0;
    std::uint32_t *register_window = nullptr;  // only a local open would map it
    std::uint8_t *memory_window = nullptr;     // 0x20000000 bytes when mapped
    int timeout_ms = 0;                        // hvx_set_timeout; 0 = no bound
    int busy_poll_us = 0;                      // hvx_set_busy_poll; 0 = block at once
    bool nodelay = false;                      // hvx_set_nodelay
    // The peer closed the stored connection in the middle of a reply: the
    // request still succeeded, but nothing more will arrive on it.
    bool peer_closed = false;
};

State &state();

// The interrupt flag: raised from signal or console handlers, so it is a
// lock-free atomic rather than a member of the plain state record.
extern std::atomic<int> interrupt_flag;

// Restores every subsystem's initial values (closing a stored socket without
// calling the disconnect callback). Used by the tests between cases; never exported.
void reset_library_state();

}  // namespace hvx::core
