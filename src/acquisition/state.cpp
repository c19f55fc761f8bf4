/*
 * Clears the run flag and timeout, sets both piece sizes to 4194304 bytes and releases the drain
 * buffer.
 */
#include "acquisition/capture.h"

namespace hvx::acquisition {

int capture_running = 0;
int capture_timeout_ms = 0;

void reset_state() {
    capture_running = 0;
    capture_timeout_ms = 0;
    drain_piece_bytes = 4u << 20;
    readout_piece_bytes = 4u << 20;
    release_drain_buffer();
}

}  // namespace hvx::acquisition
