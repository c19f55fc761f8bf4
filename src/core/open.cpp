// Open, close, identity, callbacks and the interrupt flag.
#include "adc/settings.h"
#include "core/console.h"
#include "core/state.h"
#include "hvx.h"
#include "remote/transport.h"

namespace {

using hvx::core::state;

// A local interface would map the register and memory windows and fill the
// driver version; this library has none, so the local open always fails.
int local_open(unsigned *) { return 0; }
void local_close() {}

}  // namespace

extern "C" {

HVX_API int hvx_open(int type, const char *target) {
    hvx::core::State &s = state();
    int result = 0;
    if (type == IF_LOCAL) {
        result = local_open(&s.driver_version);
    } else if (type == IF_REMOTE) {
        if (target == nullptr) {
            hvx::core::console_printf("Invalid target.\n");
        } else {
            // A connection still in place is ended first (without the
            // disconnect callback), so a reopen leaks no socket and leaves no
            // stale connection on the board server.
            if (s.socket != hvx::platform::invalid_socket ||
                hvx::platform::net_startups_held() > 0)
                hvx::remote::teardown();
            result = hvx::remote::connect_step(target);
        }
    }
    s.interface_type = type;
    if (result == 0) return 0;
    hvx::adc::adc_load_settings();
    return 1;
}

HVX_API void hvx_close(void) {
    int type = state().interface_type;
    if (type == IF_LOCAL)
        local_close();
    else if (type == IF_REMOTE)
        hvx::remote::teardown();
}

HVX_API int hvx_connection_ok(void) {
    const hvx::core::State &s = state();
    return s.interface_type == IF_REMOTE && s.socket != hvx::platform::invalid_socket &&
                   !s.peer_closed
               ? 1
               : 0;
}

HVX_API int hvx_get_interface_type(void) { return state().interface_type; }

HVX_API unsigned hvx_driver_version(void) { return state().driver_version; }

HVX_API unsigned hvx_firmware_version(void) { return 0x02050101u; }

HVX_API unsigned hvx_firmware_date(void) { return 0x20210503u; }

HVX_API unsigned hvx_fpga_version(void) { return hvx_reg_read(REG_FPGA_VERSION); }

HVX_API void hvx_disconnected_from_target(hvx_callback callback) {
    state().disconnect_callback = callback;
}

HVX_API void hvx_regist_process_thread(hvx_callback callback) {
    state().process_callback = callback;
}

HVX_API void disable_ctrlc(void) {}

HVX_API int is_crtlc_pushed(void) { return hvx::core::interrupt_flag.exchange(0); }

HVX_API void hvx_interrupt(void) { hvx::core::interrupt_flag.store(1); }

HVX_API void hvx_set_timeout(int ms) {
    hvx::core::State &s = state();
    s.timeout_ms = ms > 0 ? ms : 0;
    if (s.socket != hvx::platform::invalid_socket)
        hvx::platform::socket_set_timeouts(s.socket, s.timeout_ms);
}

HVX_API void hvx_set_busy_poll(int us) { state().busy_poll_us = us > 0 ? us : 0; }

HVX_API void hvx_set_nodelay(int on) {
    hvx::core::State &s = state();
    s.nodelay = on != 0;
    if (s.socket != hvx::platform::invalid_socket)
        hvx::platform::socket_set_nodelay(s.socket, s.nodelay);
}

}  // extern "C"
