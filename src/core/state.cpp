// Process-wide library state, the last error code and the reset used by tests.
#include "core/state.h"

#include "core/console.h"
#include "acquisition/capture.h"
#include "adc/settings.h"
#include "diag/diag.h"
#include "remote/transport.h"

namespace hvx::core {

State &state() {
    static State s;
    return s;
}

std::atomic<int> interrupt_flag{0};

void reset_library_state() {
    State &s = state();
    // Release the connection and every start-up still held, without the
    // disconnect callback.
    if (s.socket != platform::invalid_socket) platform::socket_close(s.socket);
    s.socket = platform::invalid_socket;
    while (platform::net_startups_held() > 0) platform::net_cleanup();
    s = State{};
    interrupt_flag.store(0);
    console_reset();
    hvx::adc::reset_state();
    hvx::acquisition::reset_state();
    hvx::diag::reset_state();
}

}  // namespace hvx::core

extern "C" {

HVX_API void hvx_set_error(int code) { hvx::core::state().last_error = code; }

HVX_API int hvx_get_error(void) { return hvx::core::state().last_error; }

HVX_API const char *hvx_error_tostr(int code) {
    switch (code) {
    case ERR_REG_RANGE: return "ERR_REG_RANGE";
    case ERR_MEM_RANGE: return "ERR_MEM_RANGE";
    case ERR_BAD_ARG: return "ERR_BAD_ARG";
    default: return "Unknown";
    }
}

}  // extern "C"
