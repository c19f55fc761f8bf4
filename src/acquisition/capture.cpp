// Waveform capture runs: programming, the poll loop, abort, timeout and the
// decoding of the capture state.
#include <cstdint>
#include <cstring>

#include "acquisition/capture.h"
#include "adc/settings.h"
#include "core/console.h"
#include "core/state.h"
#include "hvx.h"

namespace hvx::acquisition {

namespace {

// REG_CAP_CTRL value that starts a run of the given mode.
std::uint32_t start_value(int mode) {
    switch (mode) {
    case 1: return 1;
    case 3: return 19;
    default: return 3;
    }
}

// Capture length in 16-bit words: doubled for 18-bit samples, rounded up to
// a multiple of 4.
std::uint32_t waveform_capture_length(int length, int resolution) {
    std::uint32_t words = static_cast<std::uint32_t>(length);
    if (resolution == 3) words *= 2;
    if (words % 4 != 0) words = (words & ~3u) + 4;
    return words;
}

}  // namespace

capture_info open_run_record(std::uint32_t mask, int length) {
    capture_info run;
    std::memset(&run, 0, sizeof run);
    adc::adc_load_settings_capture();
    mask = truncate_mask(mask);
    run.mask = mask;
    run.chnum = mask_bitcount(mask);
    run.length = length;
    run.evnum = 0;
    return run;
}

void take_clock_and_gps(capture_info &run) {
    run.sampling_mhz = adc_settings.sampling_mhz;
    run.clock_mhz = adc_settings.clock_mhz;
    run.divider = adc_settings.divider;
    hvx_gps_time(&run.gps_time, &run.gps_10ns, &run.gps_maxcount);
}

bool run_in_progress() { return (hvx_reg_read(REG_CAP_CTRL) & ctrl_run_bit) != 0; }

int capture_stop() {
    unsigned ctrl = hvx_reg_read(REG_CAP_CTRL);
    return hvx_reg_write(REG_CAP_CTRL, ctrl & ~ctrl_run_bit);
}

int mask_bitcount(std::uint32_t mask) {
    int n = hvx_adc_maxch();
    if (n > 32) n = 32;
    int count = 0;
    for (int i = 0; i < n; ++i)
        if ((mask >> i) & 1u) ++count;
    return count;
}

std::uint32_t truncate_mask(std::uint32_t mask) {
    int n = hvx_adc_maxch();
    if (n <= 0) return 0;
    if (n >= 32) return mask;
    return static_cast<std::uint32_t>(std::uint64_t(mask) & ((std::uint64_t(1) << n) - 1));
}

bool connection_lost() {
    return core::state().interface_type == IF_REMOTE && core::connection().lost();
}

// The capture state 0-7 of a REG_CAP_CTRL word s, from its run bit and
// bit 2 and its state field (bits 8-11); the first row that holds wins.
int capture_state(std::uint32_t s) {
    const unsigned f = (s >> 8) & 0xFu;
    const bool active = (s & 0x5u) != 0;
    if (active) {
        if (f == 2) return 5;
        if (f == 3) return 4;
        if (f == 4) return 3;
    } else {
        if (f == 2) return 7;
        if (f == 3) return 6;
    }
    if (s & 0x4u) return 2;
    if (s & ctrl_run_bit) return 1;
    return 0;
}

// One waveform capture run: set-up of the run record, the busy test,
// programming, the poll loop without sleeping, and the end.
class WaveformRun {
public:
    WaveformRun(std::uint32_t mask, int length, int mode, int count)
        : mask_(mask), length_(length), mode_(mode), count_(count < 1 ? 1 : count) {}

    capture_info execute() {
        set_up();
        if (run_in_progress()) {
            run_.status = RUN_BUSY;
            return run_;
        }
        program();
        start();
        for (;;) {
            const Poll step = poll_once();
            if (step == Poll::ended) return run_;
            if (step == Poll::board_done) break;
        }
        finish();
        return run_;
    }

private:
    enum class Poll { again, board_done, ended };

    void set_up() {
        run_ = open_run_record(mask_, length_);
        run_.count = count_;
        run_.mode = mode_;
        take_clock_and_gps(run_);
    }

    void program() {
        hvx_reg_write(REG_CAP_CTRL, 0);
        hvx_reg_write(REG_CAP_LENGTH, waveform_capture_length(length_, adc_settings.resolution));
        hvx_reg_write(REG_CAP_ADDR, capture_start_addr);
        hvx_reg_write(REG_CAP_COUNT, static_cast<unsigned>(count_));
        hvx_reg_write(REG_CH_MASK, run_.mask);
        run_.bits = adc::bits_of(adc_settings.resolution);
        run_.start_time = core::calendar_time();
        run_.time48 = hvx_time48();
    }

    void start() {
        hvx_reg_write(REG_CAP_CTRL, start_value(mode_));
        start_count_ = hvx_hirestimer_get_current();
        capture_running = 1;
    }

    // One poll: one read of REG_CAP_CTRL, the ways out, the process callback.
    Poll poll_once() {
        const unsigned ctrl = hvx_reg_read(REG_CAP_CTRL);
        if (capture_running == 0) return end_as(RUN_ABORTED);
        // A dead connection reports the run bit as set for ever; the run
        // cannot be followed any further.
        if (connection_lost()) return end_as(RUN_ERROR);
        if ((ctrl & ctrl_run_bit) == 0) return Poll::board_done;
        if (is_crtlc_pushed() != 0) {
            core::console_printf("#CTRL+C pushed abort\n");
            hvx_capture_abort();
            return Poll::board_done;
        }
        if (timed_out()) {
            capture_stop();
            return end_as(RUN_TIMEOUT);
        }
        hvx_callback process = core::state().process_callback;
        if (process != nullptr) process();
        return Poll::again;
    }

    // The timeout counts from the start of the run.
    bool timed_out() const {
        const long long now = hvx_hirestimer_get_current();
        const int elapsed = static_cast<int>(hvx_hirestimer_diff_ms(start_count_, now));
        return capture_timeout_ms != 0 && elapsed >= capture_timeout_ms;
    }

    Poll end_as(int status) {
        run_.end_time = core::calendar_time();
        run_.status = status;
        return Poll::ended;
    }

    void finish() {
        run_.end_time = core::calendar_time();
        if (hvx_reg_read(REG_CAP_CTRL) & ctrl_error_bit) {
            core::console_printf("err1\n");
            run_.status = RUN_ERROR;
        } else {
            run_.status = RUN_OK;
        }
    }

    std::uint32_t mask_;
    int length_, mode_, count_;
    capture_info run_{};
    long long start_count_ = 0;
};

}  // namespace hvx::acquisition

using namespace hvx::acquisition;

extern "C" {

HVX_API capture_info hvx_capture_execute(unsigned mask, int length, int mode, int count) {
    return WaveformRun(mask, length, mode, count).execute();
}

HVX_API int hvx_capture_abort(void) {
    capture_running = 0;
    return capture_stop();
}

HVX_API int hvx_capture_status(void) { return capture_state(hvx_reg_read(REG_CAP_CTRL)); }

HVX_API int hvx_capture_timeout(int ms) {
    capture_timeout_ms = ms;
    return ms;
}

HVX_API int hvx_capture_get_timeout(void) { return capture_timeout_ms; }

}  // extern "C"
