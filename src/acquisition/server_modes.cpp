// Acquisition and status commands that the board server carries out by
// itself: thin shims over the connection's members, which build the bytes,
// know the reply sizes and run the failure path.
#include "acquisition/capture.h"
#include "core/state.h"
#include "hvx.h"

namespace {
// The acquisition subsystem's state goes back to its initial values with the
// library's (tests).
const bool reset_registered = hvx::core::register_reset_hook(hvx::acquisition::reset_state);
}  // namespace

using hvx::core::connection;

extern "C" {

HVX_API int hvx_evcap_start(int a, int b, int c) { return connection().evcap_start(a, b, c); }

HVX_API int hvx_evcap_status(int *status) {
    (void)reset_registered;
    return connection().evcap_status(status);
}

HVX_API int hvx_evcap_getdata(void) { return connection().evcap_getdata(); }

HVX_API int hvx_get_mcadata(void *buffer, int size) { return connection().mca_data(buffer, size); }

HVX_API int hvx_get_mcaheader(void *buffer) { return connection().mca_header(buffer); }

HVX_API int hvx_get_upp_status(void *buffer) { return connection().upp_status(buffer); }

HVX_API int hvx_mca_start(int value, int flag1, int flag2) {
    return connection().mca_start(value, flag1, flag2);
}

HVX_API int hvx_mca_stop(void) { return connection().mca_stop(); }

HVX_API int hvx_mca_clear(void) { return connection().mca_clear(); }

HVX_API int hvx_remote_clkphase(int value) { return connection().clk_phase(value); }

HVX_API int remote_get_status(void *buffer) { return connection().get_status(buffer); }

}  // extern "C"
