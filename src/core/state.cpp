// Process-wide library state, the last error code and the reset used by tests.
#include "core/state.h"

#include <vector>

#include "core/console.h"

namespace hvx::core {

namespace {
// Hooks are registered while namespace-scope constants of other files are initialised. A
// function-local static is built on first use, so the list exists whatever order those files start
// in.
std::vector<ResetHook> &reset_hooks() {
    static std::vector<ResetHook> hooks;
    return hooks;
}
}  // namespace

State &state() {
    static State s;
    return s;
}

std::atomic<int> interrupt_flag{0};

bool register_reset_hook(ResetHook hook) {
    reset_hooks().push_back(hook);
    return true;
}

void reset_library_state() {
    State &s = state();
    // The connection is reset before the record is replaced, and the hooks run last, when the core
    // state already has its defaults.
    s.connection.reset();
    s = State{};
    interrupt_flag.store(0);
    console_reset();
    for (ResetHook hook : reset_hooks()) hook();
}

}  // namespace hvx::core

extern "C" {

HVX_API void hvx_set_error(int code) { hvx::core::state().last_error = code; }

// Reading does not clear the code; it stays until the next hvx_set_error or a reset.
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
