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

constexpr std::uint32_t run_bit = 0x1;
constexpr std::uint32_t error_bit = 0x8;

// REG_CAP_CTRL value that starts a run of the given mode.
std::uint32_t start_value(int mode) {
    // Each of the values has the run bit set; a mode other than 1 and 3 starts like the default.
    switch (mode) {
    case 1: return 1;
    case 3: return 19;
    default: return 3;
    }
}

// Capture length in 16-bit words: doubled for 18-bit samples, rounded up to
// a multiple of 4.
std::uint32_t waveform_capture_length(int length, int resolution) {
    // A length of 1001 gives 1004 words; at resolution 3 it doubles to 2002 and is rounded up to
    // 2004.
    std::uint32_t words = static_cast<std::uint32_t>(length);
    if (resolution == 3) words *= 2;
    if (words % 4 != 0) words = (words & ~3u) + 4;
    return words;
}

}  // namespace

int capture_stop() {
    unsigned ctrl = hvx_reg_read(REG_CAP_CTRL);
    return hvx_reg_write(REG_CAP_CTRL, ctrl & ~run_bit);
}

int mask_bitcount(std::uint32_t mask) {
    int n = hvx_adc_maxch();
    // The mask has 32 bits, and shifting it by 32 or more would be undefined.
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
    // The shift is done in 64 bits. With n = 16 the limit is 0xFFFF, so a mask of 0x1FFFF becomes
    // 0xFFFF.
    return static_cast<std::uint32_t>(std::uint64_t(mask) & ((std::uint64_t(1) << n) - 1));
}

bool connection_lost() {
    return core::state().interface_type == IF_REMOTE && core::connection().lost();
}

}  // namespace hvx::acquisition

using namespace hvx::acquisition;

extern "C" {

HVX_API capture_info hvx_capture_execute(unsigned mask, int length, int mode, int count) {
    capture_info info;
    std::memset(&info, 0, sizeof info);
    // Must come before adc_settings is read below for the record, the length and the sample bits.
    hvx::adc::adc_load_settings_capture();
    if (count < 1) count = 1;
    mask = truncate_mask(mask);

    info.mask = mask;
    info.chnum = mask_bitcount(mask);
    info.length = length;
    info.evnum = 0;
    info.count = count;
    info.mode = mode;
    info.sampling_mhz = adc_settings.sampling_mhz;
    info.clock_mhz = adc_settings.clock_mhz;
    info.divider = adc_settings.divider;
    hvx_gps_time(&info.gps_time, &info.gps_10ns, &info.gps_maxcount);

    // Tested before the capture registers are written, so a run in progress keeps its programming.
    // The caller gets the record with the requested values but no start time.
    if (hvx_reg_read(REG_CAP_CTRL) & 0x1u) {
        info.status = RUN_BUSY;
        return info;
    }

    // Control is cleared first and the start value written last, once length, address, count and
    // mask are in place.
    hvx_reg_write(REG_CAP_CTRL, 0);
    hvx_reg_write(REG_CAP_LENGTH, waveform_capture_length(length, adc_settings.resolution));
    hvx_reg_write(REG_CAP_ADDR, capture_start_addr);
    hvx_reg_write(REG_CAP_COUNT, static_cast<unsigned>(count));
    hvx_reg_write(REG_CH_MASK, mask);
    info.bits = hvx::adc::bits_of(adc_settings.resolution);
    info.start_time = hvx::core::calendar_time();
    info.time48 = hvx_time48();

    hvx_reg_write(REG_CAP_CTRL, start_value(mode));
    const long long prev_time = hvx_hirestimer_get_current();
    capture_running = 1;

    for (;;) {
        const unsigned ctrl = hvx_reg_read(REG_CAP_CTRL);
        // Tested ahead of the run bit: an abort clears both, and the other order would report the
        // aborted run as a finished one.
        if (capture_running == 0) {
            info.status = RUN_ABORTED;
            info.end_time = hvx::core::calendar_time();
            return info;
        }
        // A dead connection reports the run bit as set for ever; the run
        // cannot be followed any further.
        if (connection_lost()) {
            info.status = RUN_ERROR;
            info.end_time = hvx::core::calendar_time();
            return info;
        }
        if ((ctrl & 0x1u) == 0) break;
        if (is_crtlc_pushed() != 0) {
            hvx::core::console_printf("#CTRL+C pushed abort\n");
            // This lowers capture_running too, but the loop is left at once, so the status comes
            // from the error bit below and not from the abort test above.
            hvx_capture_abort();
            break;
        }
        // A capture_timeout_ms of 0 means no limit. The limit is read on each pass, so a change
        // made during the run takes effect.
        const long long now_time = hvx_hirestimer_get_current();
        const int elapsed = static_cast<int>(hvx_hirestimer_diff_ms(prev_time, now_time));
        // The timeout counts from the start of the run.
        if (capture_timeout_ms != 0 && elapsed >= capture_timeout_ms) {
            capture_stop();
            info.end_time = hvx::core::calendar_time();
            info.status = RUN_TIMEOUT;
            return info;
        }
        // Called on each pass that finds the run still going. It may call hvx_capture_abort, which
        // the next pass notices, but polling waits until it returns.
        hvx_callback process = hvx::core::state().process_callback;
        if (process != nullptr) process();
    }

    info.end_time = hvx::core::calendar_time();
    // Read afresh, so that after Ctrl+C the test sees the register as it is once the stop has been
    // written.
    if (hvx_reg_read(REG_CAP_CTRL) & error_bit) {
        hvx::core::console_printf("err1\n");
        info.status = RUN_ERROR;
    } else {
        info.status = RUN_OK;
    }
    return info;
}

// Also ends an event run, whose poll loop tests the same flag. The result is that of the register
// write.
HVX_API int hvx_capture_abort(void) {
    capture_running = 0;
    return capture_stop();
}

HVX_API int hvx_capture_status(void) {
    const unsigned s = hvx_reg_read(REG_CAP_CTRL);
    // Bits 8 to 11 decide first, together with whether bit 0 or bit 2 is set: 0x201 gives 5, but
    // 0x200 gives 7. Other values fall through to the single bits, where bit 2 outranks bit 0, so
    // 0x5 gives 2.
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
    if (s & 0x1u) return 1;
    return 0;
}

HVX_API int hvx_capture_timeout(int ms) {
    capture_timeout_ms = ms;
    return ms;
}

HVX_API int hvx_capture_get_timeout(void) { return capture_timeout_ms; }

}  // extern "C"
