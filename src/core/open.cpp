// Open, close, identity, callbacks, the interrupt flag and the connection's
// settings.
#include "adc/settings.h"
#include "core/console.h"
#include "core/state.h"
#include "hvx.h"

namespace {

using hvx::core::connection;
using hvx::core::state;

// A local interface would map the register and memory windows and fill the
// driver version; this library has none, so the local open always fails.
int local_open(unsigned *) { return 0; }
void local_close() {}

// The connection's messages go through the one console writer.
const bool sink_set = (hvx::remote::set_message_sink(
                           {hvx::core::console_printf, hvx::core::console_putchar}),
                       true);

}  // namespace

extern "C" {

HVX_API int hvx_open(int type, const char *target) {
    (void)sink_set;
    int result = 0;
    if (type == IF_LOCAL)
        result = local_open(&state().driver_version);
    else if (type == IF_REMOTE)
        result = connection().connect_step(target);
    hvx::core::select_interface(type);
    if (result == 0) return 0;
    hvx::adc::adc_load_settings();
    return 1;
}

HVX_API void hvx_close(void) {
    int type = state().interface_type;
    if (type == IF_LOCAL)
        local_close();
    else if (type == IF_REMOTE)
        connection().teardown();
}

HVX_API int hvx_connection_ok(void) {
    return state().interface_type == IF_REMOTE && connection().usable() ? 1 : 0;
}

HVX_API int hvx_get_interface_type(void) { return state().interface_type; }

HVX_API unsigned hvx_driver_version(void) { return state().driver_version; }

HVX_API unsigned hvx_firmware_version(void) { return 0x02050101u; }

HVX_API unsigned hvx_firmware_date(void) { return 0x20210503u; }

HVX_API unsigned hvx_fpga_version(void) { return hvx_reg_read(REG_FPGA_VERSION); }

HVX_API unsigned hvx_remote_version(void) { return connection().version(); }

HVX_API void hvx_disconnected_from_target(hvx_callback callback) {
    connection().set_disconnect_callback(callback);
}

HVX_API void hvx_regist_process_thread(hvx_callback callback) {
    state().process_callback = callback;
}

HVX_API void disable_ctrlc(void) {}

HVX_API int is_crtlc_pushed(void) { return hvx::core::interrupt_flag.exchange(0); }

HVX_API void hvx_interrupt(void) { hvx::core::interrupt_flag.store(1); }

HVX_API void hvx_set_timeout(int ms) { connection().set_timeout(ms); }

HVX_API void hvx_set_busy_poll(int us) { connection().set_busy_poll(us); }

HVX_API void hvx_set_nodelay(int on) { connection().set_nodelay(on != 0); }

}  // extern "C"
